// What one pass of the loop reads once for its voucher step and its grant step: the rows of
// both tables, then the authorized set and the neighbour table. The rows come first: the
// portal adds a device's MAC to the set before it commits the row active, so a row read as
// active is already in a set read after it.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

// The refresh failures of a pass's present devices, by MAC.
struct RefreshFailures {
  std::map<std::string, std::string> vouchers;
  std::map<std::string, std::string> grants;
};

class PassReading {
 public:
  // lapsed_by_us: devices whose last renewal failed. One the neighbour table lists is taken as
  // still in the authorized set: had its renewal gone through it would be, so a lapse of its
  // element is no departure, and the pass renews it (putting it back) and bills it as present
  // instead of pausing its customer.
  explicit PassReading(std::set<std::string> lapsed_by_us = {})
      : lapsed_by_us_(std::move(lapsed_by_us)) {}

  // Read on the first call, on conn (a failed read throws and is tried again on the next
  // call); the same reading after that.
  const Reading& get(SQLite::Database& conn);

  // The present devices of both steps renewed for window_s (refresh_present: the vouchers'
  // batch, then the grants'), on one read of what is still active on conn, by the first step
  // that asks; the same answer to the second. The first step's refresh covers the second's
  // devices too, so that no step's writes or commands stand between the read and a batch: a
  // customer paused or revoked meanwhile would be put back online. A failed read throws and is
  // tried again on the next call.
  const RefreshFailures& refresh(SQLite::Database& conn, std::int64_t window_s, RefreshMark& mark);

 private:
  std::set<std::string> lapsed_by_us_;
  std::optional<Reading> reading_;
  std::optional<RefreshFailures> refreshed_;
};

}  // namespace taluvex::session
