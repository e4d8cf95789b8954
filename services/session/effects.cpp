/*
 * Turns a pass's decisions into nft, conntrack and shaping changes. Renewals from outside a pass
 * first narrow their devices to those the neighbour table lists, then go through renew_held, which
 * reads the active MACs under the renewals' lock and sends one batch per list, noting the outcome
 * in the caller's RefreshMark. Endings run after the writes: set removal first, then connections,
 * then shaping, each skipping what an active session still holds. A failed nft batch comes back as
 * failures by MAC rather than as an exception.
 */
#include "session/effects.hpp"

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/firewall/conntrack.hpp"
#include "common/firewall/nft.hpp"
#include "session/logger.hpp"
#include "session/renewal_seams.hpp"
#include "session/teardown.hpp"

namespace taluvex::session {

namespace {

// When nft refuses the transaction every MAC carries its message; when it cannot even be
// started, every MAC carries that failure.
std::vector<nft::MacFailure> apply_batch(const std::vector<nft::MacTimeout>& refresh,
                                         const std::vector<std::string>& remove) {
  try {
    return nft::apply_authorized_changes(refresh, remove);
  } catch (const std::exception& e) {
    // Callers take a MAC missing from the answer as done, so a throw has to name every MAC of both
    // lists; an empty answer would count them all as renewed or removed.
    std::vector<nft::MacFailure> failures;
    failures.reserve(refresh.size() + remove.size());
    for (const nft::MacTimeout& item : refresh) failures.push_back({item.mac, e.what()});
    for (const std::string& mac : remove) failures.push_back({mac, e.what()});
    return failures;
  }
}

// The tracked connections of the devices taken out go too: the forward chain would pass
// their open connections on. A device whose removal failed is still let through, and a device
// or an address an active session holds belongs to that session.
void remove_macs(const std::vector<Expiry>& expiries, const StillActive& still,
                 const Neighbours& neighbours) {
  // Starts as the MACs asked to leave, one entry each however many expiries name them, and loses
  // those whose removal failed; the second loop reads it as the devices really out.
  std::set<std::string> removed;
  std::vector<std::string> remove;
  for (const Expiry& e : expiries) {
    if (e.ending != Ending::leaves_set || e.mac.empty() || still.macs.contains(e.mac)) continue;
    if (removed.insert(e.mac).second) remove.push_back(e.mac);
  }
  if (!remove.empty()) {
    for (const nft::MacFailure& failure : apply_batch({}, remove)) {
      logger()->warn("nft remove failed for {}: {}", failure.mac, failure.message);
      removed.erase(failure.mac);
    }
  }
  std::set<conntrack::Device> seen;
  std::vector<conntrack::Device> devices;
  for (const Expiry& e : expiries) {
    // Only leaves_set has to be found in removed: a paused or out_of_set device left the set
    // earlier, so its connections end without a removal here.
    if (still.macs.contains(e.mac) ||
        (e.ending == Ending::leaves_set && !removed.contains(e.mac))) {
      continue;
    }
    conntrack::Device device{.mac = e.mac,
                             .ip = teardown_address(e.client_ip, e.mac, neighbours).value_or("")};
    // Duplicates are judged on MAC and address together, so one MAC seen at two addresses gives
    // two entries.
    if (seen.insert(device).second) devices.push_back(std::move(device));
  }
  conntrack::end_device_connections(devices, "sessions ended", still.ips);
}

void tear_down(const std::vector<Expiry>& expiries, const StillActive& still,
               const Neighbours& neighbours) {
  std::set<std::string> done;
  std::vector<std::string> addresses;
  for (const Expiry& e : expiries) {
    if (e.ending == Ending::pause) continue;
    const std::optional<std::string> address = teardown_address(e.client_ip, e.mac, neighbours);
    if (!address) continue;
    // Either match keeps the shaping: the address alone may already serve another device's active
    // session.
    if (still.macs.contains(e.mac) || still.ips.contains(*address)) {
      logger()->debug("shaping of {} kept: an active session still holds it", *address);
      continue;
    }
    if (done.insert(*address).second) addresses.push_back(*address);
  }
  if (!addresses.empty()) teardown_shaping(addresses);
}

}  // namespace

SQLite::Statement& Updater::statement(const char* sql) {
  // The key is the pointer, not the text: pass string literals, since a buffer refilled at the
  // same address would get the statement prepared for its old text.
  std::unique_ptr<SQLite::Statement>& q = prepared_[sql];
  if (!q) q = std::make_unique<SQLite::Statement>(conn_, sql);
  return *q;
}

std::map<std::string, std::string> refresh_present(const std::set<std::string>& held,
                                                   const std::vector<std::string>& macs,
                                                   std::int64_t window_s, RefreshMark& mark) {
  std::map<std::string, std::string> failures;
  std::set<std::string> seen;
  std::vector<nft::MacTimeout> refresh;
  for (const std::string& mac : macs) {
    // With held {a, b} and macs {a, a, c}, only a is renewed, once.
    if (held.contains(mac) && seen.insert(mac).second) refresh.push_back({mac, window_s});
  }
  // Returns before mark is touched, so a pass with nobody to renew leaves first() unset and the
  // next wait is counted from the pass's end.
  if (refresh.empty()) return failures;
  for (nft::MacFailure& failure : apply_batch(refresh, {})) {
    failures.emplace(std::move(failure.mac), std::move(failure.message));
  }
  std::vector<std::string> renewed;
  renewed.reserve(refresh.size());
  for (const nft::MacTimeout& item : refresh) {
    if (!failures.contains(item.mac)) renewed.push_back(item.mac);
  }
  // Called even when every renewal failed: first() is then set with no MACs added. A later list in
  // the same pass adds MACs but leaves that time alone.
  mark.note(clock::monotonic_ns(), renewed);
  mark.note_failed(failures);
  return failures;
}

std::vector<std::map<std::string, std::string>> renew_held(
    SQLite::Database& conn, const std::vector<std::vector<std::string>>& lists,
    std::int64_t window_s, RefreshMark& mark) {
  // Must stay ahead of the read and in scope until the last batch returns. When the lock is not
  // obtained, the renewals go on with only the warning.
  const nft::RenewalHold renewals;
  if (!renewals.held()) logger()->warn("renewal without the renewals' lock: {}", renewals.error());
  const std::set<std::string> held = read_active_macs(conn);
  // Runs with held already read and no batch sent yet, the gap in which a concurrent Pause
  // matters.
  if (const auto& hook = renewal_seams().before_batch) hook();
  std::vector<std::map<std::string, std::string>> failures;
  failures.reserve(lists.size());
  for (const std::vector<std::string>& macs : lists) {
    failures.push_back(refresh_present(held, macs, window_s, mark));
  }
  return failures;
}

namespace {

// The devices of macs (every device an active session holds when none) that the neighbour
// table lists, renewed.
Renewal refresh_listed(const std::set<std::string>* macs, std::int64_t window_s,
                       RefreshMark& mark) {
  Renewal done;
  const Neighbours neighbours = Neighbours::read();
  const std::optional<std::set<std::string>>& present = neighbours.present_macs();
  // An unavailable neighbour table renews nobody and answers all zeros, before the database is
  // opened.
  if (!present) return done;
  SQLite::Database conn = db::open_db(true);
  std::vector<std::string> still_there;
  for (const std::string& mac : macs ? *macs : read_active_macs(conn)) {
    if (present->contains(mac)) still_there.push_back(mac);
  }
  done.listed = still_there.size();
  if (still_there.empty()) return done;
  const std::size_t before = mark.macs().size();
  const std::vector<std::map<std::string, std::string>> failures =
      renew_held(conn, {still_there}, window_s, mark);
  for (const auto& [mac, message] : failures.front()) {
    logger()->warn("nft refresh failed for {}: {}", mac, message);
    ++done.failed;
  }
  // Counts only MACs new to mark. With 5 listed, 1 failed and 1 no longer held by a session, mark
  // grows by 3; the caller can tell the last one from 5 - 3 - 1.
  done.renewed = mark.macs().size() - before;
  return done;
}

}  // namespace

Renewal refresh_overdue(const std::set<std::string>& macs, std::int64_t window_s,
                        RefreshMark& mark) {
  return refresh_listed(&macs, window_s, mark);
}

// The null list means every active device. The active MACs are then read twice, here to build the
// list and again under the lock, so one paused in between is dropped.
Renewal refresh_active(std::int64_t window_s, RefreshMark& mark) {
  return refresh_listed(nullptr, window_s, mark);
}

seams::Slot<RenewalSeams> installed_renewal_seams;

void apply_expiries(const std::vector<Expiry>& expiries, const StillActive& still,
                    const Neighbours& neighbours) {
  if (expiries.empty()) return;
  // The set goes first: with the shaping removed before it, a device still let through would run
  // unshaped in the meantime.
  remove_macs(expiries, still, neighbours);
  tear_down(expiries, still, neighbours);
}

void retry_owed_endings() {
  if (!conntrack::owes()) return;
  StillActive still;
  try {
    SQLite::Database conn = db::open_db(true);
    still = read_still_active(conn);
  } catch (const std::exception& e) {
    logger()->warn("owed connection endings wait: active sessions not read: {}", e.what());
    // Going on with an empty still would end the connections of devices that active sessions hold.
    return;
  }
  conntrack::retry_owed(still.macs, still.ips);
}

}  // namespace taluvex::session
