/*
 * Turns the text of kernel files under /proc and /sys, and one statvfs call, into typed figures,
 * and formats byte counts and durations for display. CPU load needs two samples: the counters in
 * /proc/stat only grow from boot on, so a percentage comes from the difference of two reads with a
 * sleep between them. The parsing helpers, read_cpu_snapshot and cpu_between throw on malformed
 * input, and the readers built on them turn that into their fallback. No figure is kept between
 * calls.
 */
#include "admin/dashboard/host_metrics.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "admin/frame/admin.hpp"
#include "admin/frame/filters.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin::host_metrics {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t KIB = 1024;
constexpr std::int64_t MIB = KIB * 1024;
constexpr std::int64_t GIB = MIB * 1024;

// Throws instead of returning an optional, so that one bad number abandons the whole line being
// parsed and no half-built figure gets out.
std::int64_t whole(std::string_view field) {
  const std::optional<std::int64_t> n = text::parse_int(field);
  if (!n) throw std::invalid_argument("not an integer: " + text::repr(field));
  return *n;
}

// Half to even, as the percentages are rounded.
std::int64_t round_even(double x) { return static_cast<std::int64_t>(text::round_to(x, 0)); }

// The first field is the label, so the numbers start at index 1. For "cpu 10 0 20 60 10" the idle
// part is 60 + 10 = 70 and the total 100.
CpuSample sample_of(const std::vector<std::string>& fields) {
  if (fields.size() < 5) throw std::invalid_argument("short cpu line");
  CpuSample s;
  std::vector<std::int64_t> v;
  for (std::size_t i = 1; i < fields.size(); ++i) v.push_back(whole(fields[i]));
  // The size check above guarantees four numbers, so v[3] exists; iowait, the fifth, is added only
  // when the line has it.
  s.idle = v[3] + (v.size() > 4 ? v[4] : 0);
  for (const std::int64_t n : v) s.total += n;
  return s;
}

std::ifstream open_stat(const fs::path& root) {
  std::ifstream in(files::under(root, "/proc/stat"));
  if (!in) throw std::runtime_error("cannot open /proc/stat");
  return in;
}

// Takes the first line as it stands, without looking at its label: Linux writes the aggregate line
// before those of the cores.
CpuSample first_line_sample(const fs::path& root) {
  std::ifstream in = open_stat(root);
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error("empty /proc/stat");
  return sample_of(text::split_space(line));
}

// Expects a label of at least three characters, as substr throws on a shorter one;
// read_cpu_snapshot keeps to this by taking only lines that begin with "cpu". The number, not the
// text, is what puts cpu2 before cpu10.
std::int64_t core_number(const std::string& label) {
  const std::string_view digits = std::string_view(label).substr(3);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops quietly at the first character that is no digit, so the end must be compared
  // too, or "cpu1x" would pass as core 1.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument("bad core label " + text::repr(label));
  }
  return n;
}

// An absent file, a failed read and text that is no integer all come out as an empty optional, so
// callers have one case to handle. The strip takes off the newline that ends such kernel files.
std::optional<std::int64_t> read_whole(const fs::path& p) {
  try {
    return text::parse_int(text::strip(files::read_all(p)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

double read_uptime_seconds(const fs::path& root) {
  try {
    const std::vector<std::string> fields =
        text::split_space(files::read_all(files::under(root, "/proc/uptime")));
    // The file holds two numbers, uptime and idle time; only the first is used.
    if (fields.empty()) return 0.0;
    const std::string& first = fields.front();
    double seconds = 0.0;
    const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), seconds);
    // from_chars also accepts "inf" and "nan", which the isfinite test turns away along with
    // trailing characters.
    if (ec != std::errc() || end != first.data() + first.size() || !std::isfinite(seconds)) {
      return 0.0;
    }
    return seconds;
  } catch (const std::exception&) {
    return 0.0;
  }
}

MemInfo read_meminfo(const fs::path& root) {
  // The largest magnitude that can be multiplied by 1024 without overflowing a signed 64-bit
  // integer, which would be undefined behaviour.
  constexpr std::int64_t MAX_KIB = std::numeric_limits<std::int64_t>::max() / KIB;
  MemInfo info;
  try {
    std::ifstream in(files::under(root, "/proc/meminfo"));
    for (std::string line; std::getline(in, line);) {
      // Points at the field this line fills, and stays null for the many lines that are not
      // wanted.
      std::int64_t* target = nullptr;
      if (line.starts_with("MemTotal:")) target = &info.total;
      if (line.starts_with("MemAvailable:")) target = &info.available;
      if (target == nullptr) continue;
      const std::vector<std::string> fields = text::split_space(line);
      // A malformed wanted line ends the reading, not just this line: a field filled earlier keeps
      // its value and the others stay 0.
      if (fields.size() < 2) break;
      const std::int64_t kib = whole(fields[1]);
      if (kib < -MAX_KIB || kib > MAX_KIB) break;
      *target = kib * KIB;
    }
  } catch (const std::exception&) {
    // What was read before the failure stays.
  }
  return info;
}

DiskUsage read_disk_usage(const fs::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return {};
  const auto frag = static_cast<std::int64_t>(st.f_frsize);
  DiskUsage usage;
  // Block counts are in units of f_frsize, not f_bsize. With 100 blocks, 30 free and 25 of those
  // open to ordinary users, used is 70 and free 25; the missing 5 are the reserved ones.
  usage.total = static_cast<std::int64_t>(st.f_blocks) * frag;
  usage.free = static_cast<std::int64_t>(st.f_bavail) * frag;
  usage.used = static_cast<std::int64_t>(st.f_blocks - st.f_bfree) * frag;
  return usage;
}

// If the total goes from 1000 to 1200 and idle from 700 to 850, 150 of 200 ticks were idle and the
// result is 25.
int busy_pct(const CpuSample& earlier, const CpuSample& later) {
  const std::int64_t d_idle = later.idle - earlier.idle;
  const std::int64_t d_total = later.total - earlier.total;
  // Guards the division, and covers counters that went backwards as well as ones that stood still.
  if (d_total <= 0) return 0;
  const double busy = 100.0 * static_cast<double>(d_total - d_idle) / static_cast<double>(d_total);
  // The kernel's iowait counter may decrease, which can push the raw figure past 100; the clamp
  // also comes before the narrowing to int.
  return static_cast<int>(std::clamp<std::int64_t>(round_even(busy), 0, 100));
}

CpuSnapshot read_cpu_snapshot(const fs::path& root) {
  std::ifstream in = open_stat(root);
  CpuSnapshot snap;
  // The cpu lines stand together at the top of /proc/stat, so the loop can end at the first other
  // line and leave the long rest unread.
  for (std::string line; std::getline(in, line) && line.starts_with("cpu");) {
    const std::vector<std::string> fields = text::split_space(line);
    const CpuSample sample = sample_of(fields);
    if (fields.front() == "cpu") {
      snap.aggregate = sample;
    } else {
      snap.cores.emplace_back(fields.front(), sample);
    }
  }
  return snap;
}

// Cores are matched by number, not by position, because the set of online cores may change between
// the reads. With cores 0, 1 and 2 before and 0 and 2 after, the result has two entries, the
// second being core 2. A core that appears only in the later snapshot is left out too.
CpuAll cpu_between(const CpuSnapshot& earlier, const CpuSnapshot& later) {
  CpuAll all;
  // Without an aggregate line on both sides the overall figure stays 0, while the cores are still
  // worked out.
  if (earlier.aggregate && later.aggregate) {
    all.overall = busy_pct(*earlier.aggregate, *later.aggregate);
  }
  std::map<std::int64_t, CpuSample> first;
  for (const auto& [label, sample] : earlier.cores) first[core_number(label)] = sample;
  std::map<std::int64_t, CpuSample> second;
  for (const auto& [label, sample] : later.cores) second[core_number(label)] = sample;
  for (const auto& [number, sample] : first) {
    const auto found = second.find(number);
    if (found != second.end()) all.cores.push_back(busy_pct(sample, found->second));
  }
  return all;
}

int read_cpu_usage_pct(double sample_s, const fs::path& root) {
  try {
    const CpuSample a = first_line_sample(root);
    std::this_thread::sleep_for(std::chrono::duration<double>(sample_s));
    return busy_pct(a, first_line_sample(root));
  } catch (const std::exception& e) {
    logger()->debug("cpu usage read failed: {}", e.what());
    return 0;
  }
}

// Linux usually counts in hundredths of a second, so at the default 0.1 s one core gains about 10
// ticks and its figure moves in steps of about 10 points; a longer sample is finer but holds the
// caller longer.
CpuAll read_cpu_all(double sample_s, const fs::path& root) {
  try {
    const CpuSnapshot a = read_cpu_snapshot(root);
    std::this_thread::sleep_for(std::chrono::duration<double>(sample_s));
    return cpu_between(a, read_cpu_snapshot(root));
  } catch (const std::exception& e) {
    logger()->debug("cpu per-core read failed: {}", e.what());
    return {};
  }
}

std::optional<double> read_cpu_temp_c(const fs::path& root) {
  std::vector<std::string> zones;
  std::error_code ec;
  // The error_code forms keep a missing directory from throwing: the iterator then equals the end,
  // no zone is collected and the answer is empty.
  for (fs::directory_iterator it(files::under(root, "/sys/class/thermal"), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("thermal_zone")) continue;
    const fs::path temp = it->path() / "temp";
    std::error_code exists_ec;
    if (fs::exists(temp, exists_ec)) zones.push_back(temp.string());
  }
  // Directory order is unspecified, so sorting makes the same zone win on every call. By text,
  // thermal_zone10 comes before thermal_zone2.
  std::sort(zones.begin(), zones.end());
  for (const std::string& zone : zones) {
    const std::optional<std::int64_t> raw = read_whole(zone);
    // A zone that cannot be read, or reports zero or less, passes the turn to the next one.
    if (!raw || *raw <= 0) continue;
    // A raw 48312 gives 48.3, and a raw 45 is taken as 45 degrees.
    if (*raw > 1000) return text::round_to(static_cast<double>(*raw) / 1000.0, 1);
    return static_cast<double>(*raw);
  }
  return std::nullopt;
}

std::optional<Conntrack> read_conntrack(const fs::path& root) {
  const std::optional<std::int64_t> count =
      read_whole(files::under(root, "/proc/sys/net/netfilter/nf_conntrack_count"));
  const std::optional<std::int64_t> max =
      read_whole(files::under(root, "/proc/sys/net/netfilter/nf_conntrack_max"));
  // Both numbers are required, since a count without its limit gives no fill level.
  if (!count || !max) return std::nullopt;
  Conntrack c{*count, *max, 0};
  // A limit of 0 would divide by zero, so pct keeps its 0. Rounding is half to even: 1 of 8 is
  // 12.5 and gives 12.
  if (*max > 0) {
    c.pct = round_even(100.0 * static_cast<double>(*count) / static_cast<double>(*max));
  }
  return c;
}

// The unit is chosen from the exact count before rounding, which is why 1048575 reads "1024 KB"
// and not "1 MB". A negative count falls through to plain bytes.
std::string fmt_bytes(std::int64_t n) {
  // Rounds before fmt sees the value, so the format only prints digits already settled.
  const auto in = [n](std::int64_t unit, int digits) {
    return text::round_to(static_cast<double>(n) / static_cast<double>(unit), digits);
  };
  if (n >= GIB) return fmt::format("{:.1f} GB", in(GIB, 1));
  if (n >= MIB) return fmt::format("{:.0f} MB", in(MIB, 0));
  if (n >= KIB) return fmt::format("{:.0f} KB", in(KIB, 0));
  return fmt::format("{} B", n);
}

std::string fmt_duration_short(double seconds) {
  if (!std::isfinite(seconds)) return filters::fmt_duration_short(0);
  // Just under 2^63, about 9.22e18. Casting a double beyond the integer's range is undefined, so
  // the clamp must come before the cast; NaN and infinities were already shown as 0 seconds.
  constexpr double LIMIT = 9.2e18;
  return filters::fmt_duration_short(
      static_cast<std::int64_t>(std::trunc(std::clamp(seconds, -LIMIT, LIMIT))));
}

}  // namespace taluvex::admin::host_metrics
