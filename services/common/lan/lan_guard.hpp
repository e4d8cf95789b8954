// A LAN subnet or port change applied provisionally: the operator must confirm it from the
// new address before a deadline, or the session daemon reverts it and reboots. The record is
// four rows of the config table, so it survives the restarts and the reboot that applying and
// reverting cause; no row exists while nothing is pending.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::lan_guard {

inline constexpr std::int64_t DEFAULT_CONFIRM_WINDOW_S = 300;
inline constexpr const char* KIND_SUBNET = "subnet";  // old and new are CIDR subnets
inline constexpr const char* KIND_IFACE = "iface";    // old and new are interface names

// The keys say "subnet" for both kinds.
inline constexpr const char* KEY_OLD = "pending_lan_old_subnet";
inline constexpr const char* KEY_NEW = "pending_lan_new_subnet";
inline constexpr const char* KEY_DEADLINE = "pending_lan_deadline_unix";
inline constexpr const char* KEY_KIND = "pending_lan_kind";
// Written by the session daemon's watchdog when it starts to revert an expired change: from
// then on the change is the watchdog's, and a confirm of it is refused.
inline constexpr const char* KEY_CLAIMED = "pending_lan_claimed";

struct PendingLanChange {
  std::string old_value;               // the value to revert to, as stored
  std::string new_value;               // the value applied provisionally, as stored
  std::int64_t deadline = 0;           // unix seconds
  std::int64_t seconds_remaining = 0;  // deadline - now, never negative
  // now > deadline, or the deadline lies more than DEFAULT_CONFIRM_WINDOW_S ahead (beyond the
  // clock's step tolerance: a stale
  // one: the wall clock was set back since the change, and an unconfirmed change that may have
  // cut the operator off is not left standing for the length of the step).
  bool expired = false;
  std::string kind;                    // KIND_SUBNET when none is stored
  bool claimed = false;                // the watchdog has begun to revert it
};

// Records the change, replacing any pending one, and returns its deadline (now + window_s).
// The four rows are written in one transaction. Nothing is validated. A database failure is
// thrown and leaves the rows as they were: a change that could not be recorded must not be
// applied, since nothing could revert it.
std::int64_t create(std::string_view old_subnet, std::string_view new_subnet,
                    std::int64_t window_s = DEFAULT_CONFIRM_WINDOW_S,
                    std::string_view kind = KIND_SUBNET);

// The pending change, or absent. Never throws: an unreadable record reads as nothing pending
// (with a warning), so a change that cannot be read is never reverted.
std::optional<PendingLanChange> get_active();

// The same for callers that act on "nothing pending": false, with the reason in failure,
// when the record could not be read; otherwise true, with the pending change (or absent) in
// pending. Never throws.
bool read_active(std::optional<PendingLanChange>& pending, std::string& failure);

// The wall clock stepped: the pending change's deadline was taken on the old clock and moves by
// the step, on the caller's connection (its errors reach the caller). True when one moved.
bool shift_deadline(SQLite::Database& conn, std::int64_t step_s);

// Deletes the record; harmless when there is none. Never throws (a failure is logged).
void clear();

// The watchdog's claim on the change with this deadline, made before it reverts anything:
// true when that change is (still) recorded and now claimed, false when it is gone or
// replaced (a confirm came first). Read and write are one immediate transaction, so a
// confirm either ends the change before the claim or finds it claimed. Throws the database
// failure.
bool claim(std::int64_t deadline);

// A confirm's end of the change with this deadline, in one immediate transaction with the
// checks: the record is deleted only while it is still that change, unclaimed and within its
// window. Throws the database failure.
enum class Settled { cleared, gone, claimed, expired };
Settled clear_confirmed(std::int64_t deadline);

}  // namespace taluvex::lan_guard
