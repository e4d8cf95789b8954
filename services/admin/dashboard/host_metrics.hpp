// The host's state as the admin shows it, read straight from the kernel's files: uptime,
// memory, disk, CPU load overall and per core, CPU temperature, connection-tracking fill, and
// the display forms of byte counts and durations. These are the admin's own readers, under
// the admin's rules (rounding, fallbacks, which zone counts), apart from the telemetry module's.
//
// Every reader opens and reads its files anew and never throws: a failure of any kind gives
// the reader's fixed fallback. Only the two CPU readers log, one debug line per failure. The
// readers find /proc and /sys under root: "/" on the box, a fixture tree in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taluvex::admin::host_metrics {

// Seconds since boot with the fraction; 0.0 on failure.
double read_uptime_seconds(const std::filesystem::path& root = "/");

struct MemInfo {
  std::int64_t total = 0;  // bytes
  std::int64_t available = 0;
  bool operator==(const MemInfo&) const = default;
};
// MemTotal and MemAvailable; a failure keeps what was read before it, the rest 0.
MemInfo read_meminfo(const std::filesystem::path& root = "/");

struct DiskUsage {
  std::int64_t total = 0;  // bytes
  std::int64_t free = 0;   // available to unprivileged users
  std::int64_t used = 0;   // used + free < total when blocks are reserved
  bool operator==(const DiskUsage&) const = default;
};
// The file system holding path (not below a root: statvfs of that path); zeros on failure.
DiskUsage read_disk_usage(const std::filesystem::path& path = "/");

// One cpu line of /proc/stat: idle (with iowait when the line has it) and the sum of all.
struct CpuSample {
  std::int64_t idle = 0;
  std::int64_t total = 0;
  bool operator==(const CpuSample&) const = default;
};
// The aggregate "cpu" line and the per-core lines of one read of /proc/stat.
struct CpuSnapshot {
  std::optional<CpuSample> aggregate;
  std::vector<std::pair<std::string, CpuSample>> cores;  // label, sample; as read
};
// Busy percent between two samples, 0 to 100 (half to even); 0 when no time passed.
int busy_pct(const CpuSample& earlier, const CpuSample& later);
// Reads the cpu lines, stopping at the first line that is not one. Throws on a short line or a
// field that is no integer.
CpuSnapshot read_cpu_snapshot(const std::filesystem::path& root = "/");

struct CpuAll {
  int overall = 0;
  std::vector<int> cores;  // cpu0 first, numeric order; a core gone offline meanwhile left out
  bool operator==(const CpuAll&) const = default;
};
// The figures of two snapshots; throws for a core label that is not "cpu" and a number.
CpuAll cpu_between(const CpuSnapshot& earlier, const CpuSnapshot& later);

// Each blocks its caller for sample_s seconds between two reads of /proc/stat.
int read_cpu_usage_pct(double sample_s = 0.1, const std::filesystem::path& root = "/");
CpuAll read_cpu_all(double sample_s = 0.1, const std::filesystem::path& root = "/");

// The first thermal zone (in text order of the paths) that holds a positive integer:
// millidegrees above 1000 (one decimal), else whole degrees; none when no zone does.
std::optional<double> read_cpu_temp_c(const std::filesystem::path& root = "/");

struct Conntrack {
  std::int64_t count = 0;
  std::int64_t max = 0;
  std::int64_t pct = 0;  // half to even; 0 when max is 0
  bool operator==(const Conntrack&) const = default;
};
// None when connection tracking is not loaded or its files hold no integer.
std::optional<Conntrack> read_conntrack(const std::filesystem::path& root = "/");

// "1023 B", "1 KB", "1024 KB", "1.5 GB": steps of 1024, one decimal for GB, none below.
std::string fmt_bytes(std::int64_t n);
// The seconds truncated, then "3d 4h", "2h 5m" or "45m".
std::string fmt_duration_short(double seconds);

}  // namespace taluvex::admin::host_metrics
