// The hotspot user profiles a board prints and adjusts. A print by name creates the profile
// when the segment has none of that name, so that the board's following set has an id to
// target. The values are only echoed back; nothing else reads them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/users.hpp"
#include "api/wire.hpp"
#include "common/access/guest_grants.hpp"

namespace taluvex::api {

inline constexpr std::array<const char*, 4> PROFILE_DEFAULT_FIELDS = {".id", "name", "rate-limit",
                                                                      "keepalive-timeout"};

std::optional<std::string> profile_field_value(std::string_view field,
                                               const guest_grants::Profile& p);
Sentence profile_to_re(const guest_grants::Profile& p, const Proplist& proplist);

Reply profile_print(std::int64_t vlan, const Attrs& queries, const Proplist& proplist);
Reply profile_set(std::int64_t vlan, const Attrs& attrs);

}  // namespace taluvex::api
