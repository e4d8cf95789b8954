// Values the admin's pages share, fixed when the program is built.
#pragma once

#include <array>
#include <cstdint>

namespace taluvex::admin {

// The units whose state the System page shows and the only ones it restarts, in this order.
inline constexpr std::array<const char*, 5> TALUVEX_SERVICES = {
    "taluvex-coin", "taluvex-portal", "taluvex-session", "taluvex-api", "taluvex-admin"};

// The largest portal banner the customization page accepts.
inline constexpr std::int64_t MAX_BANNER_BYTES = 1048576;

}  // namespace taluvex::admin
