// The managed dnsmasq file on the host: written whole from the current inputs, made live by a
// restart, and one device's lease dropped from dnsmasq's lease file.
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

namespace taluvex::dnsmasq_apply {

inline constexpr const char* LOCK_PATH = "/run/taluvex/dnsmasq.lock";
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

// dnsmasq_render's inputs read and rendered, then MANAGED_PATH replaced atomically (mode
// 0644). "render failed: ..." (an input could not be read) or "write failed: ..." on failure;
// the previous file stays then. dnsmasq is not touched.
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

}  // namespace taluvex::dnsmasq_apply
