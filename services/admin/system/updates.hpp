// Package updates of the system page: the stored update state, the check that asks apt for a
// newer release of the system's package, and the start of its installation in a transient
// unit that outlives the admin. Checks and installs take turns with each other only: the
// admin's gate is not held while apt runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::admin::updates {

// The message keys of a failed check, one per cause found.
inline constexpr const char* NO_SOURCE = "ota_no_source";            // no SOURCES_PATH
inline constexpr const char* SOURCE_UNSIGNED = "ota_source_unsigned";  // no key apt would check
inline constexpr const char* UNREACHABLE = "ota_unreachable";        // the network
inline constexpr const char* BAD_SIGNATURE = "ota_signature";        // the key does not match
inline constexpr const char* CHECK_FAILED = "ota_check_failed";      // anything else

// The update state: four config rows "ota_" + field.
struct UpdateStatus {
  std::int64_t last_check_at = 0;    // unix seconds of the last stored check or install request
  // never, error, up_to_date, update_available, installing, installed, install_failed
  std::string result = "never";
  std::string available_version;     // on offer, or being installed
  std::string error;                 // why the last check failed, at most 300 code points
  // The page's message for a failed check, by its cause; not stored.
  std::string error_key = CHECK_FAILED;
};

// Never fails: what could not be read stays at its default (logged). An install the state
// says is under way that the transcript shows ended is stored and answered as its outcome:
// installed, or install_failed with the reason.
UpdateStatus ota_load_status();
// All four rows in one transaction. Never fails: a database error is logged and swallowed.
void ota_save_status(const UpdateStatus& status);

// Why a finished `apt-get update` ends the check: the line to store and the cause's key.
struct AptFailure {
  std::string error;
  std::string key;
  bool operator==(const AptFailure&) const = default;
};
// The failure a finished `apt-get update` leaves the check with (its lines logged as it
// decides), or none when the check goes on. domain: the host of the repository.
std::optional<AptFailure> apt_update_error(int exit_code, const std::string& out,
                                           const std::string& err, std::string_view domain);
// The version after the first "Candidate:" of `apt-cache policy`, or empty text.
std::string policy_candidate(std::string_view out);

// The whole check, its outcome saved and returned. Never fails: every failure is the state
// "error". Takes no turn: shared_check() is what requests use.
UpdateStatus ota_check_updates();

// A check in turn with other checks and installs: one that finds another check running
// waits for it and answers its outcome without running apt again.
UpdateStatus shared_check();

// What an install request answers: a redirect with an error key, or the updating page.
struct InstallAnswer {
  std::string error_key;       // ota_no_update or ota_install_failed; empty for the page
  std::string target_version;  // the version being installed (the page)
  std::string latest_step;     // the installer's latest "--- ota" line of this run, if any
};

// Starts the installation of the stored version, in turn after any running check: refused
// (ota_no_update) unless the state is update_available with a version; otherwise audited,
// and the installer handed to systemd. Stores "installing" only once systemd took it.
InstallAnswer install_update(const std::optional<std::string>& client_ip);

// The last line of the upgrade transcript that begins with "--- ota", looking only at what
// lies past from_offset; empty when there is none or the transcript cannot be read.
std::string latest_transcript_step(std::uintmax_t from_offset = 0);

// At the admin's start: hands the undoing of a cut-off install to systemd under the
// installer's unit name, which systemd refuses while an installer runs. Never fails.
void start_recovery();

}  // namespace taluvex::admin::updates
