// What one pass of the loop reads once for its voucher step and its grant step: the rows of
// both tables, then the authorized set and the neighbour table. The rows come first: the
// portal adds a device's MAC to the set before it commits the row active, so a row read as
// active is already in a set read after it.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>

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

class PassReading {
 public:
  // Read on the first call, on conn (a failed read throws and is tried again on the next
  // call); the same reading after that.
  const Reading& get(SQLite::Database& conn);

 private:
  std::optional<Reading> reading_;
};

}  // namespace taluvex::session
