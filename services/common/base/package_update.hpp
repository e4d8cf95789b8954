// What the admin's update check and the installer share about the system's own Debian
// package: its name, the repository definition the image installs, the installer's unit, files
// and lock, the check that apt may skip no signature of that repository, and the syntax a
// version must have before it is compared, stored or passed on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/command.hpp"

namespace taluvex::package_update {

// The package the build makes (deploy/CMakeLists.txt, CPACK_PACKAGE_NAME).
inline constexpr const char* PACKAGE_NAME = "taluvex";

inline constexpr const char* SOURCES_PATH = "/etc/apt/sources.list.d/taluvex.sources";
inline constexpr const char* APT_DIR = "/etc/apt";

// The transient unit that installs an update (and undoes a cut-off one), and its program.
inline constexpr const char* INSTALL_UNIT = "taluvex-ota-install";
inline constexpr const char* INSTALLER = "taluvex-ota-install";
// The upgrade transcript: appended to, never truncated by the system.
inline constexpr const char* OTA_LOG_PATH = "/var/log/taluvex-ota.log";
// Every line the installer writes itself begins with this.
inline constexpr const char* TRANSCRIPT_MARK = "--- ota";
// The installer's packages (the way back) and the record of an install under way.
inline constexpr const char* STATE_DIR = "/var/lib/taluvex/ota";
inline constexpr const char* RECORD_PATH = "/var/lib/taluvex/ota/install.json";
inline constexpr const char* LOCK_PATH = "/run/taluvex/ota-install.lock";

// Debian's version syntax, kept to what a word of an argv, a file name and a page can carry
// without question: an optional "epoch:" (digits), then a digit, then [0-9A-Za-z.+~-], and
// when there is a "-", a revision after the last one of [0-9A-Za-z.+~].
bool is_debian_version(std::string_view version);

// The version as apt writes it into the file name of a downloaded package (":" as "%3a").
std::string archive_version(std::string_view version);

// apt's checks of the repository's signature, forced on whatever apt's own configuration
// says: prepended to the options of every apt command the update runs.
std::vector<std::string> strict_apt_options();

// The environment every apt command of the update runs with (replacing values already set).
command::Environment apt_environment();

struct SourceCheck {
  enum class Verdict { missing, not_signed, trusted };
  Verdict verdict = Verdict::missing;
  // The file that lets apt skip a signature check (not_signed).
  std::filesystem::path file;
  // The host of the first URI of SOURCES_PATH (trusted).
  std::string domain;
};

// Reads SOURCES_PATH and every .list and .sources file of apt that names one of its URIs.
// Trusted only when each entry of theirs (and every entry of SOURCES_PATH) names Signed-By
// keyrings that all exist and are not empty, and none sets Trusted, Allow-Insecure,
// Allow-Weak or Allow-Downgrade-To-Insecure: then apt verifies everything it fetches from the
// repository against those keys. A file that cannot be read counts as not signed.
SourceCheck check_sources();

}  // namespace taluvex::package_update
