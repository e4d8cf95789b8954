// The LAN blocks of the network and system pages: the primary LAN with any pending change,
// the customers' DNS upstream, the DHCP pool with its leases, and the LAN-port picker. Each
// builder only reads and answers a fresh record for the template.
//
// The LAN reads come first, as reads that report failure: the routes that change the LAN act
// only on what they could read, and a block whose read failed is shown as unreadable ("—"),
// never as the fallback a plain read would give.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/ipv4.hpp"
#include "common/base/json.hpp"
#include "common/census/device_census.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/lan_guard.hpp"

namespace taluvex::admin::lan {

// What the page shows for a value that could not be read.
inline constexpr const char* UNREADABLE = "\u2014";
inline constexpr const char* LEASE_FILE = dnsmasq_render::LEASE_FILE;

// --- reads that report failure (none, with a log line, when the database did not answer) ---

// The primary LAN from lan_subnet (the default while none is stored).
std::optional<ipv4::Network> read_network();
// The configured LAN port from lan_iface, trimmed, "eth1" when blank.
std::optional<std::string> read_port();
// The pending LAN change; false when it could not be read.
bool read_pending(std::optional<lan_guard::PendingLanChange>& pending);

// The admin's TCP port: TALUVEX_ADMIN_PORT, 8080 when unset (admin_port::from_environment).
int bind_port();
// "http://<ip>:<BIND_PORT>/<page>".
std::string admin_url(const std::string& ip, const char* page);
// The IPv4 addresses (without their lengths) the kernel has on the interface now; none when
// they cannot be read.
std::optional<std::vector<std::string>> live_addresses_on(const std::string& iface);
// The same on the LAN port; none when the port or the addresses cannot be read.
std::optional<std::vector<std::string>> live_addresses();
// The box's address in a network: its network address plus one.
std::string box_address(const ipv4::Network& network);
// The confirm window in whole minutes, at least 1.
std::int64_t confirm_window_minutes();

// --- the blocks ---

struct PendingSummary {
  std::string old_value;
  std::string new_value;
  std::string new_sbc_ip;  // "" when new is no network (a port change)
  std::int64_t seconds_remaining = 0;
  bool expired = false;
  std::string new_admin_url;  // "" without new_sbc_ip
};

struct LanSubnetSummary {
  bool readable = true;
  std::string subnet;
  std::string sbc_ip;   // the stored subnet's box address: the intent
  std::string live_ip;  // the addresses the kernel has on the LAN port, "—" for none
  std::optional<bool> sbc_ip_live;  // none when the stored subnet or the kernel's addresses
                                    // cannot be read
  int admin_port = 0;
  std::string default_subnet;
  std::int64_t confirm_window_minutes = 0;
  std::optional<PendingSummary> pending;
};
LanSubnetSummary lan_subnet_summary();

// Preset name to the exact upstream text that selects it.
const std::vector<std::pair<std::string, std::string>>& DNS_PRESETS();

struct LanDnsSummary {
  bool readable = true;
  std::string value;
  std::string preset;
  std::vector<std::string> ips;
  bool is_custom = false;
};
LanDnsSummary lan_dns_summary();

struct LanDhcpSummary {
  bool readable = true;
  std::string start;
  std::string end;
  std::int64_t size = 0;
  std::int64_t used = 0;
  std::string lease_hours;
};
LanDhcpSummary lan_dhcp_summary();

// Lines of the lease file whose address lies in start..end, both included; 0 when the file
// cannot be read (not the count so far). The file is read once.
std::int64_t count_pool_leases(std::uint32_t start_int, std::uint32_t end_int,
                               const std::filesystem::path& lease_file = LEASE_FILE);

struct InterfacesSummary {
  bool readable = true;  // the configured port and the pending change
  std::vector<device_census::Port> list;
  std::vector<std::string> candidates;
  std::string intent;
  std::string effective;
  bool degraded = false;
  std::string mgmt_vlan_iface;
  std::optional<lan_guard::PendingLanChange> pending;  // a port change only
};
// The ports under root (the real machine by default, a fixture tree in tests).
InterfacesSummary interfaces_summary(const std::filesystem::path& root = "/");

nlohmann::json to_json(const LanSubnetSummary& s);
nlohmann::json to_json(const LanDnsSummary& s);
nlohmann::json to_json(const LanDhcpSummary& s);
nlohmann::json to_json(const InterfacesSummary& s);

}  // namespace taluvex::admin::lan
