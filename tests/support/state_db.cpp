// The helpers that need the whole schema, and so the config library: everything else in
// support.cpp needs the base library only, which the base folder's tests link alone.
#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/base/db.hpp"
#include "common/config/schema.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

namespace taluvex::testing {

void fresh_db() {
  remove_db();
  schema::init_db();
}

void record_board(std::int64_t vlan, const std::string& ip, const std::string& mac) {
  SQLite::Database conn = db::open_db(false);
  remote_vendos::claim_board_in(conn, vlan, ip, mac, clock::now_unix());
}

void StateDbTest::SetUp() {
  ASSERT_TRUE(log::setup());
  fresh_db();
  clock::pin(pinned_at_);
}

void StateDbTest::TearDown() { clock::unpin(); }

}  // namespace taluvex::testing
