// The watchdog of a provisional LAN change: the admin records the change with a confirm
// deadline (lan_guard) before applying it; when the deadline passes unconfirmed, the old
// subnet or interface is put back, dnsmasq and the ruleset are rendered again, the record is
// cleared and the box reboots. Every step logs its own failure and the next one still runs,
// so that nothing keeps the box from coming back on its old LAN.
//
// A record that cannot be cleared (a full disk) would make the box revert and reboot at every
// boot: reverts of one record are counted in ATTEMPTS_PATH, and after MAX_REVERTS the watchdog
// stops and says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/lan/lan_guard.hpp"

namespace taluvex::session {

inline constexpr const char* ATTEMPTS_PATH = "/var/lib/taluvex/lan-revert-attempts";
inline constexpr int MAX_REVERTS = 2;
inline constexpr std::chrono::seconds RUN_TIMEOUT{15};

// `_run`: runs one command of a revert and logs its failure; never throws. The detail of a
// non-zero exit is standard error when it is not empty (white space only included), else
// standard output, trimmed and cut to 200 code points.
void run_logged(const std::vector<std::string>& cmd,
                std::chrono::milliseconds timeout = RUN_TIMEOUT);

class LanRevert {
 public:
  // `check_lan_revert`, once a pass: nothing unless a recorded change's deadline passed.
  void check();

 private:
  bool may_revert(std::int64_t deadline);
  void revert_subnet(const lan_guard::PendingLanChange& pending);
  void revert_iface(const lan_guard::PendingLanChange& pending);
  // Clears the record, counts the revert while the record is still there, then reboots.
  void clear_and_reboot(const lan_guard::PendingLanChange& pending, const char* prefix);

  std::set<std::int64_t> stopped_;     // records this run said it stopped reverting
  std::set<std::int64_t> uncounted_;   // records whose revert could not be counted
};

}  // namespace taluvex::session
