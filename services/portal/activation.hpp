// What every activation of a device's session shares. A device holds one active session: the
// session daemon would bill each active voucher and grant of the device, and the expiry of one
// would cut off the other. So an activation pauses the device's other active vouchers and
// grants as a disconnect does (paused, manual_pause 0, last seen now), in the transaction that
// activates, and MAC auto-reconnect brings them back later. The device's MAC goes into the
// authorized set before its session turns active (the session daemon pauses an active session
// whose MAC is outside the set), and an activation that fails after that takes the MAC out
// again, unless the device holds another active session.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/access/guest_grants.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {

// On the caller's connection, inside its transaction; database errors reach the caller.
void pause_other_sessions_in(SQLite::Database& conn, const std::string& mac,
                             const std::string& keep_code, std::optional<std::int64_t> keep_grant,
                             std::int64_t now);

// Activates the grant for the device (its MAC already authorized) and pauses the device's
// other sessions, in one transaction; none when the grant store refuses it (resume_only: any
// grant but one a disconnect paused). Database errors reach the caller.
std::optional<guest_grants::Grant> activate_grant_of_device(std::int64_t vlan,
                                                            const std::string& name,
                                                            const std::string& mac,
                                                            const std::string& ip,
                                                            bool resume_only = false);

// Removes the MAC from the authorized set and the client's shaping, unless an active voucher
// or grant holds the MAC. When that cannot be read, nothing is removed (with a warning).
void withdraw_device(const std::string& mac, const std::string& ip);

// Runs the write that activates a session of the device, its MAC already authorized: true when
// it activated. When it refuses (false) or throws, the MAC is withdrawn first (withdraw_device)
// and the error passed on.
bool activated_or_withdrawn(const std::string& mac, const std::string& ip,
                            const std::function<bool()>& activate);

// A device's connect, auto-reconnect and Pause run one at a time: each reads the device's
// sessions, changes the authorized set and then writes, and two of them interleaved leave the
// set and the rows disagreeing (a paused voucher whose MAC is still authorized). A request
// that finds the device's lock taken is refused at once instead of waiting, so that a device
// sending requests in parallel cannot tie up the server's threads.
class DeviceLock {
 public:
  explicit DeviceLock(std::string mac);
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  bool held() const { return held_; }

 private:
  std::string mac_;
  bool held_ = false;
};

// The refusal of a request that found its device's lock taken.
JsonAnswer device_busy();

}  // namespace taluvex::portal
