// What the admin's update check and the installer share about the system's own Debian
// package: its name, the repository definition the image installs, the installer's unit, files
// and lock, the apt that sees that repository alone and may skip none of its signatures, the
// packages that can take the box back to a version, and the syntax a version must have before
// it is compared, stored or passed on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/command.hpp"

namespace taluvex::package_update {

// The package the build makes (deploy/CMakeLists.txt, CPACK_PACKAGE_NAME).
inline constexpr const char* PACKAGE_NAME = "taluvex";

inline constexpr const char* SOURCES_PATH = "/etc/apt/sources.list.d/taluvex.sources";
// apt's own state for the update: its lists, and an empty directory in place of
// sources.list.d. Beside apt's lists, not in the state directory: apt's download user must
// reach them.
inline constexpr const char* APT_STATE_DIR = "/var/lib/apt/taluvex";
// Where apt keeps the packages it downloaded.
inline constexpr const char* APT_ARCHIVES = "/var/cache/apt/archives";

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

// The options of every apt command of the update, forced on whatever apt's own configuration
// says: SOURCES_PATH is the only source apt reads (no sources.list, an empty sources.list.d),
// with lists of its own, and no check of a signature may be skipped. So the version offered,
// fetched and installed comes from that source alone, verified with the keyring its Signed-By
// names, whatever other sources apt is configured with.
std::vector<std::string> apt_options();
// "apt-get" or "apt-cache" with apt_options() and the arguments.
std::vector<std::string> apt_command(const std::string& program, std::vector<std::string> args);
// Makes the directories apt_options() names; false (and why) when it cannot.
bool prepare_apt_state(std::string& error);

// The environment every apt command of the update runs with (replacing values already set).
command::Environment apt_environment();

struct SourceCheck {
  enum class Verdict { missing, not_signed, trusted };
  Verdict verdict = Verdict::missing;
  // The host of the first URI of SOURCES_PATH (trusted).
  std::string domain;
};

// Reads SOURCES_PATH, the only source apt_options() lets apt read. Trusted only when each of
// its entries names Signed-By keyrings that all exist and are not empty, and none sets
// Trusted, Allow-Insecure, Allow-Weak or Allow-Downgrade-To-Insecure: then apt verifies
// everything it fetches from the repository against those keys. A file that cannot be read
// counts as not signed.
SourceCheck check_sources();

// The package file of a version in a directory, as apt names it; none when there is none.
std::optional<std::filesystem::path> package_file(const std::filesystem::path& dir,
                                                  std::string_view version);

// What the lists apt_options() keeps say of a version of the package.
struct Offer {
  bool read = false;   // apt-cache answered; when false, nothing is known
  std::string sha256;  // the package's digest in the signed index; empty when not offered
  std::string error;   // why apt-cache did not answer
};
Offer offered(std::string_view version);

// A package of the version that can take the box back to it without the network: the one the
// installer kept, else apt's downloaded one when its digest is the one the signed index gives
// (offer from offered()). None when there is neither.
std::optional<std::filesystem::path> package_on_hand(std::string_view version, const Offer& offer);

}  // namespace taluvex::package_update
