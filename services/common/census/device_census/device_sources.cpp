// The readers behind the device list: the dnsmasq lease file, the kernel's neighbour tables,
// and the vouchers and grants bound to MACs. Each answers what it could read and logs one
// debug line when it could not read everything.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census/internal.hpp"

namespace taluvex::device_census::internal {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds NEIGH_TIMEOUT{3};

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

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
  if (text::code_point_count(mac) != 17 || mac.find(':') == std::string::npos) {
    return std::nullopt;
  }
  std::string hostname(text::strip(fields[3]));
  if (hostname == "*") hostname.clear();
  return Lease{std::move(mac), std::string(text::strip(fields[2])), std::move(hostname), *expiry};
}

bool is_absent_state(const std::string& state) {
  return state == "FAILED" || state == "INCOMPLETE" || state == "NOARP";
}

// A text member of a neighbour entry; absent, null or empty gives "".
std::string text_member(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not text");
  return it->get<std::string>();
}

// The state may come as a list of flags; its first one counts.
std::string state_of(const json& entry) {
  const auto it = entry.find("state");
  if (it == entry.end() || it->is_null()) return "";
  const json* state = &*it;
  if (state->is_array()) {
    if (state->empty()) return "";
    state = &state->front();
  }
  if (!state->is_string()) throw std::runtime_error("\"state\" is not text");
  return text::upper(state->get<std::string>());
}

}  // namespace

std::vector<Lease> parse_leases(const std::filesystem::path& path) {
  std::string content;
  try {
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
  for (const std::string& line : text::split(content, '\n')) {
    if (auto lease = parse_lease_line(line)) leases.push_back(std::move(*lease));
  }
  return leases;
}

void NeighbourTable::put(const std::string& address, Neighbour n) {
  const auto [it, added] = index_.try_emplace(address, entries_.size());
  if (added) {
    entries_.emplace_back(address, std::move(n));
  } else {
    entries_[it->second].second = std::move(n);
  }
}

// One run for every interface instead of one per segment: the kernel lists each entry with
// its "dev", which files it exactly where a run per interface would have.
std::unordered_map<std::string, NeighbourTable> neighbours_by_dev() {
  std::unordered_map<std::string, NeighbourTable> tables;
  const command::Result r =
      command::run({"ip", "-j", "neigh", "show"}, {.timeout = NEIGH_TIMEOUT, .input = ""});
  try {
    if (r.not_found || r.timed_out) throw std::runtime_error(r.error);
    if (r.exit_code != 0) return tables;
    const std::string_view out = text::strip(r.out);
    const json data = out.empty() ? json::array() : json::parse(out);
    if (!data.is_array()) throw std::runtime_error("not a list of entries");
    for (const json& entry : data) {
      if (!entry.is_object()) throw std::runtime_error("entry is not an object");
      const std::string dev = text_member(entry, "dev");
      const std::string address(text::strip(text_member(entry, "dst")));
      const std::string mac = text::lower(text::strip(text_member(entry, "lladdr")));
      const std::string state = state_of(entry);
      if (dev.empty() || address.empty() || mac.empty() || is_absent_state(state)) continue;
      tables[dev].put(address, {mac, state});
    }
  } catch (const std::exception& e) {
    logger()->debug("neigh parse for all interfaces failed: {}", e.what());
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
      vouchers[text::lower(clean(q.getColumn("mac").getString()))] = {
          clean(q.getColumn("code").getString()), clean(q.getColumn("status").getString())};
    }
  } catch (const std::exception& e) {
    logger()->debug("voucher map for /network failed: {}", e.what());
  }
  return vouchers;
}

GrantMinutes grant_minutes(const guest_grants::Grant& g) {
  GrantMinutes minutes{text::floor_div(g.used_s, 60), 0};
  if (g.limit_uptime_s > 0) {
    minutes.remaining = text::floor_div(std::max<std::int64_t>(g.limit_uptime_s - g.used_s, 0), 60);
  }
  return minutes;
}

std::unordered_map<std::string, GrantRef> active_grant_by_mac() {
  std::unordered_map<std::string, GrantRef> grants;
  try {
    for (const guest_grants::Grant& g : guest_grants::list_active_grants()) {
      std::string mac = text::lower(clean(g.mac));
      if (mac.empty()) continue;
      grants[std::move(mac)] = {clean(g.name), g.vlan, grant_minutes(g)};
    }
  } catch (const std::exception& e) {
    logger()->debug("grant map for /network failed: {}", e.what());
  }
  return grants;
}

}  // namespace taluvex::device_census::internal
