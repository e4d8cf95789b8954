// The read-only view of the network for the admin pages and the traffic sampler: the LAN
// segments the box serves, every device on them merged by MAC, the physical ports and their
// roles, the true WAN byte counters, the health of each sub-vendo board with the grants it
// issued, and the check of an address to reserve. Nothing here writes, caches or keeps state
// between calls, and nothing raises to its caller: a source that cannot be read contributes
// nothing and logs at most one line under "common.device_census".
//
// Host names, lease and neighbour fields and board answers come from customers' devices and
// the boards. They are returned as plain data with every byte that is not UTF-8 dropped, so
// writing a result as JSON never throws; no markup is built here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/access/guest_grants.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/json.hpp"

namespace taluvex::device_census {

inline constexpr const char* WAN_IFACE = "eth0";
inline constexpr int ESP_API_PORT = 80;
inline constexpr int ESP_STATUS_TIMEOUT_S = 2;

// --- segments ---

// One LAN segment the box serves customers on. Pool bounds are both present or both absent.
struct Segment {
  std::string iface;  // the primary LAN's effective interface, or eth0.<vlan>
  std::string label;  // "Server vendo", "Vendo 11"
  ipv4::Network network;
  std::string gateway;  // the box's own address there
  std::optional<std::uint32_t> pool_start;
  std::optional<std::uint32_t> pool_end;
  std::optional<std::int64_t> vlan;  // absent for the primary LAN

  bool operator==(const Segment&) const = default;
};

// The primary LAN first, then one segment per sub-vendo in registry order.
std::vector<Segment> lan_segments();
// The same from reads that report failure, for a check that decides a write: throws
// std::runtime_error (or the database's error) when a setting or the segments cannot be read.
std::vector<Segment> read_lan_segments();

// --- devices ---

struct Device {
  std::string mac;
  std::string ip;
  std::string hostname;
  std::string label;
  std::string segment;
  std::string segment_iface;
  std::optional<std::int64_t> vlan;
  std::string type = "seen";  // "reserved", "dynamic" or "seen"
  std::optional<std::int64_t> reservation_id;
  std::string reserved_ip;
  std::string current_ip;
  bool online = false;
  bool reserved_diff = false;
  bool can_pin = false;
  std::string voucher_code;
  std::string voucher_status;
  std::string grant_code;
  std::int64_t grant_minutes_remaining = 0;
  std::string status;  // "online" or "offline"

  bool operator==(const Device&) const = default;
};

// One record per MAC from the reservations, the lease file, the neighbour tables of every
// segment, the active and paused vouchers and the active grants; primary LAN first, then
// each segment by VLAN, then devices in no segment, by address within each.
std::vector<Device> list_devices();

// --- ports ---

struct Port {
  std::string name;
  std::string mac;
  std::string carrier;  // "up", "down", "unknown", or "missing" for an absent configured port
  std::int64_t speed_mbps = 0;
  std::string driver;
  bool is_usb = false;
  std::string ipv4;         // "10.0.10.1/24", the first IPv4 address
  std::string role;         // "wan", "lan", "lan-intent" or "unassigned"
  std::string role_detail;  // the operator's wording of the role
  std::vector<std::string> vlans;

  bool operator==(const Port&) const = default;
};

// Every IPv4 address of every interface as "a.b.c.d/len", by interface name, from one run of
// `ip -j -4 addr show`; none (logged) when it cannot be read.
std::optional<std::map<std::string, std::vector<std::string>>> ipv4_addresses();

// Every physical port under <root>/sys/class/net (the real machine by default, a fixture tree
// in tests), the WAN port first, then by name. The roles come from the LAN layout, which
// always looks at the real /sys.
std::vector<Port> list_interfaces(const std::filesystem::path& root = "/");

// --- byte counters ---

struct ByteCounters {
  std::int64_t rx = 0;
  std::int64_t tx = 0;

  bool operator==(const ByteCounters&) const = default;
};

// Running totals of one interface; (0, 0) when either cannot be read.
ByteCounters read_iface_byte_counters(std::string_view iface = WAN_IFACE,
                                      const std::filesystem::path& root = "/");
// The WAN port's totals less those of every eth0.<n> riding it (the trunk counts tagged
// frames too), each clamped at 0.
ByteCounters read_wan_byte_counters(const std::filesystem::path& root = "/");

// One interface's totals and the kernel's index of it: a link deleted and made again under
// the same name has another index and counters that started again at 0.
struct LinkCounters {
  std::int64_t ifindex = 0;  // 0 where it cannot be read
  ByteCounters bytes;

  bool operator==(const LinkCounters&) const = default;
};

// The WAN port's totals and those of each eth0.<n> riding it, by name, at one moment.
struct WanReading {
  ByteCounters trunk;
  std::map<std::string, LinkCounters> children;

  bool operator==(const WanReading&) const = default;
};

// A read that reports failure: none when the WAN port's counters, the interface listing or a
// child's counters cannot be read, for a caller that stores differences between readings and
// must not take a failed one for a counter at 0.
std::optional<WanReading> try_read_wan(const std::filesystem::path& root = "/");

// The internet traffic between two readings: the trunk's growth less what its children carried
// meanwhile. A child in both readings carried its growth; one made since (new, or deleted and
// made again) carried all it counts. A child gone since carried nothing that can be known, and
// its lifetime is never taken for traffic. A direction whose trunk counter went back gives 0.
ByteCounters wan_growth(const WanReading& before, const WanReading& after);

// --- sub-vendo fleet and grant pages ---

// Five fields of a board's status answer, each the JSON value the board sent.
struct BoardStatus {
  nlohmann::json vendoName = "";
  nlohmann::json firmware = "";
  std::optional<nlohmann::json> uptime;
  std::optional<nlohmann::json> currentCoins;
  std::optional<nlohmann::json> busy;

  bool operator==(const BoardStatus&) const = default;
};

struct FleetGrant {
  std::string code;
  std::string mac;
  std::string ip;
  std::int64_t minutes_used = 0;
  std::int64_t minutes_remaining = 0;  // 0 without an uptime limit

  bool operator==(const FleetGrant&) const = default;
};

struct FleetRecord {
  std::int64_t vlan = 0;
  std::string subnet;
  std::string gateway;
  std::string esp_ip;  // as the board reported it, trimmed
  std::optional<std::int64_t> esp_seen_at;
  bool reachable = false;
  std::optional<BoardStatus> esp;  // a non-empty object answered
  std::vector<FleetGrant> grants;

  bool operator==(const FleetRecord&) const = default;
};

// One record per sub-vendo in registry order. Boards are asked concurrently (at most
// FLEET_PARALLEL at once), each only when its recorded address is a host of its own segment;
// a board that does not answer costs its 2 s time-outs. Blocks: call it off any event loop.
inline constexpr std::size_t FLEET_PARALLEL = 16;
std::vector<FleetRecord> sub_vendo_fleet();

struct AnnotatedGrant {
  std::string code;
  std::string status;
  std::int64_t vlan = 0;
  std::string segment;  // "VLAN 12"
  std::string mac;
  std::string ip;
  std::int64_t minutes_used = 0;
  std::int64_t minutes_total = 0;                 // 0: no uptime limit
  std::optional<std::int64_t> minutes_remaining;  // the lesser of uptime and validity left
  std::optional<std::int64_t> validity_left;      // minutes until expires_at
  std::int64_t created_at = 0;
  std::string created;  // local "%Y-%m-%d %H:%M", an em dash for 0

  bool operator==(const AnnotatedGrant&) const = default;
};

struct GrantPage {
  std::vector<AnnotatedGrant> grants;  // newest first
  guest_grants::StatusCounts counts;   // per status for the search, whatever the filter
  std::int64_t total = 0;              // matching both the filter and the search
};

GrantPage esp_grants_page(const std::string& status = "all", const std::string& search = "",
                          std::int64_t offset = 0, std::int64_t limit = 50);

// --- reservation check ---

struct ReservationCheck {
  bool accepted = false;
  std::string key;  // "", "res_invalid_ip", "res_ip_is_sbc" or "res_ip_in_pool"

  bool operator==(const ReservationCheck&) const = default;
};

// Whether an address may be pinned: inside a segment, not the box's own address there, and
// (unless allow_in_pool) outside that segment's DHCP pool.
ReservationCheck validate_reservation_ip(std::optional<std::string_view> ip,
                                         bool allow_in_pool = false);
// The same against segments the caller read (read_lan_segments).
ReservationCheck validate_reservation_ip(std::optional<std::string_view> ip,
                                         const std::vector<Segment>& segments,
                                         bool allow_in_pool = false);

}  // namespace taluvex::device_census
