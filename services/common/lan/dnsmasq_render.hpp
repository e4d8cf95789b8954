// The managed dnsmasq drop-in that gives DHCP and DNS to the primary LAN and to every
// sub-vendo segment: what it says. read_inputs gathers what the file depends on (settings,
// LAN layout, reservations, segments) and reports a read that fails; render turns the inputs
// into the file text and reads nothing. Putting the text on disk and making it live is
// dnsmasq_apply's; nobody edits the file by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/ipv4.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::dnsmasq_render {

inline constexpr const char* MANAGED_PATH = "/etc/dnsmasq.d/taluvex.conf";
inline constexpr const char* LEASE_FILE = "/var/lib/misc/dnsmasq.leases";
// Lease time when the lease-hours setting is missing or unusable.
inline constexpr const char* LAN_DHCP_LEASE = "12h";

// Everything the file depends on. The settings are as the store answers them (stored and
// validated, or the default); render applies its own fallbacks to what is unusable.
struct Inputs {
  std::int64_t rendered_at = 0;  // unix seconds, shown as local time in the header
  std::string lan_iface;         // the effective primary-LAN interface
  ipv4::Network lan;             // the primary LAN
  std::string dns_upstream;      // lan_dns_upstream
  std::string pool_start;        // lan_dhcp_pool_start
  std::string pool_end;          // lan_dhcp_pool_end
  std::int64_t lease_hours = 0;  // lan_dhcp_lease_hours
  bool walled_garden_enabled = false;
  std::string walled_garden_domains;
  std::vector<address_reservations::Reservation> reservations;  // in list order
  std::vector<remote_vendos::Segment> segments;                 // ascending VLAN
};

// The inputs as they stand now. Throws std::runtime_error naming what could not be read (a
// setting, the reservations, the segments): a file written from a database that did not
// answer would drop every reservation and segment and move the LAN to the defaults.
Inputs read_inputs();

// The complete file text. Reads nothing; a reservation that is not in canonical form is left
// out, and a segment that cannot be addressed leaves the segment group out, each with a
// warning.
std::string render(const Inputs& inputs);

}  // namespace taluvex::dnsmasq_render
