// The rows of the live traffic table: every shaped client with its current rates from the
// byte counters of its classes, every voucher or grant whose device left the LAN, and below
// them every other device the census knows ("not metered"). A client is found by its class
// minor, (segment index << 8) | last octet of its address, which is turned back into the
// address and joined with the metadata snapshot (traffic_meta.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/dashboard/byte_rates.hpp"
#include "admin/dashboard/traffic_meta.hpp"
#include "common/base/json.hpp"
#include "common/firewall/tc.hpp"

namespace taluvex::admin::client_throughput {

// The client's address for a minor; none for a minor whose low byte is 0. The primary LAN
// (segment index 0) takes primary_prefix ("10.0.10."), a segment 10.0.<index + 10>.
std::optional<std::string> class_minor_to_lan_ip(std::int64_t minor,
                                                 const std::string& primary_prefix);
// The box's LAN address up to its last dot; "10.0.10." when it cannot be read.
std::string primary_lan_prefix();

struct ClientRecord {
  enum class Kind { measured, mac_only, unbound };
  Kind kind = Kind::measured;
  std::string ip;
  std::string mac;
  std::string code;
  std::string status;  // "no-voucher" for an unbound device
  std::optional<std::int64_t> vlan;
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
  std::int64_t down_bytes = 0;
  std::int64_t up_bytes = 0;
  bool counted = true;  // false: the counters could not be read, rates and bytes are unknown
  traffic_meta::Sharing sharing;  // measured clients
  // Unbound devices.
  std::string hostname;
  std::string segment;
  std::string segment_iface;
  bool online = false;
  std::string role;
  bool operator==(const ClientRecord&) const = default;
};
// The keys of its kind, in their order; unknown rates and bytes are null.
nlohmann::ordered_json to_json(const ClientRecord& r);

// Measured clients and MAC-only entries before unbound devices, active before the rest, then
// fastest download, fastest upload, then address (or MAC) as text; stable.
void sort_records(std::vector<ClientRecord>& records);

// Each address's previous counters: the state one call leaves for the next.
using Samples = std::map<std::string, ByteReading>;

// The rows from the counters read at now_ns (upload on the WAN tree, download on every LAN-side
// tree) and the snapshot. Stores the new readings in samples and drops those of addresses that
// have no class any more.
std::vector<ClientRecord> build_rows(const tc::ClassBytes& down, const tc::ClassBytes& up,
                                     std::int64_t now_ns, const traffic_meta::Snapshot& meta,
                                     const std::string& primary_prefix, Samples& samples);

// The rows when the counters could not be read: each address the snapshot holds a voucher or
// grant for, with it and with its rates and bytes unknown (samples kept for the next reading),
// then the MAC-only entries and the other devices as build_rows has them.
std::vector<ClientRecord> uncounted_rows(const traffic_meta::Snapshot& meta);

struct Counters {
  tc::ClassBytes down;  // every LAN-side tree: the primary LAN's and each segment's
  tc::ClassBytes up;    // the WAN tree
  bool read = true;     // false when either tc reading failed
};
// Two tc processes, whatever the number of segments.
Counters read_counters(const std::vector<traffic_meta::SegmentBoard>& segments);

nlohmann::ordered_json to_json(const std::vector<ClientRecord>& rows);

// The rows of one reading, and the answer of /api/traffic for them, written once for every
// poll the reading answers.
struct Table {
  std::vector<ClientRecord> rows;
  std::string body;  // {"clients": rows} as compact JSON text
};
Table table_of(std::vector<ClientRecord> rows);

// Polls are answered from rows up to this old while the next are computed.
inline constexpr std::int64_t ROWS_SERVED_FOR_NS = 5'000'000'000;

// The table: two tc processes (the WAN tree; every download tree in one batch) a reading.
// Rows computed less than half a second ago are answered again, without running tc; older ones
// still answer while the next are computed on a thread of their own (up to ROWS_SERVED_FOR_NS
// old; only the first rows, or rows older than that, are waited for).
std::shared_ptr<const Table> get_client_throughput();

}  // namespace taluvex::admin::client_throughput
