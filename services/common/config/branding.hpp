// The operator's portal banner: one image in two slots on disk, staged by an upload so it can
// be previewed, then promoted to active by a confirm. Files only: no state in memory, no look
// inside the bytes. The admin is the only writer; the portal reads at any time and never sees
// a partly written file, because every file takes its final name by a rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::branding {

inline constexpr const char* BRANDING_DIR = "/var/lib/taluvex/branding";

// Lookups take png before jpg; a slot's file must be a regular file (a link to one counts).
std::optional<std::filesystem::path> active_banner_path();
std::optional<std::string> active_banner_ext();  // "png" or "jpg"
bool has_active_banner();
// Deletes banner.png and banner.jpg; true when at least one was deleted. Failures are logged.
bool delete_active_banner();

// BRANDING_DIR/staging.<ext>, ext used unchanged; the file need not exist.
std::filesystem::path staging_path(std::string_view ext);
std::optional<std::filesystem::path> active_staging_path();
std::optional<std::string> active_staging_ext();
bool has_staged_banner();

// Replaces the staged banner with content; ext must be exactly "png" or "jpg", otherwise
// settings_store::ValidationError (the operator's input error, as for any setting) and
// nothing on disk changes. Disk failures throw
// std::system_error / std::filesystem::filesystem_error. Returns the staged file (mode 0644).
std::filesystem::path save_staging(std::string_view content, std::string_view ext);
// Deletes every staged file; true when at least one was deleted. Failures are logged.
bool delete_staging();
// Moves the staged banner over the active one and returns its new path; nullopt when nothing
// is staged. A failed move throws and leaves both slots as they were.
std::optional<std::filesystem::path> confirm_staging();

}  // namespace taluvex::branding
