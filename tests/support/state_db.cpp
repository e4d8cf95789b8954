// The helpers that need the whole schema, and so the config library: everything else in
// support.cpp needs the base library only, which the base folder's tests link alone.
#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/config/schema.hpp"
#include "support.hpp"

namespace taluvex::testing {

void fresh_db() {
  remove_db();
  schema::init_db();
}

void StateDbTest::SetUp() {
  ASSERT_TRUE(log::setup());
  fresh_db();
  clock::pin(pinned_at_);
}

void StateDbTest::TearDown() { clock::unpin(); }

}  // namespace taluvex::testing
