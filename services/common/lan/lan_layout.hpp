// Where the primary (customer) LAN lives: its /24, the box's own address in it, and the
// interface it is served on. Every consumer asks here, so an operator's subnet or port change
// reaches all of them through the two settings lan_subnet and lan_iface. The plain reads
// always answer something usable: the primary LAN is never unknown to a page or a log line.
// Nothing is cached; the only contact with the host is a look under /sys/class/net.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base/ipv4.hpp"

namespace taluvex::lan_layout {

inline constexpr const char* FALLBACK_SUBNET = "10.0.10.0/24";
inline constexpr const char* FALLBACK_SBC_IP = "10.0.10.1";
inline constexpr const char* FALLBACK_LAN_IFACE = "eth1";
// The onboard port: untagged WAN and 802.1Q trunk. It cannot be unplugged, so the primary
// LAN falls back onto its management VLAN when the configured interface is missing.
inline constexpr const char* TRUNK_IFACE = "eth0";
inline constexpr int MGMT_VLAN_ID = 10;

// The primary LAN from lan_subnet, FALLBACK_SUBNET when it is empty or unusable.
ipv4::Network network();
std::string subnet_str();  // "10.0.10.0/24"
std::string sbc_ip();      // network address + 1
std::string sbc_ip_in(const ipv4::Network& lan);  // the same for a LAN in hand
// The configured LAN interface (the intent), FALLBACK_LAN_IFACE when unset.
std::string lan_iface();
// The interface that serves a configured one: the configured name (trimmed,
// FALLBACK_LAN_IFACE when blank) when that interface exists, else fallback_lan_iface().
std::string effective_iface_for(std::string_view configured);
// True when /sys/class/net/<name> exists; a blank name, a name with "/" or an unreadable
// /sys reads as absent, which engages the fallback rather than binding a missing interface.
bool iface_exists(std::string_view name);
std::string fallback_lan_iface();  // "eth0.10"
// The intent when present, else the fallback, whether or not the fallback exists yet:
// dnsmasq and the firewall accept a name before its interface is created.
std::string effective_lan_iface();

struct LanState {
  std::string intent;
  std::string effective;
  bool degraded = false;
  // "" when healthy, "iface_missing", or "configured_iface_missing" when the intent is the
  // fallback interface itself, so that nothing is left to fall back on.
  std::string reason;
};
LanState lan_state();

// The same answers from reads that report failure, for code that writes a file or opens a
// port from them: none when the setting cannot be read (an unset or unusable value still
// gives the fallback, as above).
std::optional<ipv4::Network> read_network();
std::optional<std::string> read_lan_iface();
std::optional<LanState> read_lan_state();

// True when the address (trimmed, strict dotted quad) lies in the primary LAN, network and
// broadcast addresses included. Anything malformed is false.
bool host_in_subnet(std::string_view ip);

// The address moved into the target network, last octet kept ("10.0.10.137" into
// "192.168.50.0/24" gives "192.168.50.137"). The target is read non-strictly. Throws
// std::invalid_argument for a malformed address or network, or a sum past 255.255.255.255.
std::string translate_host(std::string_view ip, std::string_view target_subnet);

// The parser behind network(): trimmed, non-strict (host bits cleared, a bare address is a
// /32); empty gives FALLBACK_SUBNET silently, unparsable gives it with a warning.
ipv4::Network network_or_fallback(std::string_view raw);

// What retarget_db throws when it cannot read what it would move; what() names the read.
class RetargetReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RetargetSummary {
  std::string target;  // normalised CIDR text
  std::string sbc_ip;
  std::optional<std::string> pool_start;  // absent when not translated and written
  std::optional<std::string> pool_end;
  std::int64_t reservations_moved = 0;
  std::int64_t reservations_failed = 0;
};

// Moves the stored LAN-side addresses into the target /24 keeping last octets: the DHCP pool
// bounds, and the reservations that lie in `from` (the primary LAN's network they are to leave;
// a sub-vendo segment's reservation is not the LAN's and stays where it is). lan_subnet is
// written last, so an interrupted run never claims the new subnet while addresses still lie in
// the old one; running it again finishes it, and running it from the target back to `from`
// undoes it. Nothing moves when either network is refused (std::invalid_argument when it is
// not a network, settings_store::ValidationError when lan_subnet would refuse the target) or
// when what is to move cannot be read: the reservations ("retarget_db: reservation list
// failed: ..." logged) or the pool bounds, both RetargetReadError. One item that cannot move is
// logged and counted; a failed final write of lan_subnet is logged and rethrown. The database
// only: re-rendering dnsmasq and the ruleset and applying the address are the caller's.
RetargetSummary retarget_db(std::string_view from_subnet, std::string_view target_subnet);

}  // namespace taluvex::lan_layout
