// Where this build tree put its programs, and where the checkout is: read at run time from
// the build's list (built_paths, written by CMake at the build tree's root), never compiled
// in, so that a test's object is the same in every checkout and a compiler cache filled in
// one folder serves a clone in another.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace taluvex::testing {

// The path of a target the build made ("taluvex_admin", "taluvex-lan-repair", ...), or of
// "source" (the checkout) and "build" (the build tree). Throws when the list lacks it.
const std::string& built(std::string_view name);

// A file of the checkout, by its path from the checkout's root.
inline std::filesystem::path in_source(std::string_view relative) {
  return std::filesystem::path(built("source")) / relative;
}

}  // namespace taluvex::testing
