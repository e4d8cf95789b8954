// Per-client classes: a client's download class and u32 filter on its segment's interface,
// its upload class and fw filter on the WAN; their removal (over rtnetlink: the filters
// deleted, the classes parked for the next client of their number), and the listing of
// classes.
#include <fmt/format.h>

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <regex>

#include "common/base/file_lock.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/firewall/netlink_socket.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"

namespace taluvex::tc {

bool internal::shows_parked(std::string_view class_line) {
  static const std::string marker = fmt::format(" prio {} ", PARKED_PRIO);
  return class_line.find(marker) != std::string_view::npos;
}

using internal::Block;
using internal::logger;
using internal::Mode;
using internal::Outcome;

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

// Every add and removal of clients' objects holds this lock, in every process: a removal parks
// a class only once no filter sends to it, and an add's filter going in between (the portal's
// connect as the session pass ends the last session of that address) would send to a parked
// class. An add that waits for a removal finds the classes parked and makes them anew. Without
// the lock (its file cannot be made) shaping goes on, as it did before there was one.
class ClientsLock {
 public:
  ClientsLock() : lock_(std::in_place, internal::CLIENTS_LOCK, file_lock::Wait::never) {
    if (lock_->busy()) {
      if (const auto& hook = internal::seams().while_clients_lock_busy) hook();
      lock_.emplace(internal::CLIENTS_LOCK);
    }
    if (!lock_->held()) logger()->warn("tc clients lock: {} (going on without it)", lock_->error());
  }

 private:
  std::optional<file_lock::Exclusive> lock_;
};

// The client's class id as the kernel holds it: 1:96 is 0x10096.
std::uint32_t kernel_classid(const std::string& ip, std::optional<std::int64_t> vlan) {
  return 0x10000U | static_cast<std::uint32_t>(class_minor_for_ip(ip, vlan));
}

// What a client's class is before it is shaped: absent or a client's own (added, an existing
// one kept as it is), or unknown because it could not be read or a parked one could not be
// deleted (replaced: created or changed, so that a parked class is never left at its parked
// ceiling).
enum class Found { absent_or_live, unknown };

struct ClassesFound {
  Found download = Found::absent_or_live;
  Found upload = Found::absent_or_live;
};

// The client's four commands; TcError for an invalid address, before anything has run.
ClientPlan plan_for(const ClientCap& client, PrimaryIface& primary, const ClassesFound& found) {
  const std::string ip = validate_ip(client.ip);
  const std::string class_id = client_class_id(ip, client.vlan);
  const std::string down_iface = client.vlan ? download_iface_for_vlan(client.vlan) : primary.get();
  const std::string parent = vendo_parent_id(vendo_index_for_vlan(client.vlan));
  // The fw filter's handle is the firewall mark the client's packets carry.
  const std::string mark = std::to_string(class_minor_for_ip(ip, client.vlan));
  const std::string bucket = fmt::format("{}{:x}:", DOWNLOAD_HASH_TABLE,
                                         *ipv4::parse_address(ip) & 0xffU);
  const auto class_step = [&](const std::string& iface, const std::string& parent_id,
                              std::int64_t kbps, Found state) -> internal::Step {
    return {
        {"class", state == Found::unknown ? "replace" : "add", "dev", iface, "parent", parent_id,
         "classid", class_id, "htb", "rate", CLIENT_RATE_FLOOR_KBIT, "ceil", kbps_to_kbit(kbps)},
        true};
  };
  return {
      class_id,
      {class_step(down_iface, PARENT_CLASS_ID, client.down_kbps, found.download),
       {{"filter", "add", "dev", down_iface, "protocol", "ip", "parent", ROOT_HANDLE, "prio", "1",
         "u32", "ht", bucket, "match", "ip", "dst", ip + "/32", "flowid", class_id},
        true}},
      {class_step(WAN_IFACE, parent, client.up_kbps, found.upload),
       {{"filter", "add", "dev", WAN_IFACE, "protocol", "ip", "parent", ROOT_HANDLE, "prio", "1",
         "handle", mark, "fw", "flowid", class_id},
        true}},
  };
}

bool checked_ip(const ClientCap& client) {
  try {
    validate_ip(client.ip);
    return true;
  } catch (const TcError& e) {
    logger()->warn("add_client_class: {}", e.what());
    return false;
  }
}

std::string failure_text(const std::system_error& e) {
  return std::string("tc failed: ") + e.what();
}

// Reads the (valid) clients' classes over rtnetlink and deletes those that are parked, so that
// a client never takes over the last one's class and its byte counters (a change keeps them):
// each add makes its class anew. A class that cannot be read, or a parked one that cannot be
// deleted, is unknown, with a warning.
std::vector<ClassesFound> delete_parked_classes(const std::vector<const ClientCap*>& clients,
                                                PrimaryIface& primary) {
  std::vector<ClassesFound> found(clients.size());
  if (clients.empty()) return found;
  std::map<std::string, int> indexes;
  const auto index_of = [&](const std::string& iface) {
    auto it = indexes.find(iface);
    if (it == indexes.end())
      it = indexes.emplace(iface, firewall_netlink::iface_index(iface)).first;
    return it->second;
  };
  // A client's download class, then its upload class.
  std::vector<internal::ClassRef> refs;
  std::vector<std::string> ifaces;
  for (const ClientCap* client : clients) {
    const std::uint32_t classid = kernel_classid(client->ip, client->vlan);
    const std::string down = client->vlan ? download_iface_for_vlan(client->vlan) : primary.get();
    for (const std::string& iface : {down, std::string(WAN_IFACE)}) {
      refs.push_back({index_of(iface), classid});
      ifaces.push_back(iface);
    }
  }
  const auto file = [&](std::size_t i, Found state) {
    (i % 2 == 0 ? found[i / 2].download : found[i / 2].upload) = state;
  };
  try {
    firewall_netlink::Socket socket(NETLINK_ROUTE, TC_TIMEOUT, SOCK_CLOEXEC);
    // An interface that does not exist holds no class: not asked.
    std::vector<std::size_t> asked;
    std::vector<internal::ClassRef> asked_refs;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if (refs[i].ifindex == 0) continue;
      asked.push_back(i);
      asked_refs.push_back(refs[i]);
    }
    if (const auto& hook = internal::seams().before_reading_classes) hook(asked_refs);
    const std::vector<internal::ClassReading> readings = internal::read_classes(socket, asked_refs);
    std::vector<std::size_t> parked;
    std::vector<internal::ClassRef> parked_refs;
    for (std::size_t k = 0; k < asked.size(); ++k) {
      const std::size_t i = asked[k];
      if (readings[k].refusal) {
        logger()->warn("tc class read on {} for {} failed: tc failed: {}", ifaces[i],
                       clients[i / 2]->ip, readings[k].refusal->text);
        file(i, Found::unknown);
      } else if (readings[k].state == internal::ClassState::parked) {
        parked.push_back(i);
        parked_refs.push_back(refs[i]);
      }
    }
    const std::vector<std::optional<internal::Refusal>> refusals =
        internal::delete_classes(socket, parked_refs);
    for (std::size_t k = 0; k < parked.size(); ++k) {
      // Gone meanwhile is as good as deleted.
      if (!refusals[k] || refusals[k]->error == ENOENT) continue;
      logger()->warn("tc parked class del on {} for {} failed: tc failed: {}", ifaces[parked[k]],
                     clients[parked[k] / 2]->ip, refusals[k]->text);
      file(parked[k], Found::unknown);
    }
  } catch (const std::system_error& e) {
    logger()->warn("tc class read for parked classes failed: {}", failure_text(e));
    return std::vector<ClassesFound>(clients.size(), ClassesFound{Found::unknown, Found::unknown});
  }
  return found;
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

// Shapes the clients: their commands one process each, or batched.
std::vector<ClientCap> add_clients(const std::vector<ClientCap>& clients, Mode mode) {
  PrimaryIface primary;
  std::vector<const ClientCap*> valid;
  for (const ClientCap& client : clients) {
    if (checked_ip(client)) valid.push_back(&client);
  }
  // Held until the commands ran: a removal of these clients parks nothing in between.
  const ClientsLock lock;
  const std::vector<ClassesFound> found = delete_parked_classes(valid, primary);
  std::vector<ClientPlan> plans;
  std::vector<Block> blocks;
  for (std::size_t k = 0; k < valid.size(); ++k) {
    plans.push_back(plan_for(*valid[k], primary, found[k]));
    blocks.push_back(plans.back().download);
    blocks.push_back(plans.back().upload);
  }
  const std::vector<Outcome> outcomes = internal::run_blocks(blocks, mode);
  std::vector<ClientCap> failed;
  std::size_t k = 0;
  for (const ClientCap& client : clients) {
    const bool planned = k < valid.size() && valid[k] == &client;
    const bool done =
        planned && report_client(client, plans[k], outcomes[2 * k], outcomes[2 * k + 1]);
    if (planned) ++k;
    if (!done) failed.push_back(client);
  }
  return failed;
}

}  // namespace

void add_client_class(std::string_view ip, std::int64_t down_kbps, std::int64_t up_kbps,
                      std::optional<std::int64_t> vlan) {
  add_clients({{std::string(ip), down_kbps, up_kbps, vlan}}, Mode::single);
}

std::vector<ClientCap> add_client_classes(const std::vector<ClientCap>& clients) {
  return add_clients(clients, Mode::batch);
}

namespace {

using internal::Deletion;
using internal::DownloadFilter;
using Kind = internal::Deletion::Kind;

// What one client's removal does: deletes its download filters and fw filter, then parks its
// two classes, each only once no filter sends to it. Each object has an outcome of its own,
// so that one failure keeps no other.
struct RemovalPlan {
  ClientAddress client;
  std::string class_id;
  std::uint32_t classid = 0;
  std::string down_iface;
  std::optional<std::string> listing_failure;
  bool held_by_others = false;    // another address's download filter sends to its class
  std::vector<Deletion> filters;  // the download filters, then the fw filter
  std::vector<Deletion> classes;  // download, then upload
  std::vector<Outcome> filter_outcomes;
  std::vector<Outcome> class_outcomes;
};

// The handles of the u32 filters of a listing, by the address and the class they send it to:
// tc accepts the same filter twice, so there may be several; other clients' filters are not
// touched. Read once for all the clients of a pass, not once per client.
using FilterHandles = std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>>;

// The filters of a download interface, or why there are none.
struct Listing {
  int ifindex = 0;
  FilterHandles handles;
  std::map<std::uint32_t, std::size_t> filters_per_class;
  std::optional<std::string> failure;
};

// What tc says of a device it cannot find, which a deletion takes for done.
std::string missing_device(const std::string& iface) {
  return "tc failed: Cannot find device \"" + iface + "\"";
}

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
  plan.classid = kernel_classid(client.ip, client.vlan);
  plan.down_iface = client.vlan ? download_iface_for_vlan(client.vlan) : primary.get();
  return plan;
}

Listing list_download_filters(firewall_netlink::Socket* socket, const std::string& socket_failure,
                              const std::string& iface) {
  Listing listing;
  listing.ifindex = firewall_netlink::iface_index(iface);
  if (listing.ifindex == 0) {
    listing.failure = missing_device(iface);
    return listing;
  }
  if (socket == nullptr) {
    listing.failure = socket_failure;
    return listing;
  }
  try {
    if (const auto& hook = internal::seams().before_listing_filters) hook(iface);
    for (const DownloadFilter& f : internal::dump_download_filters(*socket, listing.ifindex)) {
      listing.handles[{f.address, f.classid}].push_back(f.handle);
      ++listing.filters_per_class[f.classid];
    }
  } catch (const std::system_error& e) {
    listing.handles.clear();
    listing.filters_per_class.clear();
    listing.failure = failure_text(e);
  }
  return listing;
}

void plan_deletions(RemovalPlan& plan, const Listing& listing, int wan_index) {
  plan.listing_failure = listing.failure;
  if (!listing.failure) {
    const auto found = listing.handles.find({*ipv4::parse_address(plan.client.ip), plan.classid});
    if (found != listing.handles.end()) {
      for (const std::uint32_t handle : found->second) {
        plan.filters.push_back({Kind::u32_filter, listing.ifindex, handle});
      }
    }
    const auto sending = listing.filters_per_class.find(plan.classid);
    plan.held_by_others =
        sending != listing.filters_per_class.end() &&
        sending->second > (found == listing.handles.end() ? 0 : found->second.size());
  }
  // The fw filter's handle is the mark, the class minor.
  plan.filters.push_back({Kind::fw_filter, wan_index, plan.classid & 0xffffU});
  plan.filter_outcomes.assign(plan.filters.size(), std::nullopt);
  plan.classes = {{Kind::htb_class, listing.ifindex, plan.classid},
                  {Kind::htb_class, wan_index, plan.classid}};
}

// A class a filter may still send to stays as it is: parked, it would let that traffic
// through at the parked ceiling. The kernel refuses to delete such a class, not to change it.
void hold_classes(RemovalPlan& plan) {
  static const std::string held = "not parked: a filter may still send to it";
  const auto failed = [](const Outcome& o) { return o.has_value(); };
  const bool download_held =
      plan.classes.front().ifindex != 0 &&
      (plan.listing_failure || plan.held_by_others ||
       std::any_of(plan.filter_outcomes.begin(), plan.filter_outcomes.end() - 1, failed));
  plan.class_outcomes = {download_held ? Outcome(held) : std::nullopt,
                         plan.filter_outcomes.back() ? Outcome(held) : std::nullopt};
}

// Sends one kind of request of every plan, but those already decided, and files each outcome
// with its plan. An object on an interface that does not exist counts as done, as tc's
// "Cannot find device" does.
void run_stage(std::vector<RemovalPlan>& plans, std::vector<Deletion> RemovalPlan::*deletions_of,
               std::vector<Outcome> RemovalPlan::*outcomes_of, firewall_netlink::Socket* socket,
               const std::string& socket_failure) {
  const auto to_send = [&](const RemovalPlan& plan, std::size_t i) {
    return (plan.*deletions_of)[i].ifindex != 0 && !(plan.*outcomes_of)[i];
  };
  std::vector<Deletion> sent;
  for (const RemovalPlan& plan : plans) {
    const std::vector<Deletion>& deletions = plan.*deletions_of;
    for (std::size_t i = 0; i < deletions.size(); ++i) {
      if (to_send(plan, i)) sent.push_back(deletions[i]);
    }
  }
  if (sent.empty()) return;
  if (logger()->should_log(spdlog::level::debug)) {
    for (const RemovalPlan& plan : plans) {
      const std::vector<Deletion>& deletions = plan.*deletions_of;
      // The last of a client's filters and of its classes is the one on the WAN.
      for (std::size_t i = 0; i < deletions.size(); ++i) {
        if (!to_send(plan, i)) continue;
        logger()->debug(
            "rtnetlink: {}",
            internal::describe(deletions[i], i + 1 == deletions.size() ? std::string(WAN_IFACE)
                                                                       : plan.down_iface));
      }
    }
  }
  std::vector<Outcome> outcomes(sent.size());
  try {
    if (socket == nullptr) throw TcError(socket_failure);
    if (const auto& hook = internal::seams().before_deleting_objects) hook(sent);
    const std::vector<std::optional<internal::Refusal>> refusals =
        internal::delete_objects(*socket, sent);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // Already gone is as good as deleted.
      if (refusals[i] && refusals[i]->error != ENOENT &&
          !internal::is_ignorable(refusals[i]->text)) {
        outcomes[i] = "tc failed: " + refusals[i]->text;
      }
    }
  } catch (const std::system_error& e) {
    outcomes.assign(sent.size(), failure_text(e));
  } catch (const TcError& e) {
    outcomes.assign(sent.size(), e.what());
  }
  auto next = outcomes.begin();
  for (RemovalPlan& plan : plans) {
    for (std::size_t i = 0; i < (plan.*deletions_of).size(); ++i) {
      if (to_send(plan, i)) (plan.*outcomes_of)[i] = *next++;
    }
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
    logger()->debug("tc class park on {} for {}: {}", i == 0 ? plan.down_iface : WAN_IFACE, ip,
                    *plan.class_outcomes[i]);
  }
  logger()->info("unshaped {} (class {}, vlan={})", ip, plan.class_id, vlan_text(plan.client.vlan));
}

// Removes the clients' objects over one rtnetlink socket: a filter listing per download
// interface, then every filter deleted, then every class parked, many requests to a send.
void remove_clients(const std::vector<ClientAddress>& clients) {
  PrimaryIface primary;
  std::vector<RemovalPlan> plans;
  for (const ClientAddress& client : clients) {
    if (std::optional<RemovalPlan> plan = removal_plan(client, primary)) {
      plans.push_back(std::move(*plan));
    }
  }
  if (plans.empty()) return;
  std::optional<firewall_netlink::Socket> socket;
  std::string socket_failure;
  try {
    // Kept out of the programs other threads of the caller start meanwhile.
    socket.emplace(NETLINK_ROUTE, TC_TIMEOUT, SOCK_CLOEXEC);
  } catch (const std::system_error& e) {
    socket_failure = failure_text(e);
  }
  firewall_netlink::Socket* const kernel = socket ? &*socket : nullptr;
  // Held from the listing to the last park: no add's filter goes in between.
  const ClientsLock lock;
  const int wan_index = firewall_netlink::iface_index(WAN_IFACE);
  std::map<std::string, Listing> listings;
  for (RemovalPlan& plan : plans) {
    auto it = listings.find(plan.down_iface);
    if (it == listings.end()) {
      it = listings
               .emplace(plan.down_iface,
                        list_download_filters(kernel, socket_failure, plan.down_iface))
               .first;
    }
    plan_deletions(plan, it->second, wan_index);
  }
  run_stage(plans, &RemovalPlan::filters, &RemovalPlan::filter_outcomes, kernel, socket_failure);
  for (RemovalPlan& plan : plans) hold_classes(plan);
  run_stage(plans, &RemovalPlan::classes, &RemovalPlan::class_outcomes, kernel, socket_failure);
  for (const RemovalPlan& plan : plans) report_removal(plan);
}

}  // namespace

void remove_client_class(std::string_view ip, std::optional<std::int64_t> vlan) {
  remove_clients({{std::string(ip), vlan}});
}

void remove_client_classes(const std::vector<ClientAddress>& clients) {
  remove_clients(clients);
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
    if (internal::shows_parked(line)) continue;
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
