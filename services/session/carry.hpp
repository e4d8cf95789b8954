// What one run of the daemon leaves to its next start within the same boot: the devices it
// held online, those its last pass renewed and those whose renewals were failing (the box's
// own lapse, not the customer's), with the time their renewals began to fail, so that a
// restart does not extend how long a device is billed on failing renewals. A restart or an
// upgrade can keep the daemon down past their elements' window, and a customer may pay
// meanwhile: the first pass of a run that finds the file renews every device an active
// session holds and the neighbour table lists before it judges anyone, as a pass that starts
// late does, so that the daemon's own downtime is no disconnect of the customers, who would
// otherwise be paused for it. A stop before that pass holds the carried devices as the last
// run's stop did. The file lives under /run, which a reboot empties: after a reboot nothing is
// carried, the devices are paused and their next page reconnects them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace taluvex::session {

inline constexpr const char* CARRY_PATH = "/run/taluvex/session-renewed";

// What a stop by signal leaves the devices it holds: their elements renewed for this long, so
// that a restart (an upgrade's, an operator's) ends before they lapse even on the board, whose
// services take most of a minute to come back when they restart together. The next run bills
// the time from its first pass as any other. A daemon that is killed leaves only the usual
// window; one stopped for good leaves its devices online this long at most, unbilled.
inline constexpr std::int64_t RESTART_HOLD_S = 120;

struct Carry {
  std::set<std::string> macs;  // every device held
  // Of those, the ones whose renewals are failing: since when (clock::monotonic_ns, one clock
  // for the whole boot).
  std::map<std::string, std::int64_t> failing_since;
  bool operator==(const Carry&) const = default;
};

// The devices the daemon holds now, for the next run, a line each ("<mac>", or "<mac> <since>"
// for one whose renewals are failing); an empty file when there are none (it still says that
// the daemon ran in this boot). False when the file was not written (logged): the caller writes
// it again after the next pass.
bool keep_for_next_run(const Carry& carry);

// What the last run left: none when it left nothing (the first start since the boot) or the
// file cannot be read (logged: "carried renewals not read: ..."); its devices are then judged
// as after a reboot.
std::optional<Carry> carried_from_last_run();

}  // namespace taluvex::session
