// The coin store in-process, on a real state database and spool, its retries on a clock the
// test moves: coins that wait for a lock wait in the spool, in order; the retry limit gives
// up with every coin spooled; a replaced database is reopened; a stop stores what is held.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "coin/coin_store.hpp"
#include "coin/spool.hpp"
#include "coin/state_db.hpp"
#include "common/base/db.hpp"
#include "daemon_process.hpp"
#include "support.hpp"

namespace coin = taluvex::coin;
namespace db = taluvex::db;
using taluvex::coin::testing::coin_rows;
using taluvex::coin::testing::eventually;
using taluvex::coin::testing::WriteLock;
using taluvex::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t T = 5'000'000 * MS;

// A monotonic clock that moves only when the test says so; waits poll it.
class ManualTime final : public coin::TimeSource {
 public:
  TimePoint now() override { return TimePoint(std::chrono::nanoseconds(now_ns_.load())); }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  TimePoint deadline, const std::function<bool()>& ready) override {
    while (!ready()) {
      if (deadline != TimePoint::max() && now() >= deadline) return false;
      cv.wait_for(lock, 1ms);
    }
    return true;
  }

  void advance(std::chrono::milliseconds d) {
    now_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::atomic<std::int64_t> now_ns_{1'000'000'000};
};

// Without a busy wait: a locked database answers at once, so the test runs on its own clock.
SQLite::Database open_without_busy_wait() {
  SQLite::Database conn = coin::open_state_db();
  conn.setBusyTimeout(0);
  return conn;
}

std::vector<coin::Coin> rows() {
  std::vector<coin::Coin> out;
  for (const auto& [ts_unix, ts_ns] : coin_rows()) out.push_back({ts_unix, ts_ns});
  return out;
}

// The level of the first line that contains text; empty when there is none.
std::string level_of(const LogCapture& log, const std::string& text) {
  const auto lines = log.lines();
  const auto levels = log.levels();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return levels[i];
  }
  return "";
}

class CoinStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    taluvex::testing::fresh_db();
    std::filesystem::remove(coin::SPOOL_PATH);
    spool_.emplace();
  }

  std::unique_ptr<coin::CoinStore> start_store() {
    auto store = std::make_unique<coin::CoinStore>(open_without_busy_wait(), *spool_, stats_,
                                                   time_, open_without_busy_wait);
    store->start();
    return store;
  }

  std::vector<coin::Coin> spooled() const { return spool_->read().coins; }
  bool accepted(std::int64_t n) const {
    return eventually([&] { return stats_.accepted.load() == n; });
  }

  std::optional<coin::CoinSpool> spool_;
  coin::CoinStats stats_;
  ManualTime time_;
};

const coin::Coin C1{1'700'000'001, T};
const coin::Coin C2{1'700'000'002, T + 1000 * MS};
const coin::Coin C3{1'700'000'003, T + 2000 * MS};

}  // namespace

TEST_F(CoinStoreTest, CoinsBehindALockWaitInTheSpoolInOrder) {
  LogCapture log;
  auto store = start_store();
  WriteLock lock;
  store->add(C1);
  ASSERT_TRUE(accepted(1));
  // Counted once spooled; the warning follows.
  EXPECT_TRUE(eventually([&] {
    return log.contains("coin insert failed, 1 coin(s) spooled, retrying: database is locked");
  }));
  EXPECT_EQ(spooled(), std::vector{C1});
  // Coins that arrive behind it are spooled as they come, without waiting for a retry.
  store->add(C2);
  store->add(C3);
  ASSERT_TRUE(accepted(3));
  EXPECT_EQ(spooled(), (std::vector{C1, C2, C3}));
  EXPECT_TRUE(rows().empty());

  lock.release();
  time_.advance(1s);
  ASSERT_TRUE(eventually([&] { return rows().size() == 3; }));
  EXPECT_EQ(rows(), (std::vector{C1, C2, C3}));
  ASSERT_TRUE(eventually([&] { return spooled().empty(); })) << "the spool is emptied";
  EXPECT_EQ(stats_.accepted.load(), 3) << "a spooled coin is counted once";
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(log.count("coin pulse #" + std::to_string(n) + " "), 1u);
  }
  store->finish();
}

TEST_F(CoinStoreTest, CoinThatGoesInAtOnceIsNeverSpooled) {
  LogCapture log;
  auto store = start_store();
  store->add(C1);
  ASSERT_TRUE(accepted(1));
  EXPECT_EQ(rows(), std::vector{C1});
  EXPECT_TRUE(eventually([&] { return log.contains("coin pulse #1 (ts_unix=1700000001)"); }));
  store->finish();
  EXPECT_EQ(std::filesystem::file_size(coin::SPOOL_PATH), 0u);
}

TEST_F(CoinStoreTest, RetryLimitGivesUpWithEveryCoinSpooled) {
  LogCapture log;
  auto store = start_store();
  WriteLock lock;
  store->add(C1);
  store->add(C2);
  ASSERT_TRUE(accepted(2));
  time_.advance(29s);
  EXPECT_FALSE(eventually([&] { return store->failed(); }, 1s)) << "not before the limit";
  time_.advance(2s);
  ASSERT_TRUE(eventually([&] { return store->failed(); }));
  EXPECT_TRUE(log.contains("coin insert still failing after 30 s, 2 coin(s) spooled: database is "
                           "locked"));
  // A coin that comes before the loop has ended goes to the spool too.
  store->add(C3);
  ASSERT_TRUE(accepted(3));
  try {
    store->finish();
    FAIL() << "finish() hid the insert error";
  } catch (const SQLite::Exception& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(spooled(), (std::vector{C1, C2, C3}));

  // The next start, once the lock is gone.
  lock.release();
  auto conn = coin::open_state_db();
  EXPECT_EQ(coin::replay_spool(conn, *spool_), 3u);
  EXPECT_EQ(rows(), (std::vector{C1, C2, C3}));
}

TEST_F(CoinStoreTest, ReplacedDatabaseIsReopenedAndGetsTheCoin) {
  LogCapture log;
  auto store = start_store();
  store->add(C1);
  ASSERT_TRUE(accepted(1));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::string(db::DB_PATH) + suffix);
  }
  store->add(C2);
  ASSERT_TRUE(accepted(2));
  // Not the unlinked file: the new one.
  ASSERT_TRUE(eventually([] {
    try {
      return rows() == std::vector{C2};
    } catch (const SQLite::Exception&) {
      return false;  // not created yet
    }
  }));
  EXPECT_EQ(level_of(log, "state database /var/lib/taluvex/state.db was replaced or deleted; "
                         "spooling the held coins and reopening it"),
            "ERROR");
  store->finish();
  EXPECT_TRUE(spooled().empty());
  auto conn = db::open_db(true);
  EXPECT_EQ(db::get_config(conn).at("coin_pulse_ms"), "80") << "created by init_db";
}

TEST_F(CoinStoreTest, StopStoresTheHeldCoinOnceTheLockIsGone) {
  auto store = start_store();
  WriteLock lock;
  store->add(C1);
  ASSERT_TRUE(accepted(1));
  auto finished = std::async(std::launch::async, [&] { store->finish(); });
  EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout) << "a stop waits for the row";
  lock.release();
  time_.advance(1s);
  finished.get();
  EXPECT_EQ(rows(), std::vector{C1});
  EXPECT_TRUE(spooled().empty());
}
