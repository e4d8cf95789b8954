// What one pass of the loop reads once for its voucher step and its grant step: the rows of
// both tables, then the authorized set and the neighbour table. The rows come first: the
// portal adds a device's MAC to the set before it commits the row active, so a row read as
// active is already in a set read after it.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "session/grant_pass.hpp"
#include "session/presence.hpp"
#include "session/voucher_pass.hpp"

namespace taluvex::session {

struct Reading {
  std::int64_t now = 0;  // the pass's time, whole unix seconds
  VoucherRows vouchers;
  GrantRows grants;
  Snapshots snapshots;
};

// What the reading found active less the rows the pass itself ended (their addresses): what a
// pass takes as still active when its read after the writes failed twice. It errs towards
// holding a device: a row the other step ended since the reading still holds its own, and the
// set's time-out takes that one out. A session begun since the reading is not in it.
StillActive active_at_reading(const Reading& r, const std::set<const void*>& ended);

// The same, the ended rows those of writes that took and end a session (ends(decision)).
template <typename Decision, typename Ends>
StillActive active_at_reading(const Reading& r, const std::vector<Decision>& writes,
                              const std::vector<bool>& took, Ends&& ends) {
  std::set<const void*> ended;
  for (std::size_t i = 0; i < writes.size() && i < took.size(); ++i) {
    if (took[i] && ends(writes[i])) ended.insert(writes[i].row);
  }
  return active_at_reading(r, ended);
}

class PassReading {
 public:
  // Read on the first call, on conn (a failed read throws and is tried again on the next
  // call); the same reading after that.
  const Reading& get(SQLite::Database& conn);

 private:
  std::optional<Reading> reading_;
};

}  // namespace taluvex::session
