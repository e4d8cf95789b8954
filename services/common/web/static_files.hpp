// The static mount's file lookups: no request path leaves the mounted directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/web/response.hpp"

namespace taluvex::web::static_files {

// The file that rest ("/css/a.css", decoded) names inside dir; none for a path with an empty,
// "." or ".." segment, or one that resolves (through links too) outside dir.
std::optional<std::filesystem::path> inside(const std::filesystem::path& dir,
                                            std::string_view rest);
// The regular file's answer with a content type from its extension; none when it cannot be
// read.
std::optional<Response> serve(const std::filesystem::path& file);

}  // namespace taluvex::web::static_files
