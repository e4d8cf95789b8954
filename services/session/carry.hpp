// What one run of the daemon leaves to its next start within the same boot: the devices its
// last pass renewed. A restart or an upgrade can keep the daemon down past their elements'
// window; the first pass of the next run renews them again before it judges anyone (those an
// active session still holds and the neighbour table lists), as a pass that starts late does,
// so that the daemon's own downtime is no disconnect of the customers, who would otherwise be
// paused for it. The file lives under /run, which a reboot empties: after a reboot nothing is
// carried, the devices are paused and their next page reconnects them.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace taluvex::session {

inline constexpr const char* CARRY_PATH = "/run/taluvex/session-renewed";

// What a stop by signal leaves the devices its last pass renewed: their elements renewed for
// this long, so that a restart (an upgrade's, an operator's) ends before they lapse even on
// the board, whose services take most of a minute to come back when they restart together.
// The next run bills the time from its first pass as any other. A daemon that is killed
// leaves only the usual window; one stopped for good leaves its devices online this long
// at most, unbilled.
inline constexpr std::int64_t RESTART_HOLD_S = 120;

// The devices the pass that just ended renewed, for the next run; no file when there are
// none. A failure is logged: the next start would pause the devices whose elements lapsed.
void keep_for_next_run(const std::set<std::string>& macs);

// What the last run left: nothing when it left nothing (the first start since the boot) or
// the file cannot be read (logged: "carried renewals not read: ..."); its devices are then
// judged as after a reboot.
std::set<std::string> carried_from_last_run();

}  // namespace taluvex::session
