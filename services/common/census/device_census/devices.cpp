// The device list: one record per MAC merged from reservations, leases, neighbour tables,
// vouchers and grants. Reservations win the type, the latest lease wins the address, and a
// device only seen on the wire takes the first address it was seen at.
#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_set>

#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census.hpp"
#include "common/census/device_census/internal.hpp"
#include "common/lan/address_reservations.hpp"

namespace taluvex::device_census {

namespace internal {

SortKey sort_key(const Device& d) {
  SortKey key{3, 0, 0};
  const std::string_view iface = d.segment_iface;
  constexpr std::string_view VLAN_PREFIX = "eth0.";
  if (!iface.empty() && !d.vlan) {
    key.rank_class = 0;  // placed in the primary LAN, whatever port serves it
  } else if (iface.starts_with(VLAN_PREFIX)) {
    const std::string_view rest = iface.substr(VLAN_PREFIX.size());
    // Reads up to the next dot, or to the end when there is none: both "12" and "12.5" give 12.
    const std::optional<std::int64_t> vlan = text::parse_int(rest.substr(0, rest.find('.')));
    key.rank_class = vlan ? 1 : 2;
    key.rank_number = vlan.value_or(0);
  }
  // An address that is empty or cannot be parsed counts as 0 and sorts first in its group.
  key.address = ipv4::parse_address(d.ip).value_or(0);
  return key;
}

}  // namespace internal

namespace {

using namespace internal;

// The records of one call by MAC, in the order they were first made.
class RecordTable {
 public:
  // Finds the MAC's record or makes an empty one of type "seen". The MAC is compared as given, so
  // callers must pass it in lower case or one device gets two records.
  Device& row(const std::string& mac) {
    const auto [it, added] = index_.try_emplace(mac, nullptr);
    if (added) {
      Device& d = records_.emplace_back();
      d.mac = mac;
      it->second = &d;
    }
    return *it->second;
  }
  std::deque<Device>& records() { return records_; }

 private:
  std::deque<Device> records_;  // a deque keeps references valid as it grows
  // Points into records_, so no record may be erased while this table is in use.
  std::unordered_map<std::string, Device*> index_;
};

// All three fields change together, so a device reserved on a VLAN but leased in the primary LAN
// loses its VLAN number too. An address in no segment leaves the earlier placement as it was.
void apply_segment(Device& d, std::string_view ip, const std::vector<Segment>& segments) {
  if (const Segment* segment = segment_for_ip(ip, segments)) {
    d.segment = segment->label;
    d.segment_iface = segment->iface;
    d.vlan = segment->vlan;
  }
}

// A failure here costs only the reservations; the devices still appear from the other sources, as
// "dynamic" or "seen".
std::vector<address_reservations::Reservation> read_reservations() {
  try {
    return address_reservations::list_all();
  } catch (const std::exception& e) {
    logger()->debug("reservation list for /network failed: {}", e.what());
    return {};
  }
}

}  // namespace

// The sources are applied in a fixed order: reservations, then leases, then neighbours. Each step
// depends on what the earlier ones left in the record, so they cannot be swapped freely.
std::vector<Device> list_devices() {
  const std::vector<Segment> segments = lan_segments();
  const std::vector<Lease> leases = parse_leases();
  const std::vector<address_reservations::Reservation> reservations = read_reservations();
  const auto vouchers = voucher_by_mac();
  const auto grants = active_grant_by_mac();
  const auto neighbours = neighbours_by_dev();

  // Points into the neighbours map, which must stay unchanged until the merge is done. The order
  // of the segments decides which address a MAC seen on several of them gets.
  std::vector<const NeighbourTable*> segment_neighbours;
  std::unordered_set<std::string> online;
  for (const Segment& segment : segments) {
    const auto it = neighbours.find(segment.iface);
    if (it == neighbours.end()) continue;
    segment_neighbours.push_back(&it->second);
    // Only a usable neighbour entry on a segment makes a device online; a lease alone does not.
    for (const auto& [address, n] : it->second.entries()) online.insert(n.mac);
  }

  RecordTable table;
  for (const address_reservations::Reservation& r : reservations) {
    const std::string mac = text::lower(clean(r.mac));
    if (mac.empty()) continue;
    Device& d = table.row(mac);
    d.type = "reserved";
    d.reservation_id = r.id;
    d.reserved_ip = clean(r.ip);
    d.label = text::strip(clean(r.label));
    apply_segment(d, d.reserved_ip, segments);
    // Stands in for a device without a lease; the lease loop below replaces it.
    if (d.ip.empty()) d.ip = d.reserved_ip;
  }
  for (const Lease& lease : leases) {
    Device& d = table.row(lease.mac);
    d.current_ip = lease.ip;
    // The first name found stays, while the address follows the last lease in the file.
    if (!lease.hostname.empty() && d.hostname.empty()) d.hostname = lease.hostname;
    if (d.type != "reserved") d.type = "dynamic";
    d.ip = lease.ip;
    apply_segment(d, lease.ip, segments);
  }
  for (const NeighbourTable* neighbours_of_segment : segment_neighbours) {
    for (const auto& [address, n] : neighbours_of_segment->entries()) {
      // Taken before the address test, so that a MAC known from no other source still gets a
      // record.
      Device& d = table.row(n.mac);
      if (!d.ip.empty()) continue;
      d.ip = address;
      apply_segment(d, address, segments);
    }
  }

  // Vouchers and grants are only looked up for records that exist by now; neither adds a device.
  for (Device& d : table.records()) {
    d.online = online.contains(d.mac);
    if (const auto v = vouchers.find(d.mac); v != vouchers.end()) {
      d.voucher_code = v->second.code;
      d.voucher_status = v->second.status;
    }
    if (const auto g = grants.find(d.mac); g != grants.end()) {
      d.grant_code = g->second.code;
      d.grant_minutes_remaining = g->second.minutes.remaining;
    }
    // The reservation's label goes first, and the host name fills in only when there is none.
    if (d.label.empty()) d.label = d.hostname;
    // Offered only for a leased address inside a segment; a device already reserved is excluded by
    // its type.
    d.can_pin = d.type == "dynamic" && !d.current_ip.empty() &&
                segment_for_ip(d.current_ip, segments) != nullptr;
    d.reserved_diff =
        d.type == "reserved" && !d.current_ip.empty() && d.current_ip != d.reserved_ip;
    d.status = d.online ? "online" : "offline";
  }

  // Keys computed once per record; equal keys keep the record table's order.
  std::vector<std::pair<SortKey, Device*>> keyed;
  keyed.reserve(table.records().size());
  for (Device& d : table.records()) keyed.emplace_back(sort_key(d), &d);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Device> devices;
  devices.reserve(keyed.size());
  // Empties the table's records, which is why the keys are taken and sorted first.
  for (const auto& [key, d] : keyed) devices.push_back(std::move(*d));
  return devices;
}

}  // namespace taluvex::device_census
