// The readers behind the device list: the dnsmasq lease file, the kernel's neighbour tables,
// and the vouchers and grants bound to MACs. Each answers what it could read and logs one
// debug line when it could not read everything.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <system_error>

#include "common/base/db.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census/internal.hpp"
#include "common/firewall/nft.hpp"

namespace taluvex::device_census::internal {

namespace {



// Compares against the six ASCII characters directly instead of calling isspace, so a byte of 0x80
// or above in a host name is an ordinary character whatever the locale.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A run of whitespace counts as one separator, so no field is ever empty. The fields are views
// into the line, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<Lease> parse_lease_line(std::string_view line) {
  const std::vector<std::string_view> fields = split_fields(line);
  if (fields.size() < 4) return std::nullopt;
  const std::optional<std::int64_t> expiry = text::parse_int(fields[0]);
  if (!expiry) return std::nullopt;
  std::string mac = text::lower(text::strip(fields[1]));
  // Six pairs of digits and five colons make 17. This tests the shape only, not that the pairs are
  // hexadecimal.
  if (text::code_point_count(mac) != 17 || mac.find(':') == std::string::npos) {
    return std::nullopt;
  }
  std::string hostname(text::strip(fields[3]));
  // dnsmasq writes "*" for a client that sent no name. Left in, it would be shown as the device's
  // label.
  if (hostname == "*") hostname.clear();
  return Lease{std::move(mac), std::string(text::strip(fields[2])), std::move(hostname), *expiry};
}

// Expects the state in upper case. An empty state is not absent, so an entry the kernel lists
// without one is kept.
bool is_absent_state(const std::string& state) {
  return state == "FAILED" || state == "INCOMPLETE" || state == "NOARP";
}

}  // namespace

std::vector<Lease> parse_leases(const std::filesystem::path& path) {
  std::string content;
  try {
    // Cleaned as a whole before it is split, so each field taken from it is already valid UTF-8.
    content = clean(files::read_all(path));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      logger()->debug("lease file {} not found (no leases yet?)", path.string());
    } else {
      logger()->debug("lease file parse failed: {}", e.what());
    }
    return {};
  }
  std::vector<Lease> leases;
  // The leases keep the file's order, on which list_devices relies when one MAC has several; a
  // line that does not parse costs only itself.
  for (const std::string& line : text::split(content, '\n')) {
    if (auto lease = parse_lease_line(line)) leases.push_back(std::move(*lease));
  }
  return leases;
}

// The index maps an address to its position in the entries, so a second entry for an address
// replaces the first in place: putting A, B and A again leaves A, B with A's newer data. The order
// counts, because list_devices takes the first address a MAC is seen at.
void NeighbourTable::put(const std::string& address, Neighbour n) {
  const auto [it, added] = index_.try_emplace(address, entries_.size());
  if (added) {
    entries_.emplace_back(address, std::move(n));
  } else {
    entries_[it->second].second = std::move(n);
  }
}

// One listing of every interface instead of one per segment: the kernel files each entry
// under its "dev", exactly where a run per interface would have. A failed listing shows the
// devices without their neighbour entries.
std::unordered_map<std::string, NeighbourTable> neighbours_by_dev() {
  std::unordered_map<std::string, NeighbourTable> tables;
  std::string failure;
  const auto all = nft::all_neighbours(failure);
  if (!all) {
    logger()->debug("neighbour listing failed: {}", failure);
    return tables;
  }
  for (const nft::DevNeighbour& entry : *all) {
    const nft::Neighbour& n = entry.neighbour;
    // The kernel lists the state as flags; the first one counts.
    const std::string state = n.state.empty() ? "" : text::upper(n.state.front());
    // An entry dropped here neither marks its MAC online nor gives a device its address.
    if (entry.dev.empty() || n.ip.empty() || is_absent_state(state)) continue;
    tables[entry.dev].put(n.ip, {n.mac, state});
  }
  return tables;
}

std::unordered_map<std::string, VoucherRef> voucher_by_mac() {
  std::unordered_map<std::string, VoucherRef> vouchers;
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        "SELECT code, mac, status FROM vouchers WHERE status IN ('active', "
                        "'paused') AND mac IS NOT NULL AND mac != ''");
    while (q.executeStep()) {
      // Lower-cased to match the MACs of the device records. If a later row fails, the vouchers
      // already read are still returned.
      vouchers[text::lower(clean(q.getColumn("mac").getString()))] = {
          clean(q.getColumn("code").getString()), clean(q.getColumn("status").getString())};
    }
  } catch (const std::exception& e) {
    logger()->debug("voucher map for /network failed: {}", e.what());
  }
  return vouchers;
}

// Both figures are whole minutes rounded down on their own, so they need not add up to the limit:
// 150 s used of 3600 s gives 2 used and 57 remaining.
GrantMinutes grant_minutes(const guest_grants::Grant& g) {
  GrantMinutes minutes{text::floor_div(g.used_s, 60), 0};
  if (g.limit_uptime_s > 0) {
    // Clamped before the division, so a grant used beyond its limit has 0 left and not a negative
    // figure.
    minutes.remaining = text::floor_div(std::max<std::int64_t>(g.limit_uptime_s - g.used_s, 0), 60);
  }
  return minutes;
}

std::unordered_map<std::string, GrantRef> active_grant_by_mac() {
  std::unordered_map<std::string, GrantRef> grants;
  try {
    for (const guest_grants::Grant& g : guest_grants::list_active_grants()) {
      std::string mac = text::lower(clean(g.mac));
      // A grant bound to no MAC cannot be matched to a device record.
      if (mac.empty()) continue;
      grants[std::move(mac)] = {clean(g.name), g.vlan, grant_minutes(g)};
    }
  } catch (const std::exception& e) {
    logger()->debug("grant map for /network failed: {}", e.what());
  }
  return grants;
}

}  // namespace taluvex::device_census::internal
