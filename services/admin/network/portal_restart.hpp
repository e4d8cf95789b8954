// The captive portal restarted after a network rebuild: loading the ruleset empties the
// firewall's runtime state (authorized MACs, client marks), and the portal rebuilds it and
// re-shapes the active vouchers when it starts. Waited for, so that the customers' short
// re-authorization is over by the time the operator sees the answer.
#pragma once

#include <chrono>
#include <string>

namespace taluvex::admin {

inline constexpr std::chrono::seconds PORTAL_RESTART_TIMEOUT{20};

struct RestartResult {
  bool ok = false;
  std::string error;  // the unit manager's message (stderr, else stdout) or what went wrong
  bool operator==(const RestartResult&) const = default;
};

// `systemctl restart taluvex-portal`, 20 s at most. Never throws and logs nothing.
RestartResult restart_portal_after_rebuild();

}  // namespace taluvex::admin
