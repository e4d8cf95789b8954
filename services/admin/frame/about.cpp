/*
 * Gathers what the About page shows about the software and the box. take_load_time captures the
 * start time, the commit and the package version once, and load_about_data joins them with values
 * it reads on each call. Since the commit and version come from LoadTime, building the page starts
 * neither git nor dpkg-query. about_context wraps the result with the page's title and name.
 */
#include "admin/frame/about.hpp"

#include <sys/utsname.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/frame/filters.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/package_update.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"
#include "common/census/telemetry.hpp"
#include "common/config/hardware.hpp"
#include "common/config/settings_store.hpp"
#include "common/records/tlx_id.hpp"

namespace taluvex::admin::about {

namespace {

constexpr std::size_t HASH_SHORT_LENGTH = 7;

std::string node_name() {
  utsname names{};
  return uname(&names) == 0 ? names.nodename : "";
}

}  // namespace

// The status word is printed before the version because dpkg can also know a package that is no
// longer installed. "installed 1.2.0" gives "1.2.0", while "config-files 1.2.0" gives none.
std::optional<std::string> installed_package_version() {
  const command::Result r = command::run(
      {"dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", package_update::PACKAGE_NAME}, {GIT_TIMEOUT, {}});
  if (!r.ok()) return std::nullopt;
  const std::string_view out = text::strip(r.out);
  constexpr std::string_view INSTALLED = "installed ";
  if (!out.starts_with(INSTALLED) || out.size() == INSTALLED.size()) return std::nullopt;
  return std::string(out.substr(INSTALLED.size()));
}

std::optional<GitInfo> read_git_info() {
  // A box installed from the package has no checkout, and no git to ask.
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as no checkout instead of
  // throwing.
  if (!std::filesystem::exists(std::filesystem::path(INSTALL_ROOT) / ".git", ec)) {
    return std::nullopt;
  }
  const std::vector<std::vector<std::string>> commands = {
      {"git", "-C", INSTALL_ROOT, "rev-parse", "--short=10", "HEAD"},
      {"git", "-C", INSTALL_ROOT, "log", "-1", "--format=%ci"},
      {"git", "-C", INSTALL_ROOT, "log", "-1", "--format=%s"},
  };
  command::Options options;
  options.timeout = GIT_TIMEOUT;
  std::vector<command::Result> results;
  for (const auto& argv : commands) {
    command::Result r = command::run(argv, options);
    // Gives up at the first git that is missing or times out, so the remaining commands do not
    // each wait for GIT_TIMEOUT as well.
    if (r.not_found || r.timed_out) {
      logger()->warn("git info lookup failed: {}", r.error);
      return std::nullopt;
    }
    results.push_back(std::move(r));
  }
  // The results stand in the order of the commands: hash, date, subject. Hash and date are
  // required; a failed subject only leaves "". A nonzero exit is not logged.
  if (results[0].exit_code != 0 || results[1].exit_code != 0) return std::nullopt;
  return GitInfo{std::string(text::strip(results[0].out)), std::string(text::strip(results[1].out)),
                 results[2].exit_code == 0 ? std::string(text::strip(results[2].out)) : ""};
}

LoadTime take_load_time() {
  return {clock::now_unix(), read_git_info(), installed_package_version()};
}

nlohmann::json git_json(const std::optional<GitInfo>& git) {
  if (!git) return nlohmann::json::object();
  return {{"hash", git->hash}, {"date", git->date}, {"subject", git->subject}};
}

// An id shorter than seven characters comes back whole, since substr stops at the end.
std::string git_hash_short(const std::optional<GitInfo>& git) {
  return git ? git->hash.substr(0, HASH_SHORT_LENGTH) : "";
}

// A failure becomes the error text beside an empty id, so load_about_data can still fill in the
// rest of the page.
DeviceId device_identifier() {
  try {
    return {tlx_id::read_or_generate(), ""};
  } catch (const std::exception& e) {
    logger()->warn("device identifier unavailable: {}", e.what());
    return {std::nullopt, e.what()};
  }
}

nlohmann::json load_about_data(const LoadTime& load) {
  // One reading of the clock, set against the wall-clock start in LoadTime to give the admin's
  // uptime.
  const std::int64_t now = clock::now_unix();
  const DeviceId device = device_identifier();
  const std::string board = hardware::board_model();
  return {
      {"sbc_version", version::SBC_VERSION},
      {"git", git_json(load.git)},
      {"package_version", load.package_version ? nlohmann::json(*load.package_version)
                                               : nlohmann::json(nullptr)},
      {"tlx_id", device.id ? nlohmann::json(*device.id) : nlohmann::json(nullptr)},
      {"tlx_id_error", device.error},
      {"hostname", node_name()},
      {"admin_started_at_iso", filters::format_localtime(load.started_at)},
      {"admin_uptime", filters::fmt_duration_short(now - load.started_at)},
      {"system_uptime", filters::fmt_duration_short(telemetry::get_uptime_secs())},
      {"device_role", settings_store::device_role()},
      {"board", board.empty() ? "\u2014" : board},
  };
}

nlohmann::json about_context(const LoadTime& load) {
  return {{"title", "About \u2014 Taluvex Admin"},
          {"current_page", "about"},
          {"data", load_about_data(load)}};
}

}  // namespace taluvex::admin::about
