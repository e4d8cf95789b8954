#include "session/pass_reading.hpp"

#include "common/base/clock.hpp"

namespace taluvex::session {

const Reading& PassReading::get(SQLite::Database& conn) {
  if (reading_) return *reading_;
  Reading r;
  r.now = clock::now_unix();
  r.vouchers = read_voucher_rows(conn, r.now);
  r.grants = read_grant_rows(conn, r.now);
  r.snapshots = take_snapshots();
  return reading_.emplace(std::move(r));
}

}  // namespace taluvex::session
