#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/base/command.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

using internal::logger;
using nlohmann::json;

std::string text_field(const json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The kernel prints a list of names; a single name is taken as a list of one.
std::vector<std::string> states_of(const json& entry) {
  const auto it = entry.find("state");
  if (it == entry.end()) return {};
  if (it->is_string()) return {it->get<std::string>()};
  std::vector<std::string> states;
  if (!it->is_array()) return states;
  for (const json& name : *it) {
    if (name.is_string()) states.push_back(name.get<std::string>());
  }
  return states;
}

// Entries without a link-layer address (the kernel's FAILED and INCOMPLETE ones, mostly)
// name no device and are left out.
std::optional<Neighbour> neighbour_of(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::string lladdr = text_field(entry, "lladdr");
  if (lladdr.empty()) return std::nullopt;
  return Neighbour{text_field(entry, "dst"), text::lower(lladdr), states_of(entry)};
}

std::vector<Neighbour> entries_of(const json& doc) {
  std::vector<Neighbour> out;
  if (!doc.is_array()) return out;
  for (const json& entry : doc) {
    if (auto n = neighbour_of(entry)) out.push_back(std::move(*n));
  }
  return out;
}

command::Result run_ip(const std::vector<std::string>& argv) {
  return command::run(argv, {.timeout = NEIGH_TIMEOUT, .input = {}});
}

bool ip_missing() {
  std::error_code ec;
  return !std::filesystem::exists(IP_BIN, ec);
}

}  // namespace

bool is_present(const Neighbour& n) {
  for (const std::string& state : n.state) {
    if (state == "FAILED" || state == "INCOMPLETE") return false;
  }
  return true;
}

std::optional<std::string> lookup_mac_for_ip(std::string_view ip, std::string_view interface) {
  try {
    internal::require_ipv4(ip);
    internal::require_iface(interface);
  } catch (const NftError& e) {
    logger()->debug("ip neigh not run: {}", e.what());
    return std::nullopt;
  }
  const std::vector<std::string> argv{
      IP_BIN, "-j", "neigh", "show", "dev", std::string(interface), "to", std::string(ip)};
  logger()->debug("ip: {}", text::join(argv, " "));
  const command::Result r = run_ip(argv);
  if (r.timed_out) {
    logger()->warn("ip neigh timed out for {}", ip);
    return std::nullopt;
  }
  if (r.not_found) {
    if (ip_missing()) {
      logger()->error("{} not found", IP_BIN);
    } else {
      logger()->error("ip neigh could not run: {}", r.error);
    }
    return std::nullopt;
  }
  if (r.exit_code != 0) {
    logger()->debug("ip neigh returned {}: {}", r.exit_code, text::strip(r.err));
    return std::nullopt;
  }
  if (text::strip(r.out).empty()) return std::nullopt;
  const json doc = json::parse(r.out, nullptr, false);
  if (doc.is_discarded()) {
    logger()->warn("could not parse ip neigh JSON: {}", text::cut(r.out, 200));
    return std::nullopt;
  }
  for (Neighbour& n : entries_of(doc)) {
    if (n.ip == ip) return std::move(n.mac);
  }
  return std::nullopt;
}

std::vector<Neighbour> neighbours(std::string_view iface) {
  if (!internal::valid_iface(iface)) return {};
  const command::Result r = run_ip({IP_BIN, "-j", "neigh", "show", "dev", std::string(iface)});
  if (r.timed_out || r.not_found) {
    logger()->warn("ip neigh failed for {}: {}", iface, r.error);
    return {};
  }
  if (r.exit_code != 0 || text::strip(r.out).empty()) return {};
  const json doc = json::parse(r.out, nullptr, false);
  if (doc.is_discarded()) {
    logger()->warn("could not parse ip neigh JSON for {}", iface);
    return {};
  }
  return entries_of(doc);
}

std::optional<std::vector<DevNeighbour>> all_neighbours(std::string& failure) {
  const command::Result r = run_ip({IP_BIN, "-j", "neigh", "show"});
  if (!r.ok()) {
    const std::string_view said = text::strip(r.err);
    failure = said.empty() || r.exit_code < 0 ? r.error : r.error + ": " + std::string(said);
    return std::nullopt;
  }
  // ip prints "[]" for an empty table, so anything else that is no list is a failure.
  const json doc = json::parse(r.out, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    const std::string_view printed = text::strip(r.out);
    failure = printed.empty() ? "ip printed nothing"
                              : "ip printed no JSON list: " + text::cut(printed, 200);
    return std::nullopt;
  }
  std::vector<DevNeighbour> out;
  for (const json& entry : doc) {
    if (auto n = neighbour_of(entry)) out.push_back({text_field(entry, "dev"), std::move(*n)});
  }
  return out;
}

std::optional<std::vector<DevNeighbour>> all_neighbours() {
  std::string failure;
  return all_neighbours(failure);
}

std::set<std::string> get_arp_macs(std::string_view interface) {
  std::set<std::string> macs;
  for (Neighbour& n : neighbours(interface)) {
    if (is_present(n)) macs.insert(std::move(n.mac));
  }
  return macs;
}

}  // namespace taluvex::nft
