// The About page's data: which software the box runs and how long it has been up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/base/json.hpp"

namespace taluvex::admin::about {

// The installed tree, when it is a version-control checkout.
inline constexpr const char* INSTALL_ROOT = "/opt/taluvex_sbc";
inline constexpr std::chrono::seconds GIT_TIMEOUT{3};
// The version of the package as dpkg has it installed; none when it is not (a build run from
// its tree) or dpkg cannot be asked. Silent either way.
std::optional<std::string> installed_package_version();

struct GitInfo {
  std::string hash;     // abbreviated commit id, ten hex digits or more
  std::string date;     // the committer date as git prints %ci
  std::string subject;  // "" when it could not be read
  bool operator==(const GitInfo&) const = default;
};

// The commit INSTALL_ROOT is checked out at; none for a tree that is no checkout (silently, and
// without running git: a box installed from the package has neither), and when git is missing
// or times out (WARNING "git info lookup failed: ..."). Three git runs of GIT_TIMEOUT each at
// most.
std::optional<GitInfo> read_git_info();

// What the program takes once while it loads and shows until it restarts.
struct LoadTime {
  std::int64_t started_at = 0;  // wall clock, whole unix seconds
  std::optional<GitInfo> git;
  std::optional<std::string> package_version;
};
LoadTime take_load_time();

// {} without a commit, else hash, date, subject.
nlohmann::json git_json(const std::optional<GitInfo>& git);
// The first seven characters of the commit id, "" without one.
std::string git_hash_short(const std::optional<GitInfo>& git);

// The device identifier as the pages show it. It is derived from the hardware, so it exists
// from the first boot: made now as a sale stamps it (the file brought in line, or a random one
// stored on a box without a hardware source); none, and why, when it cannot be made.
struct DeviceId {
  std::optional<std::string> id;
  std::string error;
};
DeviceId device_identifier();

// sbc_version, git, package_version (null unless installed from the package), tlx_id (null,
// with tlx_id_error saying why, when it cannot be made), hostname, admin_started_at_iso,
// admin_uptime, system_uptime, device_role, board ("—" when unknown): read afresh on every
// call, and no source's failure fails it.
nlohmann::json load_about_data(const LoadTime& load);

// The page's own values: title, current_page and data.
nlohmann::json about_context(const LoadTime& load);

}  // namespace taluvex::admin::about
