// What every activation of a device's session shares. A device holds one active session: the
// session daemon would bill each active voucher and grant of the device, and the expiry of one
// would cut off the other. So an activation pauses the device's other active vouchers and
// grants as a disconnect does (paused, manual_pause 0, last seen now), and MAC auto-reconnect
// brings them back later. And an activation that fails after the device's MAC went into the
// authorized set takes it out again, unless the device holds another active session.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>

namespace taluvex::portal {

// On the caller's connection, inside its transaction; database errors reach the caller.
void pause_other_sessions_in(SQLite::Database& conn, const std::string& mac,
                             const std::string& keep_code, std::optional<std::int64_t> keep_grant,
                             std::int64_t now);
// In a transaction of its own; a failure is logged and changes nothing.
void pause_other_sessions(const std::string& mac, const std::string& keep_code,
                          std::optional<std::int64_t> keep_grant);

// Removes the MAC from the authorized set and the client's shaping, unless an active voucher
// or grant holds the MAC. When that cannot be read, nothing is removed (with a warning).
void withdraw_device(const std::string& mac, const std::string& ip);

}  // namespace taluvex::portal
