// Reading whole files for the modules that parse /proc, /sys and daemon state files.
#pragma once

#include <filesystem>
#include <string>

namespace taluvex::files {

// The whole file, read with read(2) so that an I/O error or a directory in the way surfaces
// as the error it is (std::system_error carrying errno, message the bare error text) instead
// of as an empty file.
std::string read_all(const std::filesystem::path& p);

// An absolute path taken below another root directory: under("/fixture", "/proc/uptime") is
// "/fixture/proc/uptime". The seam by which fixture trees stand for /sys and /proc.
std::filesystem::path under(const std::filesystem::path& root, const std::filesystem::path& abs);

}  // namespace taluvex::files
