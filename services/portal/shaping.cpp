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

// The client's mark and, when the per-client caps are known, its classes with its segment's
// overrides. Throws tc::TcError for an address that is not IPv4.
struct Placement {
  tc::ClientCap cap;  // the rates are meaningful only when shaped
  bool shaped = false;
  std::string iface;
  std::int64_t mark = 0;
};

Placement place(std::string_view ip, const std::optional<PerClientCaps>& caps) {
  const std::optional<std::int64_t> vlan = remote_vendos::vlan_for_ip(ip);
  Placement p;
  p.mark = tc::class_minor_for_ip(ip, vlan);
  p.cap = {std::string(ip), 0, 0, vlan};
  p.iface = tc::download_iface_for_vlan(vlan);
  if (caps) {
    const remote_vendos::Caps resolved = remote_vendos::bandwidth_for_vlan(
        vlan, {.per_client_down_kbps = caps->down_kbps, .per_client_up_kbps = caps->up_kbps});
    p.cap.down_kbps = resolved.per_client_down_kbps;
    p.cap.up_kbps = resolved.per_client_up_kbps;
    p.shaped = true;
  }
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

// The devices that are paying now, lower-cased: the active vouchers' to be let through, and
// the paused ones whose device is let through all the same (paused by a pass that judged an
// older look at the set), which keep their shaping for as long as they are. None when
// unreadable.
struct PayingMacs {
  std::vector<std::string> active;
  std::vector<std::string> let_through;
};

std::optional<PayingMacs> paying_macs() {
  PayingMacs paying;
  std::vector<std::string> paused;
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        "SELECT mac, status FROM vouchers WHERE status IN ('active', 'paused') "
                        "AND mac != ''");
    while (q.executeStep()) {
      const SQLite::Column mac = q.getColumn(0);
      if (mac.isNull() || mac.getString().empty()) continue;
      (q.getColumn(1).getString() == "active" ? paying.active : paused)
          .push_back(text::lower(mac.getString()));
    }
  } catch (const std::exception& e) {
    logger()->warn("active-voucher reconcile read failed: {}", e.what());
    return std::nullopt;
  }
  if (paused.empty()) return paying;
  std::string failure;
  const std::optional<std::vector<std::string>> authorized = nft::dump_authorized_macs(failure);
  if (!authorized) {
    logger()->warn("reconcile: the authorized set could not be read ({}); paused vouchers left "
                   "unshaped",
                   failure);
    return paying;
  }
  const std::set<std::string> in_set(authorized->begin(), authorized->end());
  for (std::string& mac : paused) {
    if (in_set.contains(mac)) paying.let_through.push_back(std::move(mac));
  }
  return paying;
}

// The vouchers whose device is in a neighbour table now.
std::vector<PresentClient> locate(const std::vector<std::string>& macs) {
  std::vector<PresentClient> found;
  if (macs.empty()) return found;
  const auto addresses = addresses_by_mac();
  for (const std::string& mac : macs) {
    const auto it = addresses.find(mac);
    if (it != addresses.end()) found.push_back({mac, it->second});
  }
  return found;
}

// Each device gets at least this window, but an element that holds more keeps its time: the
// session daemon renews it, and its stop may have made it longer than this window to carry the
// device through a restart in progress. A set that cannot be read gets every device renewed.
void reauthorize(const std::vector<PresentClient>& found) {
  std::set<std::string> held_longer;
  if (const auto listed = nft::read_authorized_macs()) {
    for (const nft::AuthorizedMac& e : *listed) {
      if (!e.expires_s || *e.expires_s > PRESENCE_WINDOW_SECS) held_longer.insert(e.mac);
    }
  }
  std::vector<nft::MacTimeout> refresh;
  refresh.reserve(found.size());
  for (const PresentClient& v : found) {
    if (!held_longer.contains(v.mac)) refresh.push_back({v.mac, PRESENCE_WINDOW_SECS});
  }
  if (refresh.empty()) return;
  for (const nft::MacFailure& f : nft::apply_authorized_changes(refresh, {})) {
    logger()->warn("reconcile re-auth failed (mac={}): {}", f.mac, f.message);
  }
}

// The clients keep the marks and counters they have (a restart or a reload must not reset
// their counts); those without them get them in a few transactions, and the clients of one
// nft refuses are marked alone.
void mark_clients(const std::vector<Placement>& placed) {
  std::vector<nft::ClientMark> marks;
  marks.reserve(placed.size());
  for (const Placement& p : placed) marks.push_back({p.cap.ip, p.mark, p.iface});
  std::vector<nft::RefusedMarks> refused;
  try {
    refused = nft::keep_client_marks_and_counters(marks);
  } catch (const nft::NftError& e) {
    logger()->warn("nft marks of {} in one batch failed, one by one instead: {}",
                   text::count_of(marks.size(), "client", "clients"), e.what());
    for (const Placement& p : placed) mark_client(p);
    return;
  }
  std::set<std::string> again;
  for (const nft::RefusedMarks& r : refused) {
    logger()->warn("nft marks of {} in one batch failed, one by one instead: {}",
                   text::count_of(r.clients.size(), "client", "clients"), r.failure);
    for (const nft::ClientMark& c : r.clients) again.insert(c.ip);
  }
  for (const Placement& p : placed) {
    if (again.contains(p.cap.ip)) mark_client(p);
  }
}

// The number of the vouchers' and of the grants' devices shaped.
struct Reshaped {
  int vouchers = 0;
  int grants = 0;
};

// Marks every client, the vouchers' devices and the grants' in the same transactions, then
// gives all their classes in one batch: a rebuild costs the same few processes whatever the
// number of clients, and each gets its class back before the rebuild returns.
Reshaped reshape(const std::vector<PresentClient>& vouchers,
                 const std::vector<PresentClient>& grants) {
  const std::optional<PerClientCaps> caps = per_client_caps();
  Reshaped reshaped;
  std::vector<Placement> placed;
  std::set<std::string> placed_ips;
  const auto place_each = [&](const std::vector<PresentClient>& clients, int& count) {
    for (const PresentClient& c : clients) {
      try {
        Placement p = place(c.ip, caps);
        ++count;
        // A device that holds a voucher and a grant at one address is shaped once.
        if (placed_ips.insert(c.ip).second) placed.push_back(std::move(p));
      } catch (const std::exception& e) {
        logger()->warn("reconcile: shaping {} (mac={}) failed: {}", c.ip, c.mac, e.what());
      }
    }
  };
  place_each(vouchers, reshaped.vouchers);
  place_each(grants, reshaped.grants);
  if (placed.empty()) return reshaped;
  // The mark is the device's way out, caps or none.
  mark_clients(placed);
  if (!caps) return reshaped;
  std::vector<tc::ClientCap> classes;
  classes.reserve(placed.size());
  for (const Placement& p : placed) classes.push_back(p.cap);
  tc::add_client_classes(classes);
  return reshaped;
}

void log_grants(const Reshaped& reshaped, const std::vector<PresentClient>& grants) {
  if (!grants.empty()) {
    logger()->info("tc reconcile: re-shaped {} active grants", reshaped.grants);
  }
}

}  // namespace

void apply_shaping(std::string_view ip) {
  if (!has_address(ip)) return;
  // The firewall forwards only a marked client: caps that are zero or cannot be read (a busy
  // database) cost the client its classes, never its way out.
  const Placement p = place(ip, per_client_caps());
  mark_client(p);
  if (p.shaped) tc::add_client_class(p.cap.ip, p.cap.down_kbps, p.cap.up_kbps, p.cap.vlan);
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

void setup_bandwidth_tree(const std::vector<PresentClient>& grants) {
  // Before the totals are read: the firewall forwards only marked clients, and without the
  // chain that marks them a portal started while the settings were unreadable would hold every
  // customer at the portal until the next rebuild.
  try {
    nft::ensure_client_mark_chain();
    nft::ensure_tether_chain();
  } catch (const nft::NftError& e) {
    logger()->warn("nft client_mark chain reset failed: {}", e.what());
  }
  const auto total_down = settings_store::read_integer("portal_bandwidth_total_wan_down_kbps");
  const auto total_up = settings_store::read_integer("portal_bandwidth_total_wan_up_kbps");
  if (!total_down || !total_up || *total_down == 0 || *total_up == 0) {
    logger()->warn("bandwidth settings missing; skipping tc setup");
    log_grants(reshape({}, grants), grants);
    return;
  }
  tc::setup_root_qdiscs(*total_down, *total_up);

  const std::optional<PayingMacs> paying = paying_macs();
  if (!paying) {
    log_grants(reshape({}, grants), grants);
    return;
  }
  std::set<std::string> macs(paying->active.begin(), paying->active.end());
  const std::set<std::string> active_macs = macs;
  macs.insert(paying->let_through.begin(), paying->let_through.end());
  const std::vector<PresentClient> found = locate({macs.begin(), macs.end()});
  std::vector<PresentClient> active;
  for (const PresentClient& v : found) {
    if (active_macs.contains(v.mac)) active.push_back(v);
  }
  if (!active.empty()) reauthorize(active);
  const Reshaped reshaped = reshape(found, grants);
  logger()->info("tc reconcile: re-shaped {} active vouchers (total down={} up={} kbps)",
                 reshaped.vouchers, *total_down, *total_up);
  log_grants(reshaped, grants);
}

}  // namespace taluvex::portal
