// Whether the box's own nftables table is in the kernel: without it nothing holds an unpaid
// device back, and the portal's authorizations go nowhere. Asked over nfnetlink, a socket and
// two system calls, so that a health answer or a dashboard poll can ask it every time.
#pragma once

#include <optional>

namespace taluvex::ruleset_state {

// true when the table "inet taluvex" is loaded, false when the kernel has no such table; none
// when the kernel cannot be asked at all. Never throws.
std::optional<bool> table_loaded();

}  // namespace taluvex::ruleset_state
