/*
 * Reads machine metrics from sysfs, procfs, statvfs and the firewall's authorized set. The private
 * parsers are strict and throw on text they cannot take; the public readers turn such a failure
 * into a warning and a default value. The code keeps no state of its own between calls, so the
 * readers can be called in any order.
 */
#include "common/census/telemetry.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/firewall/nft.hpp"
#include "common/base/text.hpp"

namespace taluvex::telemetry {

namespace {

constexpr const char* THERMAL_ZONES[] = {"thermal_zone0", "thermal_zone1"};

std::shared_ptr<spdlog::logger> logger() { return log::get("common.telemetry"); }

std::int64_t parse_whole(std::string_view raw) {
  const std::string_view field = text::strip(raw);
  const auto value = text::parse_int(field);
  if (!value) throw std::invalid_argument("not an integer: " + text::repr(field));
  return *value;
}

// The index counts from 0 over fields split at whitespace: index 1 of "MemAvailable:   812340 kB"
// is "812340".
std::string first_field(const std::string& line, std::size_t index) {
  std::istringstream words(line);
  std::string word;
  for (std::size_t i = 0; i <= index; ++i) {
    if (!(words >> word)) throw std::invalid_argument("missing field in " + text::repr(line));
  }
  return word;
}

std::optional<double> zone_temp_c(const std::filesystem::path& path) {
  std::error_code ec;
  // A zone that does not exist is passed over without a warning; only one that is there but cannot
  // be read is logged.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  try {
    const double millidegrees = static_cast<double>(parse_whole(files::read_all(path)));
    // The kernel gives thousandths of a degree: 48312 becomes 48.3.
    return text::round_to(millidegrees / 1000.0, 1);
  } catch (const std::exception& e) {
    logger()->warn("cpu_temp read failed at {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

std::int64_t mem_available_bytes(const std::string& meminfo) {
  // The largest count that can be multiplied by 1024 without overflowing the signed result.
  constexpr std::int64_t MAX_KIB = std::numeric_limits<std::int64_t>::max() / 1024;
  std::istringstream lines(meminfo);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("MemAvailable:")) continue;
    const std::int64_t kib = parse_whole(first_field(line, 1));
    if (kib < 0 || kib > MAX_KIB) throw std::out_of_range("MemAvailable out of range");
    // For example, 812340 kB gives 831836160 bytes.
    return kib * 1024;
  }
  return 0;
}

std::int64_t whole_seconds(const std::string& field) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), seconds);
  // The number must fill the whole field, so "12.5x" is rejected rather than read as 12.5.
  if (ec != std::errc() || end != field.data() + field.size()) {
    throw std::invalid_argument("not a number: " + text::repr(field));
  }
  // from_chars also accepts "inf" and "nan", and converting a double that does not fit the integer
  // type is undefined, so both are ruled out before the cast. The limit lies just below the 64-bit
  // maximum of about 9.223e18.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) {
    throw std::out_of_range("uptime out of range: " + text::repr(field));
  }
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

std::optional<double> get_cpu_temp_c(const std::filesystem::path& root) {
  for (const char* zone : THERMAL_ZONES) {
    const auto path = files::under(root, "/sys/class/thermal") / zone / "temp";
    if (const auto celsius = zone_temp_c(path)) return celsius;
  }
  return std::nullopt;
}

std::int64_t get_disk_used_pct(const std::filesystem::path& root) {
  struct statvfs fs {};
  if (statvfs(root.c_str(), &fs) != 0) {
    logger()->warn("disk_used_pct failed: {}", std::generic_category().message(errno));
    return 0;
  }
  // Pseudo file systems can report no blocks at all; this also keeps the division below from
  // dividing by zero.
  if (fs.f_blocks == 0) return 0;
  // Whole blocks rather than bytes: the fragment size cancels out, and integer division
  // truncates exactly where a floating quotient could land just below a whole percent.
  const unsigned long long used = fs.f_blocks - fs.f_bfree;
  // With 1000 blocks of which 335 are free, 665 * 100 / 1000 gives 66. Blocks reserved for root
  // count as free in f_bfree.
  return static_cast<std::int64_t>(used * 100 / fs.f_blocks);
}

std::int64_t get_free_mem_bytes(const std::filesystem::path& root) {
  try {
    return mem_available_bytes(files::read_all(files::under(root, "/proc/meminfo")));
  } catch (const std::exception& e) {
    logger()->warn("free_mem_bytes failed: {}", e.what());
    return 0;
  }
}

std::int64_t get_uptime_secs(const std::filesystem::path& root) {
  try {
    // The first field of /proc/uptime is the time since boot; the second, idle time, is not used.
    return whole_seconds(first_field(files::read_all(files::under(root, "/proc/uptime")), 0));
  } catch (const std::exception& e) {
    logger()->warn("uptime_secs failed: {}", e.what());
    return 0;
  }
}

std::int64_t get_wifi_clients_count() {
  try {
    return static_cast<std::int64_t>(nft::list_authorized_macs().size());
  } catch (const std::exception& e) {
    logger()->warn("wifi_clients_count failed: {}", e.what());
    return 0;
  }
}

}  // namespace taluvex::telemetry
