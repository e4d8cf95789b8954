#include "session/lan_revert.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "common/base/atomic_file.hpp"
#include "common/base/command.hpp"
#include "common/base/files.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/netconf/nm.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

namespace {

constexpr std::size_t DETAIL_LIMIT = 200;

// Reverts of the record with this deadline counted so far; 0 for another record's count, a
// missing file or one that does not read as "<deadline> <count>".
int reverts_counted(std::int64_t deadline) {
  std::string content;
  try {
    content = files::read_all(ATTEMPTS_PATH);
  } catch (const std::exception&) {
    return 0;
  }
  const std::vector<std::string> words = text::split(std::string(text::strip(content)), ' ');
  if (words.size() != 2 || text::parse_int(words[0]) != deadline) return 0;
  const std::optional<std::int64_t> count = text::parse_int(words[1]);
  return count && *count > 0 && *count <= MAX_REVERTS ? static_cast<int>(*count) : 0;
}

// Counts a revert of the record with this deadline while the record is still there, and
// forgets the count once it is gone; why neither could be done. A record that cannot be read
// again is neither: taking it for gone would restart the count.
std::optional<std::string> settle_count(std::int64_t deadline) {
  std::optional<lan_guard::PendingLanChange> still;
  std::string failure;
  if (!lan_guard::read_active(still, failure)) return "the record cannot be read: " + failure;
  if (!still || still->deadline != deadline) {
    std::error_code ec;
    std::filesystem::remove(ATTEMPTS_PATH, ec);
    return std::nullopt;
  }
  try {
    atomic_file::write(ATTEMPTS_PATH,
                       fmt::format("{} {}\n", deadline, reverts_counted(deadline) + 1), 0600);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

// Runs a re-render and logs its failure as "<prefix>: <what> write/reload failed|raised".
template <typename Render>
void rerender(const std::string& prefix, const std::string& what, Render&& render) {
  try {
    const auto result = render();
    if (!result.ok) logger()->error("{}: {} write/reload failed: {}", prefix, what, result.message);
  } catch (const std::exception& e) {
    logger()->error("{}: {} write/reload raised: {}", prefix, what, e.what());
  }
}

std::string abandoned(const lan_guard::PendingLanChange& p) {
  return p.new_value.empty() ? "?" : p.new_value;
}

}  // namespace

void run_logged(const std::vector<std::string>& cmd, std::chrono::milliseconds timeout) {
  const command::Result r = command::run(cmd, {.timeout = timeout, .input = ""});
  if (r.timed_out || r.not_found) {
    logger()->error("lan-revert: {} raised: {}", cmd.at(0), r.error);
    return;
  }
  if (r.exit_code == 0) return;
  // A signal reads as a negative status, as a shell would not but a supervisor does.
  const int rc = r.term_signal != 0 ? -r.term_signal : r.exit_code;
  const std::string& chosen = r.err.empty() ? r.out : r.err;
  logger()->error("lan-revert: {} failed rc={}: {}", cmd.at(0), rc,
                  text::cut(text::strip(chosen), DETAIL_LIMIT));
}

void LanRevert::check() {
  std::optional<lan_guard::PendingLanChange> pending;
  try {
    pending = lan_guard::get_active();
  } catch (const std::exception& e) {
    logger()->error("lan-revert: get_active failed (skipping this tick): {}", e.what());
    return;
  }
  if (!pending || !pending->expired || !may_revert(pending->deadline)) return;
  // Claimed first, so that a confirm racing this revert is refused rather than answered as
  // kept while the box reboots onto the old LAN; a change confirmed first is left alone.
  try {
    if (!lan_guard::claim(pending->deadline)) return;
  } catch (const std::exception& e) {
    logger()->error("lan-revert: the change could not be claimed (skipping this tick): {}",
                    e.what());
    return;
  }
  if (pending->kind == lan_guard::KIND_IFACE) {
    revert_iface(*pending);
  } else {
    revert_subnet(*pending);
  }
}

bool LanRevert::may_revert(std::int64_t deadline) {
  if (uncounted_.contains(deadline)) return false;
  if (reverts_counted(deadline) < MAX_REVERTS) return true;
  if (stopped_.insert(deadline).second) {
    logger()->error(
        "lan-revert: pending change (deadline {}) still recorded after {} reverts; not "
        "reverting again",
        deadline, MAX_REVERTS);
  }
  return false;
}

void LanRevert::revert_subnet(const lan_guard::PendingLanChange& p) {
  const std::string& old_subnet = p.old_value;
  logger()->warn(
      "lan-revert: confirm window expired (was moving {} -> {}); reverting to {} and rebooting",
      old_subnet, abandoned(p), old_subnet);
  std::string old_sbc_ip;
  if (const auto network = ipv4::parse_network(old_subnet, false)) {
    old_sbc_ip = ipv4::format(network->address + 1);
  } else {
    logger()->error("lan-revert: bad old subnet {}; cannot compute SBC IP",
                    text::repr(old_subnet));
  }
  try {
    lan_layout::retarget_db(p.new_value, old_subnet);
  } catch (const std::exception& e) {
    logger()->error("lan-revert: retarget_db failed (continuing to reboot anyway): {}", e.what());
  }
  rerender("lan-revert", "dnsmasq", [] { return dnsmasq_apply::write_and_reload(); });
  rerender("lan-revert", "nftables", [&] {
    return old_sbc_ip.empty() ? nft_ruleset::write_and_reload()
                              : nft_ruleset::write_and_reload(old_sbc_ip);
  });
  if (!old_sbc_ip.empty()) {
    // The primary LAN is always a /24, whatever prefix the record carries.
    run_logged({"nmcli", "connection", "modify", nm::LAN_PROFILE, "ipv4.addresses",
                old_sbc_ip + "/24"});
    run_logged({"nmcli", "connection", "up", nm::LAN_PROFILE});
  }
  clear_and_reboot(p, "lan-revert");
}

void LanRevert::revert_iface(const lan_guard::PendingLanChange& p) {
  const std::string& old_iface = p.old_value;
  logger()->warn(
      "lan-revert[iface]: confirm window expired (was moving {} -> {}); reverting to {} and "
      "rebooting",
      old_iface, abandoned(p), old_iface);
  try {
    settings_store::set_value("lan_iface", old_iface);
  } catch (const std::exception& e) {
    logger()->error("lan-revert[iface]: restoring lan_iface failed: {}", e.what());
  }
  try {
    const nm::Result result = nm::apply_primary_lan_iface(old_iface);
    if (!result.ok) logger()->error("lan-revert[iface]: profile restore failed: {}", result.message);
  } catch (const std::exception& e) {
    logger()->error("lan-revert[iface]: profile restore raised: {}", e.what());
  }
  // Both render onto the effective LAN interface, which follows lan_iface.
  rerender("lan-revert[iface]", "dnsmasq", [] { return dnsmasq_apply::write_and_reload(); });
  rerender("lan-revert[iface]", "nftables", [] { return nft_ruleset::write_and_reload(); });
  clear_and_reboot(p, "lan-revert[iface]");
}

void LanRevert::clear_and_reboot(const lan_guard::PendingLanChange& p, const char* prefix) {
  try {
    lan_guard::clear();
  } catch (const std::exception& e) {
    logger()->error("{}: clear() failed (will retry next boot): {}", prefix, e.what());
  }
  if (const std::optional<std::string> failure = settle_count(p.deadline)) {
    uncounted_.insert(p.deadline);
    logger()->error(
        "{}: the revert of the change (deadline {}) cannot be counted ({}); not rebooting, "
        "and not reverting it again until the daemon restarts",
        prefix, p.deadline, *failure);
    return;
  }
  logger()->warn("{}: rebooting now", prefix);
  run_logged({"systemctl", "reboot"});
}

}  // namespace taluvex::session
