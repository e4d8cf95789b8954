// After every interface event: make the box sell again wherever its primary LAN is served
// now. nm::ensure_primary_lan keeps the LAN's address alive, but dnsmasq and the ruleset's
// redirect and authorized-MAC rules stay bound to the interface they were rendered for; this
// re-renders both onto the interface the LAN is served on and restarts the portal and the
// admin. It compares against what is deployed (the dnsmasq file's first interface= line, the
// live ruleset's WAN-admin rule), not against remembered state, so a burst of events
// collapses to one regeneration. Run by the taluvex-lan-repair tool, never inside the
// NetworkManager dispatcher itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/netconf/nm.hpp"

namespace taluvex::lan_repair {

// Held for a whole run: overlapping runs would each read the old dnsmasq file, and each
// would flush the ruleset and restart the portal (deauthorizing every paying customer).
inline constexpr const char* LOCK_PATH = "/run/taluvex/lan-repair.lock";
inline constexpr std::chrono::seconds RESTART_TIMEOUT{60};

struct Drift {
  bool drifted = false;
  std::string reason;  // "" when not drifted
  bool operator==(const Drift&) const = default;
};

struct Result {
  std::optional<nm::LanState> lan;   // none only when the fallback check itself failed
  bool changed = false;              // whether the files were re-rendered and services restarted
  std::optional<std::string> error;  // why the fallback check failed
  bool operator==(const Result&) const = default;
};

// The value of the managed dnsmasq file's first interface= line (white space stripped), none
// when there is none, it is empty, or the file cannot be read.
std::optional<std::string> deployed_primary_iface();

// Whether the live ruleset's WAN-admin rule lags the gate: wanted but missing, or admitting
// another subnet than the gate's. A rule the closed gate no longer wants is not drift: the
// gate closes on every WAN blip (a DHCP renewal), and a re-render then would deauthorize
// every customer. An unreadable ruleset is no drift either.
Drift wan_admin_drift();

// One repair run: the fallback check, then, when the LAN moved, the WAN-admin rule drifted or
// force is set, the ruleset and dnsmasq re-rendered and loaded and the portal and the admin
// restarted, in that order. Every failure is logged and contained; never throws.
Result reconcile(bool force = false);

}  // namespace taluvex::lan_repair
