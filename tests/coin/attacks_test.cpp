// The coin daemon attacked as a program (its test build, real SQLite): kills, locks, a
// deleted or damaged database, a full disk, a flood of edges during a lock, a hang-up. After
// each, every coin the daemon counted is a coin_events row with its original time stamps,
// and a daemon that cannot store coins takes none.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coin/spool.hpp"
#include "common/access/coin_link.hpp"
#include "common/base/db.hpp"
#include "daemon_process.hpp"
#include "fake_gpio.hpp"
#include "support.hpp"

namespace coin_link = taluvex::coin_link;
namespace db = taluvex::db;
namespace fake_gpio = taluvex::coin::fake_gpio;
using taluvex::coin::testing::COIN_FAKE_BIN;
using taluvex::coin::testing::coin_rows;
using taluvex::coin::testing::DaemonProcess;
using taluvex::coin::testing::eventually;
using taluvex::coin::testing::every;
using taluvex::coin::testing::fill_disk;
using taluvex::coin::testing::set_config;
using taluvex::coin::testing::start_watching;
using taluvex::coin::testing::WriteLock;
using taluvex::testing::ScopedMount;
using namespace std::chrono_literals;

namespace {

using Rows = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t T = 5'000'000 * MS;
const std::filesystem::path STATE_DIR = std::filesystem::path(db::DB_PATH).parent_path();


// What the run that met the attack did: its exit status, its output, and (ts_unix,
// ts_monotonic_ns) of every coin it counted, from its "coin pulse" lines paired in order with
// the edges it was given (every one of them a coin); and the rows stored in the end.
struct Outcome {
  int exit_status = 0;
  std::string output;
  Rows counted;
  Rows rows;
};

// Called once the attack is over and the daemon recovered (edges empty: it never ran).
Outcome outcome_of(DaemonProcess& daemon, int exit_status, const std::vector<std::int64_t>& edges,
                   int from_line = 0) {
  Outcome out{exit_status, daemon.output(), {}, edges.empty() ? Rows{} : coin_rows()};
  const std::regex pulse(R"(INFO coin pulse #\d+ \(ts_unix=(\d+)\))");
  const auto lines = daemon.lines();
  for (std::size_t i = static_cast<std::size_t>(from_line); i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, pulse)) continue;
    const std::size_t k = out.counted.size();
    out.counted.emplace_back(std::stoll(m[1]), k < edges.size() ? edges[k] : -1);
  }
  return out;
}

int stop(DaemonProcess& daemon) {
  daemon.signal(SIGTERM);
  return daemon.wait_exit();
}

// The next start stores what the spool holds, before it takes a coin.
void restart_stores_spooled(std::size_t coins) {
  fake_gpio::reset();
  auto again = start_watching();
  EXPECT_GE(again->find("INFO coin spool: " + std::to_string(coins) +
                        " coin(s) stored with their original time stamps"),
            0)
      << again->output();
  EXPECT_EQ(stop(*again), 0);
}


Outcome kill_while_coins_wait_behind_a_lock() {
  auto daemon = start_watching();
  WriteLock lock;
  const auto edges = every(T, 200 * MS, 5);
  fake_gpio::inject(edges);
  EXPECT_TRUE(daemon->wait_for("coin pulse #5")) << daemon->output();
  // Killed once the coins are known to wait in the spool, not while the first write still
  // waits on the lock.
  EXPECT_TRUE(daemon->wait_for("WARNING coin insert failed")) << daemon->output();
  daemon->signal(SIGKILL);
  const int status = daemon->wait_exit();
  lock.release();
  restart_stores_spooled(5);
  return outcome_of(*daemon, status, edges);
}

// Whether the daemon's coin-store thread sleeps, as SQLite's wait for another writer's lock
// does (between its tries).
bool store_thread_sleeps(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string comm;
    std::string wchan;
    std::ifstream(task.path() / "comm") >> comm;
    std::ifstream(task.path() / "wchan") >> wchan;
    if (comm == "coin-store" && wchan == "hrtimer_nanosleep") return true;
  }
  return false;
}

// Killed while the store waits on a held lock to insert a coin it has taken: the coin was
// put on disk before anything was waited for.
Outcome kill_inside_an_insert_wait() {
  auto daemon = start_watching();
  WriteLock lock;
  const std::vector<std::int64_t> edges{T};
  fake_gpio::inject(edges);
  EXPECT_TRUE(eventually([&] { return store_thread_sleeps(daemon->pid()); }))
      << daemon->output();
  daemon->signal(SIGKILL);
  const int status = daemon->wait_exit();
  lock.release();
  restart_stores_spooled(1);
  return outcome_of(*daemon, status, edges);
}

Outcome lock_past_the_retry_limit() {
  auto daemon = start_watching();
  WriteLock lock;
  const auto edges = every(T, 200 * MS, 3);
  fake_gpio::inject(edges);
  const int status = daemon->wait_exit(90s);
  EXPECT_GE(daemon->find("ERROR taluvex-coin failed: database is locked"), 0) << daemon->output();
  EXPECT_EQ(fake_gpio::state().at("slot_level"), "0");
  // A restart under the same lock refuses to start and keeps the spool.
  fake_gpio::reset();
  DaemonProcess refused(COIN_FAKE_BIN);
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_GE(refused.find("ERROR taluvex-coin failed: cannot use the state database "
                         "/var/lib/taluvex/state.db: database is locked"),
            0)
      << refused.output();
  EXPECT_TRUE(fake_gpio::state().empty()) << "no line claimed";
  lock.release();
  restart_stores_spooled(3);
  return outcome_of(*daemon, status, edges);
}

Outcome database_deleted_mid_train() {
  auto daemon = start_watching();
  const auto edges = every(T, 200 * MS, 5);
  fake_gpio::inject({edges.begin(), edges.begin() + 2});
  EXPECT_TRUE(daemon->wait_for("coin pulse #2")) << daemon->output();
  const int deleted_at = static_cast<int>(daemon->lines().size());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::string(db::DB_PATH) + suffix);
  }
  fake_gpio::inject({edges.begin() + 2, edges.end()});
  EXPECT_TRUE(daemon->wait_for("coin pulse #5")) << daemon->output();
  const int status = stop(*daemon);
  // The rows to find are those of the coins after the deletion.
  return outcome_of(*daemon, status, {edges.begin() + 2, edges.end()}, deleted_at);
}

// Start on a database that cannot take a coin: it never powers the slot.
Outcome start_refused() {
  DaemonProcess daemon(COIN_FAKE_BIN);
  const int status = daemon.wait_exit();
  EXPECT_TRUE(fake_gpio::state().empty()) << "no line claimed";
  EXPECT_FALSE(std::filesystem::exists(coin_link::COIN_SOCKET));
  return outcome_of(daemon, status, {});
}

Outcome damaged_coin_events_page() {
  {
    auto conn = db::open_db();
    SQLite::Transaction txn(conn);
    SQLite::Statement insert(conn,
                             "INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (?, ?)");
    for (int i = 0; i < 2000; ++i) {
      db::bind_all(insert, 1'700'000'000, i);
      insert.exec();
      insert.reset();
    }
    txn.commit();
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  int page = 0;
  int page_size = 0;
  {
    auto conn = db::open_db(true);
    page = conn.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'coin_events'");
    page_size = conn.execAndGet("PRAGMA page_size");
  }
  std::fstream file(db::DB_PATH, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(page - 1) * page_size);
  const std::string garbage(64, '\xee');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  file.close();
  return start_refused();
}

Outcome full_disk_at_start() {
  ScopedMount small("tmpfs", STATE_DIR, "tmpfs", 0, "size=2m,mode=0700");
  taluvex::testing::fresh_db();
  set_config("device_role", "vendo");
  // Another service has the database open, as on the box.
  auto other = db::open_db();
  other.execAndGet("SELECT COUNT(*) FROM config");
  fill_disk(STATE_DIR / "filler");
  return start_refused();
}

Outcome forty_pulses_during_a_lock() {
  auto daemon = start_watching();
  const auto edges = every(T, 250 * MS, 40);
  {
    WriteLock lock;
    // As a customer drops them: 4 a second, 10 s under the lock, many times the kernel's
    // queue of 16 and many insert attempts.
    for (const std::int64_t edge : edges) {
      fake_gpio::inject({edge});
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(daemon->wait_for("coin pulse #40")) << daemon->output();
    EXPECT_TRUE(coin_rows().empty());
  }
  EXPECT_TRUE(eventually([] { return coin_rows().size() == 40; })) << daemon->output();
  EXPECT_EQ(fake_gpio::state().count("edges_dropped"), 0u) << "no edge was lost";
  const int status = stop(*daemon);
  return outcome_of(*daemon, status, edges);
}

Outcome hang_up() {
  auto daemon = start_watching();
  const auto edges = every(T, 200 * MS, 1);
  fake_gpio::inject(edges);
  EXPECT_TRUE(daemon->wait_for("coin pulse #1"));
  coin_link::slot_on();
  daemon->signal(SIGHUP);
  const int status = daemon->wait_exit();
  int at = 0;
  for (const char* line : {"INFO received signal 1, shutting down",
                           "INFO shutting down — accepted=1 rejected=0", "INFO slot power → OFF",
                           "INFO taluvex-coin stopped"}) {
    at = daemon->find(line, at);
    EXPECT_GE(at, 0) << "missing, or out of order: " << line;
  }
  const auto s = fake_gpio::state();
  EXPECT_EQ(s.at("slot_level"), "0");
  EXPECT_EQ(s.at("slot"), "released");
  EXPECT_FALSE(std::filesystem::exists(coin_link::COIN_SOCKET));
  return outcome_of(*daemon, status, edges);
}

Outcome disk_fills_while_watching() {
  ScopedMount small("tmpfs", STATE_DIR, "tmpfs", 0, "size=2m,mode=0700");
  taluvex::testing::fresh_db();
  set_config("device_role", "vendo");
  auto daemon = start_watching();
  fill_disk(STATE_DIR / "filler");
  const auto edges = every(T, 200 * MS, 5);
  fake_gpio::inject(edges);
  EXPECT_TRUE(daemon->wait_for("coin pulse #5")) << daemon->output();
  std::filesystem::remove(STATE_DIR / "filler");
  EXPECT_TRUE(eventually([] { return coin_rows().size() == 5; })) << daemon->output();
  const int status = stop(*daemon);
  return outcome_of(*daemon, status, edges);
}

// Coins still on their way as the slot goes off at a stop, and one the kernel queued just
// before: the stop reads the line on after the slot is off and counts all of them.
Outcome coins_in_flight_at_a_stop() {
  auto daemon = start_watching();
  coin_link::slot_on();
  const auto edges = every(T, 200 * MS, 3);
  fake_gpio::inject({edges[0]});
  EXPECT_TRUE(daemon->wait_for("coin pulse #1")) << daemon->output();
  fake_gpio::inject_at_next_set({edges[1], edges[2]});
  const int status = stop(*daemon);
  EXPECT_EQ(coin_rows().size(), edges.size()) << daemon->output();
  EXPECT_EQ(fake_gpio::state().at("slot_level"), "0");
  return outcome_of(*daemon, status, edges);
}

// The spool deleted while coins wait in it behind a lock: the next coin's write notices, the
// file is made again with every coin it held, and the kill loses none of them.
Outcome spool_deleted_then_kill() {
  auto daemon = start_watching();
  WriteLock lock;
  const auto edges = every(T, 200 * MS, 4);
  fake_gpio::inject({edges.begin(), edges.begin() + 2});
  EXPECT_TRUE(daemon->wait_for("coin pulse #2")) << daemon->output();
  std::filesystem::remove(taluvex::coin::SPOOL_PATH);
  fake_gpio::inject({edges.begin() + 2, edges.end()});
  EXPECT_TRUE(daemon->wait_for("coin pulse #4")) << daemon->output();
  EXPECT_TRUE(daemon->wait_for("WARNING coin insert failed")) << daemon->output();
  daemon->signal(SIGKILL);
  const int status = daemon->wait_exit();
  lock.release();
  restart_stores_spooled(4);
  return outcome_of(*daemon, status, edges);
}

struct Attack {
  const char* name;
  std::function<Outcome()> run;
  int exit_status;   // of the run that met it
  const char* line;  // in that run's output
  bool takes_coins;  // false: the daemon refused to start
};

}  // namespace

TEST(CoinDaemonUnderAttack, NoCountedCoinIsLost) {
  const Attack attacks[] = {
      {"kill -9 while coins wait behind a held lock", kill_while_coins_wait_behind_a_lock,
       128 + SIGKILL, "WARNING coin insert failed", true},
      {"kill -9 inside an insert's wait for the lock", kill_inside_an_insert_wait, 128 + SIGKILL,
       "INFO coin pulse #1", true},
      {"a lock held past the retry limit", lock_past_the_retry_limit, 1,
       "ERROR coin insert still failing after 30 s, 3 coin(s) spooled: database is locked", true},
      {"database files deleted mid-train", database_deleted_mid_train, 0,
       "ERROR state database /var/lib/taluvex/state.db was replaced or deleted", true},
      {"a damaged coin_events page at start", damaged_coin_events_page, 1,
       "ERROR taluvex-coin failed: cannot use the state database /var/lib/taluvex/state.db: ",
       false},
      {"a full disk at start", full_disk_at_start, 1,
       "ERROR taluvex-coin failed: cannot use the state database /var/lib/taluvex/state.db: ",
       false},
      {"40 pulses during a lock", forty_pulses_during_a_lock, 0, "coin pulse #40", true},
      {"SIGHUP", hang_up, 0, "INFO received signal 1, shutting down", true},
      {"the disk fills up while watching", disk_fills_while_watching, 0,
       "database or disk is full", true},
      {"coins on their way as a stop switches the slot off", coins_in_flight_at_a_stop, 0,
       "INFO coin pulse #3", true},
      {"the spool deleted, then kill -9", spool_deleted_then_kill, 128 + SIGKILL,
       "WARNING coin insert failed", true},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    taluvex::testing::fresh_db();
    set_config("device_role", "vendo");
    std::filesystem::remove(taluvex::coin::SPOOL_PATH);
    fake_gpio::reset();
    const Outcome out = attack.run();
    EXPECT_EQ(out.exit_status, attack.exit_status) << out.output;
    EXPECT_NE(out.output.find(attack.line), std::string::npos) << out.output;
    if (attack.takes_coins) {
      EXPECT_FALSE(out.counted.empty());
      EXPECT_EQ(out.rows, out.counted) << "every counted coin is a row, with its time stamps";
    } else {
      EXPECT_TRUE(out.counted.empty());
    }
  }
}
