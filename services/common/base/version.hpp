// The version of the whole system; every component that shows or sends a version reads it
// from here.
#pragma once

namespace taluvex::version {

inline constexpr const char* SBC_VERSION = "1.6.16";

}  // namespace taluvex::version
