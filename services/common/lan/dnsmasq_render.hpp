// The managed dnsmasq drop-in that gives DHCP and DNS to the primary LAN and to every
// sub-vendo segment: what it says (render), putting it on disk, making it live, and dropping
// one device's lease. Every save of a LAN-side setting goes through here; nobody edits the
// file by hand.
//
// Several processes call in (the admin, the session daemon, the LAN-repair tool, the segment
// rebuild), so every operation that writes the file or touches dnsmasq holds an exclusive
// lock on LOCK_PATH: a restart always loads the newest whole file, and no restart lands
// between the stop and the start of a lease release.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::dnsmasq_render {

inline constexpr const char* MANAGED_PATH = "/etc/dnsmasq.d/taluvex.conf";
inline constexpr const char* LEASE_FILE = "/var/lib/misc/dnsmasq.leases";
inline constexpr const char* LOCK_PATH = "/run/taluvex/dnsmasq.lock";
// Lease time when the lease-hours setting is missing or unusable.
inline constexpr const char* LAN_DHCP_LEASE = "12h";
inline constexpr const char* DNSMASQ_UNIT = "dnsmasq";
inline constexpr std::chrono::seconds SYSTEMCTL_TIMEOUT{15};

// What an operation that applies configuration to the host answers; it never throws. Success
// carries "" (a lease release that found nothing carries "none"); a failure carries a short
// message naming the failed step, shown to the operator or logged by the caller.
struct Result {
  bool ok = false;
  std::string message;
  bool operator==(const Result&) const = default;
};

// The complete file text from the current settings, LAN layout, reservations and segments.
// Reads only; a failed reservation or segment read leaves its group out (with a warning).
std::string render();

// render, then the file replaced atomically (mode 0644). "render failed: ..." or
// "write failed: ..." on failure; the previous file stays then. dnsmasq is not touched.
Result write_only();

// write_only, then `systemctl restart dnsmasq` (a restart: dnsmasq reads its ranges, hosts
// and servers only when it starts). "dnsmasq restart failed: ..." when the restart fails.
Result write_and_reload();

// Stops dnsmasq, removes every lease line of the MAC (trimmed, any case, 17 characters with a
// colon, else "invalid MAC" and nothing runs) from LEASE_FILE, starts dnsmasq. (true, "")
// when lines went, (true, "none") when there were none; "stop failed: ...",
// "lease edit failed: ..." or "dnsmasq failed to restart: ..." otherwise. Every path past the
// MAC check asks dnsmasq to start before it returns.
Result release_lease(std::optional<std::string_view> mac);

}  // namespace taluvex::dnsmasq_render
