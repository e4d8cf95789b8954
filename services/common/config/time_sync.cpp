#include "common/config/time_sync.hpp"

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/text.hpp"

namespace taluvex::time_sync {

namespace {

// tzset() and tzname are process-wide and unsynchronised.
std::mutex g_tz_mutex;

// Files the time-sync service touches at each successful synchronisation; the first is
// also where the kernel's clock starts from at boot.
constexpr const char* TIMESYNC_FILES[] = {"/var/lib/systemd/timesync/clock",
                                          "/run/systemd/timesync/synchronized"};

// The link that the C library consults and that setting the zone rewrites.
std::string zone_from_localtime_link() {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (ec) return "";
  constexpr std::string_view MARKER = "/zoneinfo/";
  const std::size_t at = target.find(MARKER);
  if (at == std::string::npos) return "";
  return std::string(text::strip(std::string_view(target).substr(at + MARKER.size())));
}

// Zone names are ASCII; anything else in the file is not a zone name.
std::string zone_from_timezone_file() {
  std::ifstream f("/etc/timezone", std::ios::binary);
  if (!f) return "";
  const std::string raw((std::istreambuf_iterator<char>(f)), {});
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) return "";
  }
  return std::string(text::strip(raw));
}

std::string zone_from_c_library() {
  std::lock_guard lock(g_tz_mutex);
  tzset();
  const char* standard_name = tzname[0];
  return standard_name != nullptr && *standard_name != '\0' ? standard_name : "UTC";
}

std::string read_timezone() {
  std::string zone = host_zone();
  return zone.empty() ? zone_from_c_library() : zone;
}

bool ntp_synchronized() {
  using namespace std::chrono_literals;
  const command::Result r =
      command::run({"timedatectl", "show", "--property=NTPSynchronized", "--value"},
                   {.timeout = 3s, .input = {}});
  return r.ok() && text::lower(text::strip(r.out)) == "yes";
}

std::optional<std::int64_t> age_of(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return std::nullopt;
  const double modified =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // Toward zero: a file touched less than a second ahead of us still counts as just now.
  const double age = std::trunc(clock::now() - modified);
  if (!(age >= 0 && age < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(age);
}

std::optional<std::int64_t> last_sync_age_s() {
  for (const char* path : TIMESYNC_FILES) {
    if (const auto age = age_of(path)) return age;
  }
  return std::nullopt;
}

}  // namespace

std::string host_zone() {
  for (auto source : {zone_from_localtime_link, zone_from_timezone_file}) {
    std::string zone = source();
    if (!zone.empty()) return zone;
  }
  return "";
}

ClockStatus read_clock_status() {
  ClockStatus status;
  status.now_unix = clock::now_unix();
  status.tz = read_timezone();
  status.ntp_synced = ntp_synchronized();
  status.last_sync_age_s = last_sync_age_s();
  return status;
}

}  // namespace taluvex::time_sync
