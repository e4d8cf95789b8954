// Each sub-vendo segment's tagged interface on the eth0 trunk, as a NetworkManager profile
// (taluvex-vlan-<v>: VLAN <v>, 10.0.<v>.1/24, never the default route, autoconnect), tied to
// the segment registry; and the network rebuild that follows every segment change. The
// WAN's profiles and the primary LAN are never touched here.
#pragma once

#include <cstdint>
#include <optional>

#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::remote_vendos {

// Creates the segment's profile, or resets its IPv4 layer when it exists, then brings it up
// (also when it is up already). The failing command's stderr, "timeout" or
// "nmcli not found" on failure.
nm::Result apply_vlan(std::int64_t vlan);

// Takes the interface down and deletes its profile; an absent profile is success.
nm::Result remove_vlan_profile(std::int64_t vlan);

// Checks the VLAN (SubVendoError "vlan_not_int", "vlan_out_of_range"), stores the row
// ("vlan_taken" when there is one; nothing runs then) and applies the profile. The row stays
// whatever the apply answers: it is the operator's intent, and reconcile retries it.
nm::Result create_sub(const RawValue& vlan);

// Checks the VLAN, removes the profile, then deletes the row in any case, so the live
// interface is gone even when the row cannot be. Answers the profile removal.
nm::Result delete_sub(const RawValue& vlan);

// Brings up the profile of every stored segment, one after another; a failing segment is
// logged as a warning and the others go on. reported_down: a segment whose interface the
// caller has just told is not up; that it still fails is no news, logged as info. Never throws.
void reconcile(std::optional<std::int64_t> reported_down = std::nullopt);

// reconcile, then the dnsmasq file, then the firewall ruleset (both always tried). The
// dnsmasq failure is reported first ("dnsmasq: ..."), then the ruleset's ("nft: ..."). The
// ruleset load empties the firewall's runtime state: the caller restarts the captive portal.
nm::Result rebuild_all(std::optional<std::int64_t> reported_down = std::nullopt);

}  // namespace taluvex::remote_vendos
