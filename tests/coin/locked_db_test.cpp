// Another service holding the database's write lock: the daemon keeps the coins it accepted
// and stores them, in order, once the lock is gone; after the retry limit it gives up.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "common/access/coin_link.hpp"
#include "common/base/db.hpp"
#include "daemon_process.hpp"
#include "fake_gpio.hpp"
#include "support.hpp"

namespace coin_link = taluvex::coin_link;
namespace db = taluvex::db;
namespace fake_gpio = taluvex::coin::fake_gpio;
using taluvex::coin::testing::coin_rows;
using taluvex::coin::testing::set_config;
using taluvex::coin::testing::start_watching;
using namespace std::chrono_literals;

namespace {

// Runs the coin daemon as its own process while this one holds the database's write lock, and
// follows a coin from the injected edge to its stored row. The daemon is started first, then the
// lock is taken and an edge injected. The tests steer by the daemon's log: its warning that a coin
// is held proves that the insert was refused before the next step is taken.
constexpr std::int64_t MS = 1'000'000;
// 5'000'000 ms, which is 5'000 s on the clock of the edge time stamps, in nanoseconds.
constexpr std::int64_t T = 5'000'000 * MS;
// The text includes the number of coins held, so exactly one edge may be injected before waiting
// for it.
const char* const HELD =
    "WARNING coin insert failed, keeping 1 coin(s) and retrying: database is locked";

// Another connection's write transaction, as a busy service holds it.
class WriteLock {
 public:
  // IMMEDIATE takes the write lock as the transaction begins. A deferred one would lock nothing
  // until its first write, and this class never writes.
  WriteLock() : conn_(db::open_db()) { tx_.emplace(conn_, SQLite::TransactionBehavior::IMMEDIATE); }
  void release() { tx_.reset(); }

 private:
  SQLite::Database conn_;
  // Declared after the connection so that it is destroyed first. It is never committed, so ending
  // it rolls back and frees the lock.
  std::optional<SQLite::Transaction> tx_;
};

class LockedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    taluvex::testing::fresh_db();
    fake_gpio::reset();
    set_config("device_role", "vendo");
  }
};

}  // namespace

TEST_F(LockedDatabase, CoinsWaitForTheLockAndArriveInOrder) {
  auto daemon = start_watching();
  WriteLock lock;
  fake_gpio::inject({T});
  ASSERT_TRUE(daemon->wait_for(HELD)) << daemon->output();
  fake_gpio::inject({T + 1000 * MS, T + 2000 * MS});
  // Held, not counted: the counter never runs ahead of the stored rows.
  EXPECT_EQ(coin_link::status().accepted, 0);
  lock.release();
  // The third coin's line means that all three are stored, so the rows can be read without a
  // further wait.
  ASSERT_TRUE(daemon->wait_for("coin pulse #3")) << daemon->output();
  const auto rows = coin_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].second, T);
  EXPECT_EQ(rows[1].second, T + 1000 * MS);
  EXPECT_EQ(rows[2].second, T + 2000 * MS);
  EXPECT_EQ(coin_link::status().accepted, 3);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(), 0);
}

TEST_F(LockedDatabase, StopSignalStillStoresTheHeldCoin) {
  auto daemon = start_watching();
  WriteLock lock;
  fake_gpio::inject({T});
  ASSERT_TRUE(daemon->wait_for(HELD)) << daemon->output();
  daemon->signal(SIGTERM);
  // The lock is kept until the daemon reports the signal. Released sooner, the coin might be
  // stored before the stop began, and the test would prove nothing.
  ASSERT_TRUE(daemon->wait_for("received signal 15, shutting down"));
  lock.release();
  EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
  EXPECT_GE(daemon->find("INFO shutting down — accepted=1 rejected=0"), 0) << daemon->output();
  EXPECT_EQ(coin_rows().size(), 1u);
}

TEST_F(LockedDatabase, LockThatOutlastsTheRetryLimitEndsTheRun) {
  auto daemon = start_watching();
  WriteLock lock;
  fake_gpio::inject({T});
  // The daemon gives up after 30 s of retries; the wait is much longer to leave room for a slow
  // machine.
  EXPECT_NE(daemon->wait_exit(120s), 0);
  EXPECT_GE(daemon->find("ERROR coin insert still failing after 30 s, 1 coin(s) not stored: "
                         "database is locked"),
            0)
      << daemon->output();
  // The lost coin counts as neither accepted nor rejected, and the run still goes through its
  // orderly shutdown before it reports the failure.
  EXPECT_GE(daemon->find("INFO shutting down — accepted=0 rejected=0"), 0);
  EXPECT_GE(daemon->find("INFO taluvex-coin stopped"), 0);
  EXPECT_GE(daemon->find("ERROR taluvex-coin failed: database is locked"), 0);
  lock.release();
  EXPECT_TRUE(coin_rows().empty());
}
