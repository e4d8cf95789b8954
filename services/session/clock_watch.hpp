// The wall clock's steps, seen against the monotonic clock. The board has no real-time clock: it
// boots with the time of its last sync, minutes to days behind, and the time sync then sets the
// clock forward; a wrong time server or the operator may set it back. The validity of a voucher
// or a grant, an abuse lock and a LAN change's confirm window are deadlines stored in wall-clock
// seconds, taken on the clock as it stood: once it is set, they would expire a paid voucher at
// the step or keep a lock for its length. The daemon looks at the clock first in every pass and
// at its start; a step moves those deadlines by the step, once (the base it is measured from is
// stored with them, in the same transaction), and logs it.
//
// The base is the wall clock less the monotonic clock, kept with the boot's id: it survives the
// daemon's restarts, so a step made while the daemon was stopped is still seen at its start.
// What it cannot see: a step made before the daemon's first look in a boot (the monotonic clock
// starts again at every boot), and which rows another service wrote on the new clock between
// the step and the next look (a pass interval at most): those move with the others.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>

namespace taluvex::session {

inline constexpr const char* BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";

struct ClockCheck {
  std::int64_t now = 0;     // the wall clock's whole seconds at the look
  std::int64_t step_s = 0;  // how far it was set since the last look; 0 when it was not
};

// The table of the base; idempotent.
void init_clock_base();

// One look: the stored deadlines moved by a step since the last look, when there was one; the
// first look in a boot stores the base. A failure (logged) moves nothing and answers no step:
// the next look sees the step again.
ClockCheck watch_clock();

// What a step moves, on conn, in the caller's transaction: the deadlines of the vouchers and
// grants still in use, the abuse throttle's stamps and a pending LAN change's deadline. Its log
// line.
std::string shift_deadlines(SQLite::Database& conn, std::int64_t step_s);

}  // namespace taluvex::session
