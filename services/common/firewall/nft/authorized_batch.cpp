#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

using internal::logger;

// The accepted items, each MAC once: a later refresh of a MAC replaces its time-out, and a
// removal wins over any refresh.
struct Plan {
  std::vector<std::string> macs;  // first-seen order
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::int64_t> timeouts;  // the MACs that stay
  std::unordered_set<std::string> removed;
  std::vector<MacFailure> refused;

  void touch(const std::string& mac) {
    if (seen.insert(mac).second) macs.push_back(mac);
  }
};

Plan plan_changes(const std::vector<MacTimeout>& refresh, const std::vector<std::string>& remove) {
  Plan plan;
  for (const MacTimeout& item : refresh) {
    try {
      const std::string mac = normalize_mac(item.mac);
      internal::require_positive(item.timeout_seconds);
      plan.touch(mac);
      plan.timeouts[mac] = item.timeout_seconds;
    } catch (const NftError& e) {
      plan.refused.push_back({item.mac, e.what()});
    }
  }
  for (const std::string& given : remove) {
    try {
      const std::string mac = normalize_mac(given);
      plan.touch(mac);
      plan.removed.insert(mac);
      plan.timeouts.erase(mac);
    } catch (const NftError& e) {
      plan.refused.push_back({given, e.what()});
    }
  }
  return plan;
}

std::string set_line(const char* verb, const std::vector<std::string>& elements) {
  return std::string(verb) + " element " + internal::in_table(SET_NAME) + " { " +
         text::join(elements, ", ") + " }\n";
}

// Adding every MAC bare first makes the delete find each one, present before or not; the
// kernel applies the three lines at once, so no packet meets a MAC missing in between.
std::string transaction(const Plan& plan) {
  std::string commands = set_line("add", plan.macs) + set_line("delete", plan.macs);
  std::vector<std::string> timed;
  for (const std::string& mac : plan.macs) {
    const auto it = plan.timeouts.find(mac);
    if (it != plan.timeouts.end()) {
      timed.push_back(mac + " timeout " + std::to_string(it->second) + "s");
    }
  }
  if (!timed.empty()) commands += set_line("add", timed);
  return commands;
}

}  // namespace

std::vector<MacFailure> apply_authorized_changes(const std::vector<MacTimeout>& refresh,
                                                 const std::vector<std::string>& remove) {
  Plan plan = plan_changes(refresh, remove);
  std::vector<MacFailure> failures = std::move(plan.refused);
  if (plan.macs.empty()) {
    logger()->debug("authorized batch: nothing to apply, {} refused", failures.size());
    return failures;
  }
  // Whatever kept nft from applying the transaction, a program that could not start
  // included, is every accepted MAC's failure: the caller reports it per MAC and goes on.
  try {
    internal::run_nft_transaction(transaction(plan), ELEMENT_BATCH_TIMEOUT);
  } catch (const std::runtime_error& e) {
    logger()->debug("authorized batch failed ({} refreshed, {} removed, {} refused): {}",
                    plan.timeouts.size(), plan.removed.size(), failures.size(), e.what());
    for (const std::string& mac : plan.macs) failures.push_back({mac, e.what()});
    return failures;
  }
  logger()->debug("authorized batch: {} refreshed, {} removed, {} refused", plan.timeouts.size(),
                  plan.removed.size(), failures.size());
  for (const std::string& mac : plan.macs) {
    if (plan.removed.contains(mac)) logger()->info("revoked MAC {}", mac);
  }
  return failures;
}

}  // namespace taluvex::nft
