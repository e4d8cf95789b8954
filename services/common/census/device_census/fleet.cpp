// The sub-vendo fleet panel: each segment's addressing, its board's health and the grants
// active on it. The board address is what a board told the router-API emulator, so the admin
// asks it only when it is a host of that board's own segment.
#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census.hpp"
#include "common/census/device_census/internal.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::device_census {

namespace internal {

std::optional<std::uint32_t> board_address(std::int64_t vlan, std::string_view esp_ip) {
  const std::optional<std::uint32_t> address = ipv4::parse_address(text::strip(esp_ip));
  if (!address) return std::nullopt;
  try {
    const ipv4::Network segment = *ipv4::parse_network(remote_vendos::subnet_for_vlan(vlan));
    const std::uint32_t broadcast = segment.address | ~segment.mask();
    if (!segment.contains(*address) || *address == segment.address || *address == broadcast ||
        *address == ipv4::parse_address(remote_vendos::gateway_for_vlan(vlan))) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a VLAN id no address can be built for
  }
  return address;
}

}  // namespace internal

namespace {

using namespace internal;
using nlohmann::json;

// A failed read leaves the buckets filled so far, so the fleet is still shown, with fewer grants
// or none.
std::map<std::int64_t, std::vector<FleetGrant>> grants_by_vlan() {
  std::map<std::int64_t, std::vector<FleetGrant>> buckets;
  try {
    for (const guest_grants::Grant& g : guest_grants::list_active_grants()) {
      const GrantMinutes minutes = grant_minutes(g);
      buckets[g.vlan].push_back(
          {clean(g.name), clean(g.mac), clean(g.client_ip), minutes.used, minutes.remaining});
    }
  } catch (const std::exception& e) {
    logger()->debug("fleet grant bucket failed: {}", e.what());
  }
  return buckets;
}

// Runs on the helper threads, where an exception leaving the thread's function would end the whole
// process, so everything becomes "no answer".
std::optional<json> ask_board(std::uint32_t address) {
  try {
    return esp_status(address);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Every board asked once, FLEET_PARALLEL at a time, this thread among the askers; the
// answers land in the order of the addresses.
std::vector<std::optional<json>> ask_boards(const std::vector<std::uint32_t>& addresses) {
  // Sized before any thread starts and never resized, so each asker writes its own elements
  // without a lock.
  std::vector<std::optional<json>> answers(addresses.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The atomic counter hands out each index once, and an asker stops at the first one past the
    // end. A slow board therefore holds up one asker while the others go on with the rest.
    for (std::size_t i; (i = next++) < addresses.size();) answers[i] = ask_board(addresses[i]);
  };
  {
    // The inner block matters: its end joins the helpers, so the answers are complete on return
    // and the locals the threads refer to outlive them.
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min(FLEET_PARALLEL, addresses.size());
    try {
      // Starts at 1 because this thread is an asker too: 40 addresses get 15 helpers, one address
      // none.
      for (std::size_t i = 1; i < wanted; ++i) helpers.emplace_back(work);
    } catch (const std::system_error& e) {
      logger()->debug("fleet: {} board askers only: {}", helpers.size() + 1, e.what());
    }
    // If the system refuses more threads, those already started and this one still work through
    // every address, only more slowly.
    work();
  }
  return answers;
}

// Any JSON value but null shows that the board is reachable, yet only an object with members fills
// the status. An answer of {} or 7 therefore gives a reachable board without details.
void apply_answer(FleetRecord& record, const std::optional<json>& answer) {
  record.reachable = answer && !answer->is_null();
  if (!answer || !answer->is_object() || answer->empty()) return;
  // Keeps an absent member apart from one the board sent as null: the first gives no value, the
  // second a JSON null.
  const auto member = [&](const char* key) -> std::optional<json> {
    const auto it = answer->find(key);
    return it == answer->end() ? std::nullopt : std::optional<json>(*it);
  };
  record.esp = BoardStatus{member("vendoName").value_or(""), member("firmware").value_or(""),
                           member("uptime"), member("currentCoins"), member("busy")};
}

}  // namespace

std::vector<FleetRecord> sub_vendo_fleet() {
  const std::vector<remote_vendos::Segment> rows = remote_vendos::list_all();
  if (rows.empty()) return {};
  const auto buckets = grants_by_vlan();

  std::vector<FleetRecord> records;
  // Runs in step with addresses. Indexes are kept, not pointers, because records may reallocate as
  // it grows. If the second of three boards has no address, asked is 0, 2 and the second answer
  // goes to the third record.
  std::vector<std::size_t> asked;  // index into records of each address asked
  std::vector<std::uint32_t> addresses;
  for (const remote_vendos::Segment& row : rows) {
    FleetRecord record;
    record.vlan = row.vlan;
    try {
      record.subnet = remote_vendos::subnet_for_vlan(row.vlan);
      record.gateway = remote_vendos::gateway_for_vlan(row.vlan);
    } catch (const std::exception& e) {
      logger()->debug("fleet: VLAN {} skipped: {}", row.vlan, e.what());
      // Leaves before the record is stored, so a record's index can be lower than its row's.
      continue;
    }
    record.esp_ip = clean(text::strip(row.esp_ip.value_or("")));
    record.esp_seen_at = row.esp_seen_at;
    if (const auto bucket = buckets.find(row.vlan); bucket != buckets.end()) {
      record.grants = bucket->second;
    }
    if (!record.esp_ip.empty()) {
      if (const auto address = board_address(row.vlan, record.esp_ip)) {
        // The position this record takes when it is pushed below; nothing in between may skip that
        // push.
        asked.push_back(records.size());
        addresses.push_back(*address);
      } else {
        // The record is still listed, with the reported address and as not reachable.
        logger()->debug("fleet: VLAN {} board address {} refused", row.vlan,
                        text::repr(record.esp_ip));
      }
    }
    records.push_back(std::move(record));
  }

  const std::vector<std::optional<json>> answers = ask_boards(addresses);
  for (std::size_t i = 0; i < answers.size(); ++i) apply_answer(records[asked[i]], answers[i]);
  return records;
}

}  // namespace taluvex::device_census
