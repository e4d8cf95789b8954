// The kernel's connection tracking: the two limits the daemon sets at every start, and the
// count of tracked connections the traffic samples carry. /proc is read below a root
// directory so that a fixture tree can stand for it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace taluvex::session {

struct ConntrackSetting {
  const char* path;
  const char* value;
};

// The kernel keeps an established TCP connection tracked for days, so dead hotspot
// connections fill the table until new ones are dropped: two hours, and room for 65536.
inline constexpr ConntrackSetting CONNTRACK_TUNING[] = {
    {"/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established", "7200"},
    {"/proc/sys/net/netfilter/nf_conntrack_max", "65536"},
};
inline constexpr const char* CONNTRACK_COUNT = "/proc/sys/net/netfilter/nf_conntrack_count";

// Writes each setting in order; a missing or refused file is one warning, and the next is
// still tried. A file this network namespace may not write (the table's size outside the
// host's first namespace) is no failure: a debug line. Never throws.
void tune_conntrack(const std::filesystem::path& root = "/");

// The connections tracked now; 0 when the count cannot be read (tracking not loaded).
std::int64_t conntrack_count(const std::filesystem::path& root = "/");

}  // namespace taluvex::session
