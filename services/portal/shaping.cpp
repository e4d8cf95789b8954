#include "portal/shaping.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {

namespace {

struct PerClientCaps {
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
};

// The operator's per-client ceilings; none when either is zero or unreadable.
std::optional<PerClientCaps> per_client_caps() {
  const auto down = settings_store::read_integer("portal_bandwidth_per_client_down_kbps");
  const auto up = settings_store::read_integer("portal_bandwidth_per_client_up_kbps");
  if (!down || !up || *down == 0 || *up == 0) return std::nullopt;
  return PerClientCaps{*down, *up};
}

// The client's classes, with its segment's overrides. Throws tc::TcError for an address
// that is not IPv4.
struct Placement {
  tc::ClientCap cap;
  std::string iface;
  std::int64_t mark = 0;
};

Placement place(std::string_view ip, const PerClientCaps& caps) {
  const std::optional<std::int64_t> vlan = remote_vendos::vlan_for_ip(ip);
  const remote_vendos::Caps resolved = remote_vendos::bandwidth_for_vlan(
      vlan, {.per_client_down_kbps = caps.down_kbps, .per_client_up_kbps = caps.up_kbps});
  Placement p;
  p.mark = tc::class_minor_for_ip(ip, vlan);
  p.cap = {std::string(ip), resolved.per_client_down_kbps, resolved.per_client_up_kbps, vlan};
  p.iface = tc::download_iface_for_vlan(vlan);
  return p;
}

// The mark rule, then the counters; each replaces the address's earlier rules.
void mark_client(const Placement& p) {
  try {
    nft::add_client_mark(p.cap.ip, p.mark, p.iface);
  } catch (const nft::NftError& e) {
    logger()->warn("nft mark add for {} failed: {}", p.cap.ip, e.what());
  }
  try {
    nft::add_client_tether_counters(p.cap.ip, p.iface);
  } catch (const nft::NftError& e) {
    logger()->debug("tether counters for {} failed: {}", p.cap.ip, e.what());
  }
}

struct FoundVoucher {
  std::string mac;
  std::string ip;
};

// The MACs of the active vouchers, lower-cased, in the table's order; none when unreadable.
std::optional<std::vector<std::string>> active_voucher_macs() {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn, "SELECT mac FROM vouchers WHERE status='active' AND mac != ''");
    std::vector<std::string> macs;
    while (q.executeStep()) {
      const SQLite::Column mac = q.getColumn(0);
      if (!mac.isNull() && !mac.getString().empty()) macs.push_back(text::lower(mac.getString()));
    }
    return macs;
  } catch (const std::exception& e) {
    logger()->warn("active-voucher reconcile read failed: {}", e.what());
    return std::nullopt;
  }
}

// The vouchers whose device is in a neighbour table now.
std::vector<FoundVoucher> locate(const std::vector<std::string>& macs) {
  std::vector<FoundVoucher> found;
  if (macs.empty()) return found;
  const auto addresses = addresses_by_mac();
  for (const std::string& mac : macs) {
    const auto it = addresses.find(mac);
    if (it != addresses.end()) found.push_back({mac, it->second});
  }
  return found;
}

void reauthorize(const std::vector<FoundVoucher>& found) {
  std::vector<nft::MacTimeout> refresh;
  refresh.reserve(found.size());
  for (const FoundVoucher& v : found) refresh.push_back({v.mac, PRESENCE_WINDOW_SECS});
  for (const nft::MacFailure& f : nft::apply_authorized_changes(refresh, {})) {
    logger()->warn("reconcile re-auth failed (mac={}): {}", f.mac, f.message);
  }
}

// Chains just emptied take the clients' rules in a few transactions; the clients of one nft
// refuses, or every client when the chains hold older rules, are marked alone, replacing
// their earlier rules.
void mark_clients(const std::vector<Placement>& placed, bool chains_emptied) {
  if (!chains_emptied) {
    for (const Placement& p : placed) mark_client(p);
    return;
  }
  std::vector<nft::ClientMark> marks;
  marks.reserve(placed.size());
  for (const Placement& p : placed) marks.push_back({p.cap.ip, p.mark, p.iface});
  std::vector<nft::RefusedMarks> refused;
  try {
    refused = nft::add_client_marks_and_counters(marks);
  } catch (const nft::NftError& e) {
    logger()->warn("nft marks of {} clients in one batch failed, one by one instead: {}",
                   marks.size(), e.what());
    for (const Placement& p : placed) mark_client(p);
    return;
  }
  std::set<std::string> again;
  for (const nft::RefusedMarks& r : refused) {
    logger()->warn("nft marks of {} clients in one batch failed, one by one instead: {}",
                   r.clients.size(), r.failure);
    for (const nft::ClientMark& c : r.clients) again.insert(c.ip);
  }
  for (const Placement& p : placed) {
    if (again.contains(p.cap.ip)) mark_client(p);
  }
}

// Marks every client, then gives all their classes in one batch; the number shaped.
int reshape(const std::vector<FoundVoucher>& found, bool chains_emptied) {
  const std::optional<PerClientCaps> caps = per_client_caps();
  int reshaped = 0;
  std::vector<Placement> placed;
  for (const FoundVoucher& v : found) {
    try {
      if (caps) placed.push_back(place(v.ip, *caps));
      ++reshaped;
    } catch (const std::exception& e) {
      logger()->warn("reconcile: shaping {} (mac={}) failed: {}", v.ip, v.mac, e.what());
    }
  }
  if (placed.empty()) return reshaped;
  mark_clients(placed, chains_emptied);
  std::vector<tc::ClientCap> classes;
  classes.reserve(placed.size());
  for (const Placement& p : placed) classes.push_back(p.cap);
  tc::add_client_classes(classes);
  return reshaped;
}

}  // namespace

void apply_shaping(std::string_view ip) {
  if (!has_address(ip)) return;
  const std::optional<PerClientCaps> caps = per_client_caps();
  if (!caps) return;
  const Placement p = place(ip, *caps);
  mark_client(p);
  tc::add_client_class(p.cap.ip, p.cap.down_kbps, p.cap.up_kbps, p.cap.vlan);
}

void remove_shaping(std::string_view ip) {
  if (!has_address(ip)) return;
  try {
    nft::remove_client_mark(ip);
  } catch (const nft::NftError& e) {
    logger()->warn("nft mark remove for {} failed: {}", ip, e.what());
  }
  try {
    nft::remove_client_tether_counters(ip);
  } catch (const nft::NftError& e) {
    logger()->debug("tether counter remove for {} failed: {}", ip, e.what());
  }
  tc::remove_client_class(ip, remote_vendos::vlan_for_ip(ip));
}

void setup_bandwidth_tree() {
  const auto total_down = settings_store::read_integer("portal_bandwidth_total_wan_down_kbps");
  const auto total_up = settings_store::read_integer("portal_bandwidth_total_wan_up_kbps");
  if (!total_down || !total_up || *total_down == 0 || *total_up == 0) {
    logger()->warn("bandwidth settings missing; skipping tc setup");
    return;
  }
  bool chains_emptied = false;
  try {
    nft::reset_client_mark_chain();
    nft::reset_tether_chain();
    chains_emptied = true;
  } catch (const nft::NftError& e) {
    logger()->warn("nft client_mark chain reset failed: {}", e.what());
  }
  tc::setup_root_qdiscs(*total_down, *total_up);

  const std::optional<std::vector<std::string>> macs = active_voucher_macs();
  if (!macs) return;
  const std::vector<FoundVoucher> found = locate(*macs);
  if (!found.empty()) reauthorize(found);
  const int reshaped = reshape(found, chains_emptied);
  logger()->info("tc reconcile: re-shaped {} active vouchers (total down={} up={} kbps)", reshaped,
                 *total_down, *total_up);
}

}  // namespace taluvex::portal
