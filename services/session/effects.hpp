// What the voucher pass and the grant pass share once they have decided: one short write
// transaction, then the firewall and shaping effects of the transitions that took. No write
// lock is ever held across a command: a portal purchase or a coin waiting on the database
// must not outwait its busy time-out while nft or tc runs.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/db.hpp"
#include "session/presence.hpp"

namespace taluvex::session {

// The decision for a session while the authorized set or the neighbour table could not be
// read, unless its deadline or allowance ran out or it has no MAC: left alone. A failed read
// is no empty set; taking it for one would pause every connected customer.
inline constexpr int LEFT_ALONE = 0;

// The devices and addresses of every voucher and grant still active once a pass's updates
// are in: an expiry on one of them must not strip a session that goes on (a voucher and a
// grant on one device).
struct StillActive {
  std::set<std::string> macs;  // lower-cased, trimmed
  std::set<std::string> ips;
};
StillActive read_still_active(SQLite::Database& conn);

// Runs the conditional updates of a pass, each statement prepared once.
class Updater {
 public:
  explicit Updater(SQLite::Database& conn) : conn_(conn) {}
  // True when the update changed a row: the transition took.
  template <typename... Args>
  bool operator()(const char* sql, const Args&... args) {
    SQLite::Statement& q = statement(sql);
    q.reset();
    q.clearBindings();
    db::bind_all(q, args...);
    return q.exec() > 0;
  }

 private:
  SQLite::Statement& statement(const char* sql);
  SQLite::Database& conn_;
  std::map<const char*, std::unique_ptr<SQLite::Statement>> prepared_;
};

// Runs updates(Updater&) in one BEGIN IMMEDIATE transaction, reads what is still active and commits at
// once. An error leaves nothing written.
template <typename Updates>
StillActive write_transaction(SQLite::Database& conn, Updates&& updates) {
  SQLite::Transaction txn = db::begin_immediate(conn);
  {
    Updater update(conn);
    updates(update);
  }
  StillActive still = read_still_active(conn);
  txn.commit();
  return still;
}

// A session that ended: its device leaves the authorized set when remove_mac is set, and its
// objects go.
struct Expiry {
  std::string mac;  // lower-cased, may be empty
  std::optional<std::string> client_ip;
  bool remove_mac = false;
};

struct Effects {
  std::vector<std::string> refresh;  // present devices, renewed for the window
  std::vector<Expiry> expiries;
};

// One nft transaction for every refresh and removal (a MAC still active is not removed, and
// no MAC is both refreshed and removed), then the teardowns of the expiries whose device and
// address no active session holds. still is what the pass's write transaction saw, none when
// it wrote nothing; with it, only MACs still active are refreshed. Removal failures are
// logged here ("nft remove failed for ..."); refresh failures are returned, by MAC, for the
// pass's own lines.
std::map<std::string, std::string> apply_effects(const Effects& effects,
                                                 const std::optional<StillActive>& still,
                                                 const Neighbours& neighbours,
                                                 std::int64_t window_s);

}  // namespace taluvex::session
