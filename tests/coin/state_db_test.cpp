// The start-up check of the state database: a healthy one passes and keeps no trace of the
// probe; one on a full disk fails, naming the file, although the insert was rolled back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "coin/state_db.hpp"
#include "common/base/db.hpp"
#include "daemon_process.hpp"
#include "support.hpp"

namespace coin = taluvex::coin;
namespace db = taluvex::db;
using taluvex::testing::ScopedMount;

TEST(CheckForCoins, HealthyDatabasePassesWithoutATrace) {
  taluvex::testing::fresh_db();
  auto conn = coin::open_state_db();
  EXPECT_NO_THROW(coin::check_for_coins(conn));
  EXPECT_EQ(db::count_coin_events_total(conn), 0);
}

TEST(CheckForCoins, FullDiskFailsAlthoughTheProbeIsRolledBack) {
  const std::filesystem::path dir = std::filesystem::path(db::DB_PATH).parent_path();
  ScopedMount small("tmpfs", dir, "tmpfs", 0, "size=2m,mode=0700");
  auto conn = coin::open_state_db();
  taluvex::coin::testing::fill_disk(dir / "filler");
  try {
    coin::check_for_coins(conn);
    FAIL() << "the check passed on a full disk";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "cannot use the state database /var/lib/taluvex/state.db: database or disk is "
                 "full");
  }
}
