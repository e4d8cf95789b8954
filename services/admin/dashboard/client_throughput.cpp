/*
 * Builds the live traffic table by joining the byte counters of the traffic classes with a
 * snapshot of vouchers and devices. get_client_throughput takes the snapshot, reads the counters,
 * and hands both to build_rows, or the snapshot alone to uncounted_rows when a reading failed;
 * table_of then writes the JSON. Rates need the previous reading of each address, so one set of
 * samples lives across calls under its own lock.
 */
#include "admin/dashboard/client_throughput.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "admin/frame/admin.hpp"
#include "admin/frame/shared_reading.hpp"
#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::admin::client_throughput {

namespace {

constexpr std::int64_t ROWS_MAX_AGE_NS = NS_PER_SECOND / 2;

std::string text_or(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

// Without a voucher entry for the address, mac, code and status stay empty and vlan unset, but the
// row is still made. Sharing is judged either way, with a null tether or 0 flows where the
// snapshot has none.
ClientRecord measured(const std::string& ip, const tc::ClassBytes::mapped_type down_total,
                      const tc::ClassBytes::mapped_type up_total, const Rates& rates,
                      const traffic_meta::Snapshot& meta) {
  ClientRecord r;
  r.ip = ip;
  if (const traffic_meta::VoucherEntry* v = meta.voucher_map.find(ip)) {
    r.mac = v->mac;
    r.code = v->code;
    r.status = v->status;
    r.vlan = v->vlan;
  }
  r.down_kbps = rates.down_kbps;
  r.up_kbps = rates.up_kbps;
  r.down_bytes = down_total;
  r.up_bytes = up_total;
  const auto tether = meta.tether.find(ip);
  const auto flows = meta.flows.find(ip);
  r.sharing = traffic_meta::sharing_status(tether != meta.tether.end() ? &tether->second : nullptr,
                                           flows != meta.flows.end() ? flows->second : 0);
  return r;
}

// The MAC is lower-cased, and the census label stands in for an empty host name.
ClientRecord unbound(const device_census::Device& d, const traffic_meta::Snapshot& meta) {
  ClientRecord r;
  r.kind = ClientRecord::Kind::unbound;
  r.ip = d.ip;
  r.mac = text::lower(d.mac);
  r.status = "no-voucher";
  r.vlan = d.vlan;
  r.hostname = text_or(d.hostname, d.label);
  r.segment = d.segment;
  r.segment_iface = d.segment_iface;
  r.online = d.status == "online";
  r.role = traffic_meta::device_role_guess(d, meta.segments);
  return r;
}

}  // namespace

std::optional<std::string> class_minor_to_lan_ip(std::int64_t minor,
                                                 const std::string& primary_prefix) {
  const std::int64_t index = minor >> 8;
  const std::int64_t octet = minor & 0xff;
  if (octet == 0) return std::nullopt;
  const std::string prefix =
      index == 0 ? primary_prefix
                 : "10.0." + std::to_string(index + remote_vendos::VLAN_BASE) + ".";
  return prefix + std::to_string(octet);
}

std::string primary_lan_prefix() {
  try {
    const std::string box = lan_layout::sbc_ip();
    const std::size_t dot = box.rfind('.');
    if (dot != std::string::npos) return box.substr(0, dot + 1);
  } catch (const std::exception&) {
    // The default LAN's prefix below.
  }
  return "10.0.10.";
}

nlohmann::ordered_json to_json(const ClientRecord& r) {
  nlohmann::ordered_json out;
  out["ip"] = r.ip;
  out["mac"] = r.mac;
  out["code"] = r.code;
  out["status"] = r.status;
  out["vlan"] = r.vlan ? nlohmann::ordered_json(*r.vlan) : nullptr;
  // Tells an unknown figure from a true zero: null when the counters were not read, the number
  // otherwise.
  const auto figure = [&r](std::int64_t value) {
    return r.counted ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
  };
  out["down_kbps"] = figure(r.down_kbps);
  out["up_kbps"] = figure(r.up_kbps);
  out["down_bytes"] = figure(r.down_bytes);
  out["up_bytes"] = figure(r.up_bytes);
  if (r.kind == ClientRecord::Kind::measured) out["sharing"] = traffic_meta::to_json(r.sharing);
  if (r.kind == ClientRecord::Kind::unbound) {
    out["unbound"] = true;
    out["hostname"] = r.hostname;
    out["segment"] = r.segment;
    out["segment_iface"] = r.segment_iface;
    out["online"] = r.online;
    out["role"] = r.role;
  }
  return out;
}

nlohmann::ordered_json to_json(const std::vector<ClientRecord>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ClientRecord& r : rows) out.push_back(to_json(r));
  return out;
}

void sort_records(std::vector<ClientRecord>& records) {
  const auto key = [](const ClientRecord& r) {
    return std::make_tuple(r.kind == ClientRecord::Kind::unbound ? 1 : 0,
                           r.status == "active" ? 0 : 1, -r.down_kbps, -r.up_kbps,
                           std::string_view(r.ip.empty() ? r.mac : r.ip));
  };
  std::stable_sort(records.begin(), records.end(),
                   [&](const ClientRecord& a, const ClientRecord& b) { return key(a) < key(b); });
}

namespace {

// After the address rows: every voucher or grant whose device left (by MAC), then every
// other device of the census; all sorted.
void add_other_rows(std::vector<ClientRecord>& rows, const traffic_meta::Snapshot& meta) {
  std::set<std::string> seen_ips;
  std::set<std::string> seen_macs;
  for (const ClientRecord& r : rows) {
    if (!r.ip.empty()) seen_ips.insert(r.ip);
    if (!r.mac.empty()) seen_macs.insert(text::lower(r.mac));
  }
  for (const auto& [key, entry] : meta.voucher_map.entries()) {
    if (!key.starts_with("mac:")) continue;
    // Marked as seen before the census is walked, or the same device would be listed again as
    // unbound.
    seen_macs.insert(text::lower(entry.mac));
    ClientRecord r;
    r.kind = ClientRecord::Kind::mac_only;
    r.mac = entry.mac;
    r.code = entry.code;
    r.status = entry.status;
    r.vlan = entry.vlan;
    rows.push_back(std::move(r));
  }
  for (const device_census::Device& d : meta.devices) {
    const std::string mac = text::lower(d.mac);
    // A match on either the address or the MAC is enough to skip a device. One with neither has
    // nothing to identify it by and is left out as well.
    if ((!d.ip.empty() && seen_ips.contains(d.ip)) || (!mac.empty() && seen_macs.contains(mac)) ||
        (d.ip.empty() && mac.empty())) {
      continue;
    }
    rows.push_back(unbound(d, meta));
  }
  sort_records(rows);
}

}  // namespace

std::vector<ClientRecord> build_rows(const tc::ClassBytes& down, const tc::ClassBytes& up,
                                     std::int64_t now_ns, const traffic_meta::Snapshot& meta,
                                     const std::string& primary_prefix, Samples& samples) {
  // The union of both trees: a client with a class in only one direction still gets a row, with 0
  // bytes in the other.
  std::set<std::int64_t> minors;
  for (const auto& [minor, bytes] : down) minors.insert(minor);
  for (const auto& [minor, bytes] : up) minors.insert(minor);
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> ip_to_bytes;
  for (const std::int64_t minor : minors) {
    const std::optional<std::string> ip = class_minor_to_lan_ip(minor, primary_prefix);
    if (!ip) continue;
    const auto d = down.find(minor);
    const auto u = up.find(minor);
    ip_to_bytes[*ip] = {d != down.end() ? d->second : 0, u != up.end() ? u->second : 0};
  }

  std::vector<ClientRecord> rows;
  for (const auto& [ip, totals] : ip_to_bytes) {
    const ByteReading reading{totals.first, totals.second, now_ns};
    const auto kept = samples.find(ip);
    // The rate has to be worked out before the new reading replaces the old one in samples. An
    // address seen for the first time gets 0; 1250000 more bytes after 2 seconds give 5000 kbps.
    const Rates rates = rates_between(
        kept != samples.end() ? std::optional<ByteReading>(kept->second) : std::nullopt, reading);
    samples[ip] = reading;
    rows.push_back(measured(ip, totals.first, totals.second, rates, meta));
  }
  // An address whose class comes back later starts without a previous reading, and the map does
  // not grow with clients long gone.
  std::erase_if(samples, [&](const auto& entry) { return !ip_to_bytes.contains(entry.first); });
  add_other_rows(rows, meta);
  return rows;
}

std::vector<ClientRecord> uncounted_rows(const traffic_meta::Snapshot& meta) {
  std::vector<ClientRecord> rows;
  for (const auto& [key, entry] : meta.voucher_map.entries()) {
    // The "mac:" entries are left to add_other_rows, which would otherwise list them twice. An
    // address entry without a code gets no row here, though the census may still bring in its
    // device.
    if (key.starts_with("mac:") || entry.code.empty()) continue;
    ClientRecord r = measured(key, 0, 0, Rates{}, meta);
    r.counted = false;
    rows.push_back(std::move(r));
  }
  add_other_rows(rows, meta);
  return rows;
}

Counters read_counters(const std::vector<traffic_meta::SegmentBoard>& segments) {
  std::vector<std::string> download{lan_layout::effective_lan_iface()};
  for (const traffic_meta::SegmentBoard& segment : segments) {
    download.push_back(remote_vendos::vlan_iface(segment.vlan));
  }
  std::optional<tc::ClassBytes> up = tc::read_class_bytes(std::string(tc::WAN_IFACE));
  std::optional<tc::ClassBytes> down = tc::read_class_bytes(download);
  // One failed reading discards the other too. With one side empty, build_rows would take its
  // counters as 0 and store that in samples, and the next good reading would show the whole
  // running total as a burst.
  if (!up || !down) return {{}, {}, false};
  return {std::move(*down), std::move(*up), true};
}

Table table_of(std::vector<ClientRecord> rows) {
  Table table;
  nlohmann::ordered_json body;
  // The text is written before rows is moved into the table, which leaves the parameter emptied.
  body["clients"] = to_json(rows);
  // Host names and codes come from devices and boards: bytes that are no UTF-8 are shown as
  // U+FFFD rather than failing the whole answer.
  table.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  table.rows = std::move(rows);
  return table;
}

std::shared_ptr<const Table> get_client_throughput() {
  struct Live {
    std::mutex samples_lock;
    Samples samples;
    // Last: going first, it waits for a take in flight, which uses the samples.
    SharedReading<Table> table{ROWS_MAX_AGE_NS, ServeKept{ROWS_SERVED_FOR_NS}};
  };
  static Live live;
  return live.table.get(clock::monotonic_ns(), [](const Table*) {
    const std::shared_ptr<const traffic_meta::Snapshot> meta =
        traffic_meta::traffic_meta(clock::monotonic_ns());
    const Counters counters = read_counters(meta->segments);
    // Taken after the counters are read, not reused from the start of the call: rates divide by
    // the time between readings, and fetching the snapshot and running tc both take time.
    const std::int64_t now_ns = clock::monotonic_ns();
    const std::string prefix = primary_lan_prefix();
    // Returns before samples is touched, so the next good reading is measured against the last
    // good one, as long as that is within RATE_WINDOW_NS.
    if (!counters.read) return table_of(uncounted_rows(*meta));
    // Held while build_rows reads and replaces the samples, but taken only after the slow tc calls
    // are done.
    const std::scoped_lock lock(live.samples_lock);
    return table_of(build_rows(counters.down, counters.up, now_ns, *meta, prefix, live.samples));
  });
}

}  // namespace taluvex::admin::client_throughput
