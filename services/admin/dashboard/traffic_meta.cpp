/*
 * Gathers the slow inputs of the traffic table into one snapshot shared by all callers.
 * traffic_meta passes the time to g_snapshot, which calls refresh when a new reading is due;
 * refresh starts from a copy of the previous snapshot and replaces it part by part, each step
 * guarded on its own. The voucher step joins two maps over the MAC: address to MAC from the
 * neighbour table, and MAC to holding from the database. The sharing verdict and the role guess
 * depend only on their arguments.
 */
#include "admin/dashboard/traffic_meta.hpp"

#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>

#include "admin/frame/admin.hpp"
#include "admin/frame/shared_reading.hpp"
#include "common/base/db.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::admin::traffic_meta {

namespace {

// 5.0 seconds become 5,000,000,000 nanoseconds, the unit of the now_ns that the snapshot's age is
// judged by.
constexpr std::int64_t TTL_NS = static_cast<std::int64_t>(TRAFFIC_META_TTL_S * 1'000'000'000);

// At namespace scope, so that it is made before the readings whose takes read it, and goes
// after them.
SharedReading<Snapshot> g_snapshot(TTL_NS, ServeKept{SNAPSHOT_SERVED_FOR_NS});

// The voucher or grant a MAC holds, before it is placed on an address.
struct Holding {
  std::string code;
  std::string status;
  // Filled for grants only; a voucher leaves it empty.
  std::optional<std::int64_t> vlan;
};

// The prefix test works on the text and needs no parsing. The final dot matters: without it, an
// address whose second number merely starts with 0 could not be told from one where it is 0. Text
// that does not parse as an IPv4 address, such as an IPv6 source, is not counted.
bool counted_source(const std::string& ip, const ipv4::Network& primary_lan) {
  if (ip.starts_with("10.0.")) return true;
  const std::optional<std::uint32_t> address = ipv4::parse_address(ip);
  return address && primary_lan.contains(*address);
}

// Runs one step of a refresh so that its exception ends that step alone. It relies on the step
// assigning to the snapshot last, after its reads have succeeded; the old value then survives a
// throw.
void guarded(const char* label, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logger()->debug("traffic meta: {} failed: {}", label, e.what());
  }
}

// Catches its own failures, so rows read before an error are still returned and the grant lookup
// that follows on the same connection still runs.
std::vector<VoucherRow> active_and_paused_vouchers(SQLite::Database& conn) {
  std::vector<VoucherRow> rows;
  try {
    SQLite::Statement q(conn,
                        "SELECT code, mac, status FROM vouchers WHERE status IN ('active', "
                        "'paused') AND mac IS NOT NULL AND mac != ''");
    while (q.executeStep()) {
      rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                      q.getColumn(2).getString()});
    }
  } catch (const std::exception& e) {
    logger()->debug("voucher lookup for /traffic failed: {}", e.what());
  }
  return rows;
}

// Collects the address, voucher and grant sources and tolerates the loss of each. If the neighbour
// read fails, the address map is empty and every holding is listed under its MAC instead.
VoucherMap ip_to_voucher_map(const std::vector<remote_vendos::Segment>& segments) {
  // The LAN interface goes first and the segments after it, an order that decides which entry wins
  // when two interfaces know the same address.
  std::vector<std::string> ifaces{lan_layout::effective_lan_iface()};
  for (const remote_vendos::Segment& row : segments) {
    ifaces.push_back(remote_vendos::vlan_iface(row.vlan));
  }
  IpToMac ip_to_mac;
  std::string failure;
  if (const auto table = nft::all_neighbours(failure)) {
    ip_to_mac = neighbour_macs(*table, ifaces);
  } else {
    logger()->debug("neighbour read for /traffic failed: {}", failure);
  }

  std::vector<VoucherRow> vouchers;
  std::vector<guest_grants::Grant> grants;
  std::optional<SQLite::Database> conn;
  try {
    conn.emplace(db::open_db(true));
  } catch (const std::exception& e) {
    // Without a connection both lookups are lost, so both are logged.
    logger()->debug("voucher lookup for /traffic failed: {}", e.what());
    logger()->debug("grant lookup for /traffic failed: {}", e.what());
  }
  if (conn) {
    vouchers = active_and_paused_vouchers(*conn);
    // Caught apart from the vouchers, which are already read and stay usable.
    try {
      grants = guest_grants::list_grants_with_status(*conn, {"active", "paused"});
    } catch (const std::exception& e) {
      logger()->debug("grant lookup for /traffic failed: {}", e.what());
    }
  }
  return build_voucher_map(ip_to_mac, vouchers, grants);
}

}  // namespace

IpToMac neighbour_macs(const std::vector<nft::DevNeighbour>& table,
                       const std::vector<std::string>& ifaces) {
  IpToMac out;
  // The interfaces form the outer loop so that precedence follows their order and not that of the
  // table.
  for (const std::string& iface : ifaces) {
    for (const nft::DevNeighbour& entry : table) {
      if (entry.dev != iface || !nft::is_present(entry.neighbour)) continue;
      const std::string ip(text::strip(entry.neighbour.ip));
      const std::string mac = mac::folded(entry.neighbour.mac);
      // An entry lacking either half could not be joined to a holding or shown under an address,
      // so it is dropped.
      if (!ip.empty() && !mac.empty()) out.set(ip, mac);
    }
  }
  return out;
}

VoucherMap build_voucher_map(const IpToMac& ip_to_mac, const std::vector<VoucherRow>& vouchers,
                             const std::vector<guest_grants::Grant>& grants) {
  // Vouchers go in with set, where a later row replaces an earlier one of the same MAC. Grants go
  // in with add, which leaves a taken MAC alone, so the vouchers must be entered first to win over
  // grants.
  OrderedMap<Holding> by_mac;
  for (const VoucherRow& v : vouchers) by_mac.set(text::lower(v.mac), {v.code, v.status, {}});
  for (const guest_grants::Grant& g : grants) {
    const std::string status = text::lower(g.status);
    if (status != "active" && status != "paused") continue;
    const std::string mac = text::lower(g.mac);
    if (mac.empty()) continue;
    by_mac.add(mac, {g.name, status, g.vlan});
  }

  VoucherMap out;
  std::set<std::string> placed;
  // A MAC with several addresses gets an entry under each, all with the same holding. A device
  // without a holding is listed too, with empty code and status.
  for (const auto& [ip, mac] : ip_to_mac.entries()) {
    const Holding* held = by_mac.find(mac);
    out.set(ip, held != nullptr ? VoucherEntry{ip, mac, held->code, held->status, held->vlan}
                                : VoucherEntry{ip, mac, "", "", {}});
    placed.insert(mac);
  }
  // Adds the holders no address was found for. If two MACs hold vouchers and only the first is a
  // neighbour, the first appears under its address and the second under "mac:" and its MAC.
  for (const auto& [mac, held] : by_mac.entries()) {
    if (!placed.insert(mac).second) continue;
    out.set("mac:" + mac, {"", mac, held.code, held.status, held.vlan});
  }
  return out;
}

std::map<std::string, std::int64_t> conntrack_flows_by_ip(const std::filesystem::path& path,
                                                          const ipv4::Network& primary_lan) {
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::map<std::string, std::int64_t> counts;
    for (std::string line; std::getline(in, line);) {
      // The first src= is the initiating direction's: one count per connection, for the
      // client that opened it.
      const std::size_t at = line.find("src=");
      if (at == std::string::npos) continue;
      // Skips the four characters of "src="; the address then runs to the next space, or to the
      // end of the line when there is none.
      const std::size_t from = at + 4;
      const std::size_t to = line.find(' ', from);
      const std::string ip = line.substr(from, to == std::string::npos ? std::string::npos : to - from);
      if (counted_source(ip, primary_lan)) ++counts[ip];
    }
    // getline ends the loop alike at the end of the file and on a read error. Testing bad() keeps
    // a partial count from passing as a real drop in connections.
    if (in.bad()) throw std::runtime_error("read error on " + path.string());
    return counts;
  } catch (const std::exception& e) {
    logger()->debug("conntrack per-IP read failed: {}", e.what());
    return {};
  }
}

Sharing sharing_status(const nft::TetherCounts* tether, std::int64_t flows) {
  Sharing s;
  s.flows = flows;
  s.own_packets = tether != nullptr ? tether->own_packets : 0;
  const std::int64_t hop = tether != nullptr ? tether->hop_packets : 0;
  // Without hop packets the verdict keeps its defaults, so even 900 flows do not set busy.
  if (hop <= 0) return s;
  // Own packets beside hop packets mean the client and at least one device behind it: 500 own and
  // 40 hop give "confirmed" with a minimum of 2, while 0 own and 40 hop give "suspected" with 1.
  const bool confirmed = s.own_packets > 0;
  s.state = confirmed ? "confirmed" : "suspected";
  s.hop_packets = hop;
  s.devices_min = confirmed ? 2 : 1;
  s.busy = flows >= FLOWS_BUSY_HINT;
  return s;
}

nlohmann::ordered_json to_json(const Sharing& s) {
  nlohmann::ordered_json out;
  out["state"] = s.state;
  out["own_packets"] = s.own_packets;
  out["hop_packets"] = s.hop_packets;
  out["flows"] = s.flows;
  out["devices_min"] = s.devices_min;
  out["busy"] = s.busy;
  return out;
}

std::string device_role_guess(const device_census::Device& d,
                              const std::vector<SegmentBoard>& boards) {
  const std::string ip(text::strip(d.ip));
  // The board test comes before the reserved test, so a board that also has a reservation is
  // "esp". VLAN and address must both match, and a segment with no recorded address matches
  // nothing.
  if (!ip.empty() && d.vlan) {
    for (const SegmentBoard& board : boards) {
      if (board.vlan == *d.vlan && !board.esp_ip.empty() && board.esp_ip == ip) return "esp";
    }
  }
  if (d.type == "reserved") return "infra";
  return "unknown";
}

Snapshot refresh(const Snapshot* previous, const std::filesystem::path& conntrack) {
  // Copying the previous snapshot first is what lets a failed step keep its old value; previous
  // itself is not changed, as readers may still hold it.
  Snapshot s = previous != nullptr ? *previous : Snapshot{};
  guarded("device enumeration", [&] { s.devices = device_census::list_devices(); });
  guarded("voucher map", [&] {
    const std::vector<remote_vendos::Segment> segments = remote_vendos::list_all();
    std::vector<SegmentBoard> boards;
    boards.reserve(segments.size());
    for (const remote_vendos::Segment& row : segments) {
      boards.push_back({row.vlan, row.esp_ip.value_or("")});
    }
    // Both assignments come after everything in this step that reads the segments, so a failure
    // there leaves the voucher map and the segments as the matching pair they were.
    s.voucher_map = ip_to_voucher_map(segments);
    s.segments = std::move(boards);
  });
  guarded("tether counters", [&] { s.tether = nft::read_tether_counters(); });
  guarded("conntrack flows",
          [&] { s.flows = conntrack_flows_by_ip(conntrack, lan_layout::network()); });
  return s;
}

// The result is shared and const: a caller that holds on to it goes on reading the same data after
// a newer snapshot has taken its place.
std::shared_ptr<const Snapshot> traffic_meta(std::int64_t now_ns) {
  return g_snapshot.get(now_ns, [](const Snapshot* previous) { return refresh(previous); });
}

}  // namespace taluvex::admin::traffic_meta
