// The writes of a pass in pieces: each piece its own short immediate transaction of a bounded
// number of rows, so that a purchase, a connect or an admin write never waits behind the
// billing of every present client at once. A client's rows (those of one MAC) share a piece.
//
// A pass that bills in more than one piece leaves a mark first (the time it stamps on the rows
// it bills, in last_seen_at) and takes it away once its last piece is in. A pass that finds a
// mark left by a pass that was killed or failed between two pieces owes that billing: it bills
// the present clients the mark's pass did not stamp, stamping them the same, and no one anew,
// so that each client is billed once for that pass.
#pragma once

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/effects.hpp"

namespace taluvex::session {

inline constexpr std::size_t PIECE_ROWS = 500;
// The pause between two pieces: a writer waiting for the lock (its connection tries every half
// millisecond) takes it there instead of waiting for the whole train of pieces.
inline constexpr std::chrono::milliseconds PIECE_GAP{1};

// The indices of macs in pieces of at most bound rows (a client with more rows than that gets
// a piece of its own), each MAC's rows in one; a row without a MAC is a client of its own.
std::vector<std::vector<std::size_t>> pieces_of(const std::vector<std::string>& macs,
                                                std::size_t bound = PIECE_ROWS);

// The mark of one table's billing.
class BillingMark {
 public:
  explicit BillingMark(std::string path) : path_(std::move(path)) {}
  // The time an unfinished billing stamped; none when every billing finished. An unreadable
  // mark is an error: taking it for none would bill its pass's clients twice.
  std::optional<std::int64_t> unfinished() const;
  void leave(std::int64_t stamp) const;
  void clear() const;

 private:
  std::string path_;
};

inline const BillingMark VOUCHER_BILLING{"/var/lib/taluvex/session-billing-vouchers"};
inline const BillingMark GRANT_BILLING{"/var/lib/taluvex/session-billing-grants"};

// Runs write(updater, i) for every index of the pieces, a piece a transaction; took[i] is its
// answer. For a billing of its own in more than one piece, the mark is left (stamp) before the
// first and cleared after the last; an owed billing's mark is cleared after the last. What
// is still active is read once every piece is in, when a write that took ends a session
// (ends(i)): only an ending's teardown asks it, and at thousands of present clients the read
// is a good part of a pass. The first piece that fails stops the writes: the pieces before it
// stay written, and its failure is handed back (not thrown) so that the caller applies their
// effects before it raises it; an expiry written without its effects would never be read again.
// So is a read of what is still active that fails twice: still is none then, still_unread set,
// and the caller applies the effects on what its own reading knows (failure: the first one).
struct PieceWrites {
  std::vector<bool> took;
  std::optional<StillActive> still;
  bool still_unread = false;
  std::exception_ptr failure;
};

// What is still active read for out, tried once more when the read fails; a second failure is
// logged and kept in out (when it is the first).
void read_still(SQLite::Database& conn, PieceWrites& out);

template <typename Write, typename Ends>
PieceWrites write_in_pieces(SQLite::Database& conn,
                            const std::vector<std::vector<std::size_t>>& pieces,
                            std::size_t count, const BillingMark& mark, Billing billing,
                            std::int64_t stamp, Write&& write, Ends&& ends) {
  PieceWrites out;
  out.took.assign(count, false);
  const bool marked = billing == Billing::own && pieces.size() > 1;
  if (marked) mark.leave(stamp);
  for (const std::vector<std::size_t>& piece : pieces) {
    if (&piece != &pieces.front()) std::this_thread::sleep_for(PIECE_GAP);
    try {
      SQLite::Transaction txn = db::begin_immediate(conn);
      {
        Updater updater(conn);
        for (const std::size_t i : piece) out.took[i] = write(updater, i);
      }
      txn.commit();
    } catch (...) {
      for (const std::size_t i : piece) out.took[i] = false;
      out.failure = std::current_exception();
      break;
    }
  }
  if (!out.failure && (marked || billing == Billing::owed)) mark.clear();
  for (std::size_t i = 0; i < count; ++i) {
    if (out.took[i] && ends(i)) {
      read_still(conn, out);
      break;
    }
  }
  return out;
}

// A pass's decisions (each with the row it updates, the row with its MAC) written in pieces as
// above, what is still active read when a decision that took ends a session (ends(decision));
// none when there was nothing to write, in which case an owed billing, with no one left to
// bill, is finished.
template <typename Decision, typename Write, typename Ends>
std::optional<PieceWrites> write_decisions(SQLite::Database& conn,
                                           const std::vector<Decision>& decisions,
                                           const BillingMark& mark, Billing billing,
                                           std::int64_t stamp, Write&& write, Ends&& ends) {
  if (decisions.empty()) {
    if (billing == Billing::owed) mark.clear();
    return std::nullopt;
  }
  std::vector<std::string> macs;
  macs.reserve(decisions.size());
  for (const Decision& d : decisions) macs.push_back(d.row->mac);
  return write_in_pieces(conn, pieces_of(macs), decisions.size(), mark, billing, stamp,
                         std::forward<Write>(write),
                         [&](std::size_t i) { return ends(decisions[i]); });
}

}  // namespace taluvex::session
