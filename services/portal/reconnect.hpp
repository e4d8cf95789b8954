// MAC auto-reconnect: a device whose session a disconnect paused (not the customer's Pause)
// is put back on the internet when it opens the login page again, without its code: first its
// newest paused voucher of the central pool, then its newest paused grant. The operator turns
// it off with portal_mac_auto_reconnect. The caller holds the device's DeviceLock. Neither
// operation throws: a failure is one warning and none, and the login page is shown.
#pragma once

#include <optional>
#include <string>

namespace taluvex::portal {

// Whether a reconnect could find anything: the switch is on and the device has a voucher or a
// grant that a disconnect paused. Only reads, on this thread's read connection (inside the
// page's read transaction), so the login page of the many devices with nothing to resume opens
// no connection of its own; true when that cannot be read, so that the reconnect itself, which
// reads afresh under the device's lock, decides.
bool may_auto_reconnect(const std::string& mac);

// The code of the voucher it re-activated, or none.
std::optional<std::string> try_auto_reconnect_by_mac(const std::string& mac,
                                                     const std::string& client_ip);
// The name of the grant it re-activated, or none.
std::optional<std::string> try_auto_reconnect_grant_by_mac(const std::string& mac,
                                                           const std::string& client_ip);

}  // namespace taluvex::portal
