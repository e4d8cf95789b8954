// What the voucher pass and the grant pass share once they have decided: the refresh of the
// present devices, the conditional updates (written in pieces, pieces.hpp), then the firewall
// and shaping effects of the transitions that took. No write lock is ever held across a command: a portal purchase or a
// coin waiting on the database must not outwait its busy time-out while nft or tc runs.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/access/still_active.hpp"
#include "common/base/db.hpp"
#include "session/presence.hpp"

namespace taluvex::session {

// What is still active once a pass's updates are in: an expiry on one of them must not strip
// a session that goes on.
using still_active::read_active_macs;
using still_active::read_still_active;
using still_active::StillActive;

// The billing a pass's writes hold: none, a billing of their own (stamped with the pass's time),
// or the one an unfinished billing owes (pieces.hpp).
enum class Billing { none, own, owed };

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

// When a pass first renewed the present devices' elements (clock::monotonic_ns), and which
// devices it renewed: the loop counts the wait before the next pass from that time, so that
// nothing after the refresh stretches the time an element must last, and a pass that starts
// late renews those devices again before anything else. A step that fails after its refresh
// has still noted it.
class RefreshMark {
 public:
  void note(std::int64_t at_ns, const std::vector<std::string>& macs) {
    if (!first_) first_ = at_ns;
    macs_.insert(macs.begin(), macs.end());
  }
  void note_failed(const std::map<std::string, std::string>& failures) {
    for (const auto& [mac, message] : failures) failed_.insert(mac);
  }
  const std::optional<std::int64_t>& first() const { return first_; }
  const std::set<std::string>& macs() const { return macs_; }
  // The devices whose renewal failed.
  const std::set<std::string>& failed() const { return failed_; }

 private:
  std::optional<std::int64_t> first_;
  std::set<std::string> macs_;
  std::set<std::string> failed_;
};

// The first effect of every pass: the present devices' elements renewed for window_s, in one
// nft transaction, before the pass bills or decides anything else, so that neither a wait
// for the write lock nor the billing can hold it back. Only MACs that an active voucher or
// grant still holds when the batch is built are renewed (held: what read_active_macs answered
// just before): a customer who paused since the pass read its rows stays off. Notes the batch
// and its failures in mark; answers the failures by MAC, for the pass's own lines.
std::map<std::string, std::string> refresh_present(const std::set<std::string>& held,
                                                   const std::vector<std::string>& macs,
                                                   std::int64_t window_s, RefreshMark& mark);

// refresh_present of each list of macs, on one read on conn of the devices an active session
// holds, all under the renewals' lock (nft::RenewalHold) from that read until the last batch
// has committed: a Pause that took a device off meanwhile is written before the read or waits
// for the batches. The failures of each list, in the lists' order. A failed read throws.
std::vector<std::map<std::string, std::string>> renew_held(
    SQLite::Database& conn, const std::vector<std::vector<std::string>>& lists,
    std::int64_t window_s, RefreshMark& mark);

// What a renewal outside a pass did, for its caller's line.
struct Renewal {
  std::size_t listed = 0;   // the devices asked of that the neighbour table lists
  std::size_t renewed = 0;  // of those, the ones an active session holds, renewed
  std::size_t failed = 0;   // the ones whose renewal failed
};

// What a pass that starts late does before it reads the authorized set: the devices the last
// pass renewed are renewed again, those an active session still holds and the neighbour table
// still lists. A pass that outlasted the elements' window let them lapse; its lateness is no
// disconnect of the customers, who would otherwise be paused for it. Failures are logged.
Renewal refresh_overdue(const std::set<std::string>& macs, std::int64_t window_s,
                        RefreshMark& mark);

// The same for every device an active session holds and the neighbour table lists: what the
// first pass after a restart in the same boot does, so that a device whose element lapsed
// while the daemon was down, or whose customer paid meanwhile, is no departure.
Renewal refresh_active(std::int64_t window_s, RefreshMark& mark);

// What a transition that took does to its session's device. Connections end in every case
// but none: the forward chain would otherwise pass them on unbilled.
enum class Ending {
  none,        // a bill, or a stale pending voucher, which never had a device
  pause,       // out of the set already; it keeps its shaping for a resume
  out_of_set,  // out of the set already; its shaping goes
  leaves_set,  // its MAC leaves the set and its shaping goes
};

// A session that ended or paused.
struct Expiry {
  std::string mac;  // lower-cased, may be empty
  std::optional<std::string> client_ip;
  Ending ending = Ending::leaves_set;
};

// After the pass's writes: one nft transaction removing the expiries' MACs that no active
// session holds (failures logged, "nft remove failed for ..."), one netlink batch ending the
// tracked connections, at every address they use that no active session holds, of the devices
// out of the set that no active session holds (a device whose removal failed is still let
// through, and keeps them), then the teardowns of the expiries whose device and address no
// active session holds. still is what was active once the writes were in.
void apply_expiries(const std::vector<Expiry>& expiries, const StillActive& still,
                    const Neighbours& neighbours);

// The connections an earlier ending (of any service) could not end, tried again unless an
// active session holds the device again; nothing is read when nothing is owed. Never throws:
// what it cannot do stays owed.
void retry_owed_endings();

}  // namespace taluvex::session
