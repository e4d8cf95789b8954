#include "session/bypass.hpp"

#include <stdexcept>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

namespace {

// Whether the board's address lies in its segment's pool. Throws for an address that is not
// a host of the segment: a range test alone would exempt an address of any other network.
bool in_pool(const remote_vendos::Segment& row, const std::string& ip) {
  if (!remote_vendos::is_segment_host(row.vlan, ip)) {
    throw std::invalid_argument("not a host address of " + remote_vendos::subnet_for_vlan(row.vlan));
  }
  return remote_vendos::in_pool(row, ip);
}

}  // namespace

void BypassUpkeep::reconcile() {
  std::vector<nft::BoardDevice> boards;
  std::vector<remote_vendos::Segment> rows;
  try {
    rows = remote_vendos::read_all();
  } catch (const std::exception& e) {
    // Segments that could not be read are no "no segments": the set stays as the last run
    // proved it, and the next run tries again.
    logger()->debug("vendo_bypass reconcile: sub-vendo read failed: {}", e.what());
    return;
  }
  const std::int64_t now = clock::now_unix();
  for (const remote_vendos::Segment& row : rows) {
    const std::string ip(text::strip(row.esp_ip.value_or("")));
    if (ip.empty()) {
      skip_warned_.erase(row.vlan);
      continue;
    }
    bool inside = false;
    try {
      inside = in_pool(row, ip);
    } catch (const std::exception& e) {
      logger()->debug("vendo_bypass: pool check failed for {} (vlan {}); not bypassing: {}", ip,
                      row.vlan, e.what());
      continue;
    }
    if (inside) {
      const auto it = skip_warned_.find(row.vlan);
      if (it == skip_warned_.end() || it->second != ip) {
        logger()->info(
            "vendo_bypass: board {} on VLAN {} has a dynamic pool address and is not bypassed; "
            "reserve it an address outside the pool (for example .253) so that it can be "
            "exempted without a customer inheriting that address",
            ip, row.vlan);
        skip_warned_[row.vlan] = ip;
      }
      continue;
    }
    skip_warned_.erase(row.vlan);
    // Only the device seen as the board lately: a board switched off leaves its address, and
    // a MAC anyone on the segment can learn, to whoever takes them.
    if (!row.esp_mac || !remote_vendos::board_present(row.esp_seen_at, now)) continue;
    boards.push_back({*row.esp_mac, ip});
  }
  try {
    nft::reset_vendo_bypass(boards);
  } catch (const std::exception& e) {
    logger()->debug("vendo_bypass reset failed: {}", e.what());
  }
}

}  // namespace taluvex::session
