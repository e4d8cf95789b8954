// The coin spool and its replay: records survive as written, damaged ones are skipped
// without taking their neighbours along, the replay stores each coin once with its original
// time stamps, and a full disk still takes spooled coins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "coin/spool.hpp"
#include "coin/state_db.hpp"
#include "common/base/db.hpp"
#include "daemon_process.hpp"
#include "support.hpp"

namespace coin = taluvex::coin;
namespace db = taluvex::db;
using taluvex::coin::testing::coin_rows;
using taluvex::coin::testing::fill_disk;
using taluvex::coin::testing::WriteLock;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;
using taluvex::testing::TempDir;

namespace {

// Exercises the spool file and the replay that moves its records into the database. The spool
// tests append coins, then cut, damage, delete or replace the file behind the open object and
// compare what read() returns. The replay tests use the spool at its default path with a fresh
// database. A replay stores the rows first and clears the spool after, so a kill between the two
// leaves a coin in both places, and the next replay has to recognise it.
constexpr std::int64_t T = 5'000'000'000'000'000;
// The three coins lie one second apart in wall time but a single nanosecond apart in monotonic
// time, so a comparison that rounds the stamps would confuse them.
const coin::Coin C1{1'700'000'001, T};
const coin::Coin C2{1'700'000'002, T + 1};
const coin::Coin C3{1'700'000'003, T + 2};
// Size of one record in the file, so record n, counted from 0, starts at n * 24.
constexpr std::size_t RECORD = 24;

// Rewrites bytes of the file in place.
void overwrite(const std::filesystem::path& p, std::size_t at, const std::string& bytes) {
  // Opening for both reading and writing keeps the contents. With out alone the file would be
  // truncated and every record lost, not just the damaged one.
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}


}  // namespace

TEST(CoinSpool, RecordsComeBackInOrderUntilCleared) {
  TempDir dir;
  const auto path = dir.path() / "coin.spool";
  {
    coin::CoinSpool spool(path);
    spool.append(C1);
    spool.append(C2);
  }
  // The first spool object is gone by now, so C1 and C2 can only come from the file, and C3 has to
  // land behind them.
  coin::CoinSpool reopened(path);
  reopened.append(C3);
  EXPECT_EQ(reopened.read().coins, (std::vector{C1, C2, C3}));
  EXPECT_EQ(reopened.read().damaged, 0u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  reopened.clear();
  EXPECT_TRUE(reopened.read().coins.empty());
  reopened.append(C2);
  EXPECT_EQ(reopened.read().coins, std::vector{C2});
}

// A spool file deleted or replaced under the open spool: the next write makes the file again
// at its path with every record it held, and nothing of the other file is kept.
TEST(CoinSpool, AMovedFileIsMadeAgainWithItsRecords) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> moves[] = {
      {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"replaced",
       [](const std::filesystem::path& p) {
         {
           coin::CoinSpool other(p.string() + ".other");
           // C3 is never given to the spool under test, so finding it later would mean that the
           // foreign file was read or extended.
           other.append(C3);
         }
         std::filesystem::rename(p.string() + ".other", p);
       }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir.path() / "coin.spool";
    coin::CoinSpool spool(path);
    spool.append(C1);
    spool.append(C2);
    move(path);
    // Appending C2 a second time is deliberate: the spool keeps equal records, and leaves telling
    // duplicates apart to the replay.
    spool.append(C2);
    EXPECT_EQ(spool.read().coins, (std::vector{C1, C2, C2}));
    move(path);
    // Clearing has to notice the move as well. If it emptied only the file it still had open, the
    // replaced case would leave C3 at the path for the next start to read.
    spool.clear();
    EXPECT_TRUE(coin::CoinSpool(path).read().coins.empty());
  }
}

TEST(CoinSpool, DamagedRecordsAreSkippedAlone) {
  struct Case {
    const char* name;
    std::size_t at;  // offset of the damage
    std::string bytes;
    bool cut = false;  // the file ends after the damage
    std::vector<coin::Coin> left;
  };
  // The cut falls at byte 2 * 24 + 10 = 58, ten bytes into the third record. The changed time
  // stamp byte is at 24 + 9 = 33, inside the second. A zeroed record must count as damaged and not
  // as a coin with zero stamps.
  const Case cases[] = {
      {"a power cut in the last record", 2 * RECORD + 10, "", true, {C1, C2}},
      {"a record that came back zeroed", RECORD, std::string(RECORD, '\0'), false, {C1, C3}},
      {"one flipped byte in a time stamp", RECORD + 9, "\x7f", false, {C1, C3}},
      {"a foreign first record", 0, "XXXX", false, {C2, C3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "coin.spool";
    coin::CoinSpool spool(path);
    for (const coin::Coin& coin : {C1, C2, C3}) spool.append(coin);
    // Cutting comes before the overwrite, which for this case has no bytes to write and leaves the
    // shortened file alone.
    if (c.cut) std::filesystem::resize_file(path, c.at);
    overwrite(path, c.at, c.bytes);
    const auto contents = spool.read();
    EXPECT_EQ(contents.coins, c.left);
    EXPECT_EQ(contents.damaged, 1u);
  }
}

TEST(CoinSpool, FullDiskStillTakesSpooledCoins) {
  TempDir dir;
  ScopedMount small("tmpfs", dir.path(), "tmpfs", 0, "size=256k");
  // The spool is opened while the disk still has space, since it must secure its room before the
  // filler takes the rest. It is also declared after the mount, so its file is closed before the
  // mount object goes.
  coin::CoinSpool spool(dir.path() / "coin.spool");
  fill_disk(dir.path() / "filler");
  // The second round shows that the room survives a clear: its 100 records, 2400 bytes, must fit
  // again with the disk still full.
  for (int round = 0; round < 2; ++round) {
    std::vector<coin::Coin> written;
    for (std::int64_t i = 0; i < 100; ++i) {
      written.push_back({1'700'000'000 + i, T + i});
      ASSERT_NO_THROW(spool.append(written.back())) << "coin " << i << " of round " << round;
    }
    EXPECT_EQ(spool.read().coins, written);
    // Emptied, the spool keeps its room.
    spool.clear();
  }
}

TEST(ReplaySpool, StoresEachCoinOnceWithItsTimeStamps) {
  taluvex::testing::fresh_db();
  // The default path outlives a single test, so records left there would be replayed into this
  // one.
  std::filesystem::remove(coin::SPOOL_PATH);
  coin::CoinSpool spool;
  for (const coin::Coin& c : {C1, C2, C3}) spool.append(c);
  auto conn = coin::open_state_db();
  // Stored before a kill that came ahead of the spool's clearing.
  coin::insert_coin_event(conn, C1.ts_unix, C1.ts_monotonic_ns);
  LogCapture log;
  // Three records are spooled but C1 already has its row, so only two count as stored.
  EXPECT_EQ(coin::replay_spool(conn, spool), 2u);
  EXPECT_TRUE(log.contains("coin spool: 2 coin(s) stored with their original time stamps"));
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
      {C1.ts_unix, C1.ts_monotonic_ns},
      {C2.ts_unix, C2.ts_monotonic_ns},
      {C3.ts_unix, C3.ts_monotonic_ns}};
  EXPECT_EQ(coin_rows(), expected);
  EXPECT_TRUE(spool.read().coins.empty());
  log.clear();
  // With the spool cleared, a second replay finds nothing to store and must not write a line about
  // it.
  EXPECT_EQ(coin::replay_spool(conn, spool), 0u);
  EXPECT_TRUE(log.lines().empty()) << "an empty spool says nothing";
}

TEST(ReplaySpool, RefusedDatabaseLeavesTheSpoolAsItWas) {
  taluvex::testing::fresh_db();
  std::filesystem::remove(coin::SPOOL_PATH);
  coin::CoinSpool spool;
  spool.append(C1);
  spool.append(C2);
  auto conn = coin::open_state_db();
  // With no busy timeout the refused write throws at once instead of waiting for a lock that this
  // same thread holds.
  conn.setBusyTimeout(0);
  WriteLock lock;
  EXPECT_THROW(coin::replay_spool(conn, spool), SQLite::Exception);
  // Both coins must still be there, in order: the spool holds their only copy until the rows are
  // stored.
  EXPECT_EQ(spool.read().coins, (std::vector{C1, C2}));
  EXPECT_TRUE(coin_rows().empty());
}
