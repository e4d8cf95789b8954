// What the live traffic table needs besides the shaper's counters, and what changes slowly
// and costs much to gather: the device inventory, which voucher or grant each client holds,
// the connection-sharing counters and the open connections per client. It is kept as one
// snapshot, refreshed at most every TRAFFIC_META_TTL_S, started by the first poll that finds
// it older, so that a page polling every second pays only for the counters. Also the two per-client
// classifiers the table applies: the sharing verdict and the role guess of a device without a
// voucher. Nothing here writes or throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/access/guest_grants.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/json.hpp"
#include "common/census/device_census.hpp"
#include "common/firewall/nft.hpp"

namespace taluvex::admin::traffic_meta {

inline constexpr double TRAFFIC_META_TTL_S = 5.0;
// Polls are answered from a snapshot up to this old while the next is gathered.
inline constexpr std::int64_t SNAPSHOT_SERVED_FOR_NS = 20'000'000'000;
inline constexpr std::int64_t FLOWS_BUSY_HINT = 200;
inline constexpr const char* CONNTRACK_PROC = "/proc/net/nf_conntrack";

// A map that keeps the order in which keys first came; a new value for a key keeps its place.
template <typename V>
class OrderedMap {
 public:
  void set(const std::string& key, V value) {
    const auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(key, std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }
  // Adds the key only when it is new; true when it did.
  bool add(const std::string& key, V value) {
    if (index_.contains(key)) return false;
    set(key, std::move(value));
    return true;
  }
  const V* find(const std::string& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const std::vector<std::pair<std::string, V>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, V>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Which voucher or grant a client holds. Empty code and status when it holds neither; a vlan
// only for a grant.
struct VoucherEntry {
  std::string ip;  // empty for an entry keyed by MAC
  std::string mac;
  std::string code;  // the voucher code, or the grant's name
  std::string status;  // "active", "paused" or empty
  std::optional<std::int64_t> vlan;
  bool operator==(const VoucherEntry&) const = default;
};
// Keyed by the address of every device present in a neighbour table, and by "mac:" and the
// lower-case MAC for a voucher or grant whose device is in none.
using VoucherMap = OrderedMap<VoucherEntry>;
using IpToMac = OrderedMap<std::string>;

struct VoucherRow {
  std::string code;
  std::string mac;
  std::string status;
};

// The present neighbours (address to lower-case MAC) of the interfaces in their order, from one
// read of the whole table: a later interface's entry for an address replaces an earlier one.
IpToMac neighbour_macs(const std::vector<nft::DevNeighbour>& table,
                       const std::vector<std::string>& ifaces);

// The map from its sources: active and paused vouchers (the last row of a MAC wins) and the
// grants (newest first; a voucher, or a newer grant, of the same MAC wins; other statuses
// and grants without a MAC are passed over).
VoucherMap build_voucher_map(const IpToMac& ip_to_mac, const std::vector<VoucherRow>& vouchers,
                             const std::vector<guest_grants::Grant>& grants);

// Tracked connections by the source of their initiating direction, for sources that begin with
// "10.0." (the default LAN and every segment) or lie in the primary LAN. The file is read line
// by line; a read failure gives an empty map (debug line).
std::map<std::string, std::int64_t> conntrack_flows_by_ip(const std::filesystem::path& path,
                                                          const ipv4::Network& primary_lan);

struct Sharing {
  std::string state = "clean";  // "clean", "suspected" or "confirmed"
  std::int64_t own_packets = 0;
  std::int64_t hop_packets = 0;
  std::int64_t flows = 0;
  std::int64_t devices_min = 1;
  bool busy = false;  // judged only with one-hop evidence
  bool operator==(const Sharing&) const = default;
};
// tether: the client's counters, null when it has none.
Sharing sharing_status(const nft::TetherCounts* tether, std::int64_t flows);
nlohmann::ordered_json to_json(const Sharing& s);

struct SegmentBoard {
  std::int64_t vlan = 0;
  std::string esp_ip;  // the recorded coin-board address, empty when none
};

// "esp" for a segment device at its segment's recorded board address, "infra" for a reserved
// device, else "unknown".
std::string device_role_guess(const device_census::Device& d,
                              const std::vector<SegmentBoard>& boards);

struct Snapshot {
  std::vector<device_census::Device> devices;
  VoucherMap voucher_map;
  std::map<std::string, nft::TetherCounts> tether;
  std::map<std::string, std::int64_t> flows;
  std::vector<SegmentBoard> segments;  // by VLAN, with their board addresses
};

// Gathers every source anew; a source that fails keeps its value of previous (or its empty
// value) with a debug line. One neighbour read, two set listings, and three statements of its
// own (segments; vouchers and grants on one read-only connection) besides the census's.
Snapshot refresh(const Snapshot* previous, const std::filesystem::path& conntrack = CONNTRACK_PROC);

// The process's snapshot. One that is TRAFFIC_META_TTL_S old or older at now (monotonic
// nanoseconds) is still answered while a new one is gathered on a thread of its own; only the
// first snapshot, or one SNAPSHOT_SERVED_FOR_NS old, is waited for (and shared).
std::shared_ptr<const Snapshot> traffic_meta(std::int64_t now_ns);

}  // namespace taluvex::admin::traffic_meta
