// Per-client classes: a client's download class and u32 filter on its segment's interface,
// its upload class and fw filter on the WAN; their removal, and the listing of classes.
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"

namespace taluvex::tc {

using internal::Block;
using internal::logger;
using internal::Mode;
using internal::Outcome;
using nlohmann::json;

namespace {

struct ClientPlan {
  std::string class_id;
  Block download;
  Block upload;
};

// The primary LAN's interface, read once per call rather than once per client: a settings
// read each would be most of a rebuild's own work.
class PrimaryIface {
 public:
  const std::string& get() {
    if (!name_) name_ = primary_lan_iface();
    return *name_;
  }

 private:
  std::optional<std::string> name_;
};

// The client's four commands; TcError for an invalid address, before anything has run.
ClientPlan plan_for(const ClientCap& client, PrimaryIface& primary) {
  const std::string ip = validate_ip(client.ip);
  const std::string class_id = client_class_id(ip, client.vlan);
  const std::string down_iface = client.vlan ? download_iface_for_vlan(client.vlan) : primary.get();
  const std::string parent = vendo_parent_id(vendo_index_for_vlan(client.vlan));
  // The fw filter's handle is the firewall mark the client's packets carry.
  const std::string mark = std::to_string(class_minor_for_ip(ip, client.vlan));
  return {
      class_id,
      {{{"class", "add", "dev", down_iface, "parent", PARENT_CLASS_ID, "classid", class_id, "htb",
         "rate", CLIENT_RATE_FLOOR_KBIT, "ceil", kbps_to_kbit(client.down_kbps)},
        true},
       {{"filter", "add", "dev", down_iface, "protocol", "ip", "parent", ROOT_HANDLE, "prio", "1",
         "u32", "match", "ip", "dst", ip + "/32", "flowid", class_id},
        true}},
      {{{"class", "add", "dev", WAN_IFACE, "parent", parent, "classid", class_id, "htb", "rate",
         CLIENT_RATE_FLOOR_KBIT, "ceil", kbps_to_kbit(client.up_kbps)},
        true},
       {{"filter", "add", "dev", WAN_IFACE, "protocol", "ip", "parent", ROOT_HANDLE, "prio", "1",
         "handle", mark, "fw", "flowid", class_id},
        true}},
  };
}

std::optional<ClientPlan> checked_plan(const ClientCap& client, PrimaryIface& primary) {
  try {
    return plan_for(client, primary);
  } catch (const TcError& e) {
    logger()->warn("add_client_class: {}", e.what());
    return std::nullopt;
  }
}

std::string vlan_text(std::optional<std::int64_t> vlan) {
  return vlan ? std::to_string(*vlan) : "None";
}

// Logs what the client's two blocks did; true when both went through.
bool report_client(const ClientCap& client, const ClientPlan& plan, const Outcome& download,
                   const Outcome& upload) {
  if (download) logger()->warn("tc download shaping for {} failed: {}", client.ip, *download);
  if (upload) logger()->warn("tc upload shaping for {} failed: {}", client.ip, *upload);
  logger()->info("shaping {} \u2192 {} (vlan={}): down={} kbps up={} kbps", client.ip,
                 plan.class_id, vlan_text(client.vlan), client.down_kbps, client.up_kbps);
  return !download && !upload;
}

std::optional<std::uint64_t> hex_number(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const std::string& digits = it->get_ref<const std::string&>();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

bool has(const json& obj, const char* key, const json& wanted) {
  const auto it = obj.find(key);
  return it != obj.end() && *it == wanted;
}

// The handles of the u32 filters of a listing, by the address and the class they send it to:
// tc accepts the same filter twice, so there may be several; other clients' filters are not
// touched. The JSON writes the address as a hex number without its leading zero ("a000a96").
// Read once for all the clients of a pass, not once per client.
using FilterHandles = std::map<std::pair<std::uint64_t, std::string>, std::vector<std::string>>;

std::optional<FilterHandles> download_filter_handles(const std::string& listing) {
  const json doc = json::parse(listing, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  FilterHandles handles;
  for (const json& filter : doc) {
    if (!filter.is_object() || !has(filter, "kind", "u32") || !has(filter, "protocol", "ip") ||
        !has(filter, "pref", 1)) {
      continue;
    }
    const auto options = filter.find("options");
    if (options == filter.end() || !options->is_object()) continue;
    const auto flowid = options->find("flowid");
    const auto match = options->find("match");
    const auto handle = options->find("fh");
    if (flowid == options->end() || !flowid->is_string() || match == options->end() ||
        !match->is_object() || handle == options->end() || !handle->is_string() ||
        !has(*match, "off", 16) || hex_number(*match, "mask") != 0xffffffffu) {
      continue;
    }
    const std::optional<std::uint64_t> address = hex_number(*match, "value");
    if (!address) continue;
    handles[{*address, flowid->get<std::string>()}].push_back(handle->get<std::string>());
  }
  return handles;
}

}  // namespace

void add_client_class(std::string_view ip, std::int64_t down_kbps, std::int64_t up_kbps,
                      std::optional<std::int64_t> vlan) {
  const ClientCap client{std::string(ip), down_kbps, up_kbps, vlan};
  PrimaryIface primary;
  const std::optional<ClientPlan> plan = checked_plan(client, primary);
  if (!plan) return;
  const std::vector<Outcome> outcomes =
      internal::run_blocks({plan->download, plan->upload}, Mode::single);
  report_client(client, *plan, outcomes[0], outcomes[1]);
}

std::vector<ClientCap> add_client_classes(const std::vector<ClientCap>& clients) {
  PrimaryIface primary;
  std::vector<std::optional<ClientPlan>> plans;
  std::vector<Block> blocks;
  for (const ClientCap& client : clients) {
    plans.push_back(checked_plan(client, primary));
    if (!plans.back()) continue;
    blocks.push_back(plans.back()->download);
    blocks.push_back(plans.back()->upload);
  }
  const std::vector<Outcome> outcomes = internal::run_blocks(blocks, Mode::batch);
  std::vector<ClientCap> failed;
  std::size_t next = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    bool done = false;
    if (plans[i]) {
      done = report_client(clients[i], *plans[i], outcomes[next], outcomes[next + 1]);
      next += 2;
    }
    if (!done) failed.push_back(clients[i]);
  }
  return failed;
}

namespace {

// What one client's removal runs: its download filters and fw filter, then its two classes,
// which tc refuses to delete while a filter still points at them. Each deletion is a block
// of its own, so that one failure keeps no other.
struct RemovalPlan {
  ClientAddress client;
  std::string class_id;
  std::string down_iface;
  std::optional<std::string> listing_failure;
  std::vector<Block> filters;  // the download filters, then the fw filter
  std::vector<Block> classes;  // download, then upload
  std::vector<Outcome> filter_outcomes;
  std::vector<Outcome> class_outcomes;
};

std::optional<RemovalPlan> removal_plan(const ClientAddress& client, PrimaryIface& primary) {
  try {
    validate_ip(client.ip);
  } catch (const TcError& e) {
    logger()->warn("remove_client_class: {}", e.what());
    return std::nullopt;
  }
  RemovalPlan plan;
  plan.client = client;
  plan.class_id = client_class_id(client.ip, client.vlan);
  plan.down_iface = client.vlan ? download_iface_for_vlan(client.vlan) : primary.get();
  plan.classes = {{{{"class", "del", "dev", plan.down_iface, "classid", plan.class_id}, true}},
                  {{{"class", "del", "dev", WAN_IFACE, "classid", plan.class_id}, true}}};
  return plan;
}

// The filters of a download interface, or why there are none.
struct Listing {
  FilterHandles handles;
  std::optional<std::string> failure;
};

Listing list_download_filters(const std::string& iface) {
  std::string text;
  try {
    text = run_tc({"-j", "filter", "show", "dev", iface, "parent", ROOT_HANDLE});
  } catch (const TcError& e) {
    return {{}, e.what()};
  }
  std::optional<FilterHandles> handles = download_filter_handles(text);
  if (!handles) return {{}, "unreadable filter listing"};
  return {std::move(*handles), std::nullopt};
}

void plan_filters(RemovalPlan& plan, const Listing& listing) {
  plan.listing_failure = listing.failure;
  if (!listing.failure) {
    const auto found =
        listing.handles.find({*ipv4::parse_address(plan.client.ip), plan.class_id});
    const std::vector<std::string> none;
    for (const std::string& handle : found == listing.handles.end() ? none : found->second) {
      plan.filters.push_back({{{"filter", "del", "dev", plan.down_iface, "parent", ROOT_HANDLE,
                                "protocol", "ip", "prio", "1", "handle", handle, "u32"},
                               true}});
    }
  }
  // The upload filter's deletion names the parent before the protocol, as tc lists it.
  const std::string mark = std::to_string(class_minor_for_ip(plan.client.ip, plan.client.vlan));
  plan.filters.push_back({{{"filter", "del", "dev", WAN_IFACE, "parent", ROOT_HANDLE, "protocol",
                            "ip", "prio", "1", "handle", mark, "fw", "flowid", plan.class_id},
                           true}});
}

// Runs one kind of deletion of every plan and files each outcome with its plan.
void run_stage(std::vector<RemovalPlan>& plans, std::vector<Block> RemovalPlan::*blocks_of,
               std::vector<Outcome> RemovalPlan::*outcomes_of, Mode mode) {
  std::vector<Block> blocks;
  for (const RemovalPlan& plan : plans) {
    blocks.insert(blocks.end(), (plan.*blocks_of).begin(), (plan.*blocks_of).end());
  }
  const std::vector<Outcome> outcomes = internal::run_blocks(blocks, mode);
  auto next = outcomes.begin();
  for (RemovalPlan& plan : plans) {
    const auto count = static_cast<std::ptrdiff_t>((plan.*blocks_of).size());
    plan.*outcomes_of = std::vector<Outcome>(next, next + count);
    next += count;
  }
}

void report_removal(const RemovalPlan& plan) {
  const std::string& ip = plan.client.ip;
  if (plan.listing_failure) {
    logger()->debug("tc filter del on {} for {}: {}", plan.down_iface, ip, *plan.listing_failure);
  }
  const std::size_t last = plan.filter_outcomes.size() - 1;  // the fw filter
  for (std::size_t i = 0; i <= last; ++i) {
    if (!plan.filter_outcomes[i]) continue;
    logger()->debug("tc filter del on {} for {}: {}", i < last ? plan.down_iface : WAN_IFACE, ip,
                    *plan.filter_outcomes[i]);
  }
  for (std::size_t i = 0; i < plan.class_outcomes.size(); ++i) {
    if (!plan.class_outcomes[i]) continue;
    logger()->debug("tc class del on {} for {}: {}", i == 0 ? plan.down_iface : WAN_IFACE, ip,
                    *plan.class_outcomes[i]);
  }
  logger()->info("unshaped {} (class {}, vlan={})", ip, plan.class_id, vlan_text(plan.client.vlan));
}

// Removes the clients' objects, one tc process per command or batched: a filter listing per
// download interface, then one process for every filter and one for every class.
void remove_clients(const std::vector<ClientAddress>& clients, Mode mode) {
  PrimaryIface primary;
  std::vector<RemovalPlan> plans;
  for (const ClientAddress& client : clients) {
    if (std::optional<RemovalPlan> plan = removal_plan(client, primary)) {
      plans.push_back(std::move(*plan));
    }
  }
  std::map<std::string, Listing> listings;
  for (RemovalPlan& plan : plans) {
    auto it = listings.find(plan.down_iface);
    if (it == listings.end()) {
      it = listings.emplace(plan.down_iface, list_download_filters(plan.down_iface)).first;
    }
    plan_filters(plan, it->second);
  }
  run_stage(plans, &RemovalPlan::filters, &RemovalPlan::filter_outcomes, mode);
  run_stage(plans, &RemovalPlan::classes, &RemovalPlan::class_outcomes, mode);
  for (const RemovalPlan& plan : plans) report_removal(plan);
}

}  // namespace

void remove_client_class(std::string_view ip, std::optional<std::int64_t> vlan) {
  remove_clients({{std::string(ip), vlan}}, Mode::single);
}

void remove_client_classes(const std::vector<ClientAddress>& clients) {
  remove_clients(clients, Mode::batch);
}

std::vector<ClientClass> list_client_classes(const std::optional<std::string>& iface) {
  const std::string name = iface ? *iface : primary_lan_iface();
  if (!internal::is_iface_name(name)) return {};
  std::string listing;
  try {
    listing = run_tc({"class", "show", "dev", name});
  } catch (const TcError&) {
    return {};
  }
  static const std::regex class_line(R"(class htb 1:([0-9a-f]+).*?rate (\S+)\s+ceil (\S+))");
  std::vector<ClientClass> classes;
  for (const std::string& line : text::split(listing, '\n')) {
    std::smatch m;
    if (!std::regex_search(line, m, class_line)) continue;
    const std::string digits = m[1].str();
    std::int64_t minor = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minor, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    // Not clients: the total class, the default class and the segments' upload parents.
    if (minor == 1 || minor == 0xffff || (minor & 0xff) == 0) continue;
    classes.push_back({fmt::format("1:{:x}", minor), minor, m[2].str(), m[3].str()});
  }
  return classes;
}

}  // namespace taluvex::tc
