// The daemon's three settings: seeding of a fresh database, stored texts and the timing they
// give (billing never more often than once a minute, the idle timeout kept within 15 s and a
// day), unreadable databases; and the connection-tracking files over a fixture /proc.
#include "session/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "session/conntrack.hpp"
#include "session_support.hpp"

namespace fs = std::filesystem;
namespace wall = taluvex::clock;
using taluvex::session::config_line;
using taluvex::session::conntrack_count;
using taluvex::session::derive_timing;
using taluvex::session::KEY_IDLE_TIMEOUT;
using taluvex::session::KEY_PENDING_MAX_AGE;
using taluvex::session::KEY_TICK_INTERVAL;
using taluvex::session::read_settings;
using taluvex::session::Timing;
using taluvex::session::tune_conntrack;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::read_file;
using taluvex::testing::TempDir;
using taluvex::testing::write_file;

namespace {

struct Row {
  std::string value;
  std::int64_t updated_at = 0;
  bool operator==(const Row&) const = default;
};

// Reads the raw text past read_settings, so a test can tell what is stored from what is used. No
// row gives nullopt, which differs from a row with an empty text.
std::optional<Row> config_row(const std::string& key) {
  SQLite::Database conn = taluvex::db::open_db(true);
  SQLite::Statement q(conn, "SELECT value, updated_at FROM config WHERE key=?");
  q.bind(1, key);
  if (!q.executeStep()) return std::nullopt;
  return Row{q.getColumn(0).getString(), q.getColumn(1).getInt64()};
}

// Each test starts from a new database. The clock is released even after a test that never pinned
// it, so no pin reaches the next one.
class SessionSettings : public ::testing::Test {
 protected:
  void SetUp() override { taluvex::session::testing::fresh_state(); }
  void TearDown() override { wall::unpin(); }
};

}  // namespace

TEST_F(SessionSettings, FreshDatabaseIsSeededAndStoredRowsAreKept) {
  wall::pin(1'800'000'000.7);
  // The first read also writes the missing rows. They are dated 1'800'000'000, the pinned time
  // without its fraction.
  const Timing fresh = derive_timing(read_settings());
  EXPECT_EQ(fresh, (Timing{60, 3600, 30, 10, 25}));
  EXPECT_EQ(config_line(fresh),
            "config: bill_interval=60s idle_timeout=30s (nft window 25s) presence_pass=10s "
            "pending_max_age=3600s");
  EXPECT_EQ(config_row(KEY_TICK_INTERVAL), (Row{"60", 1'800'000'000}));
  EXPECT_EQ(config_row(KEY_PENDING_MAX_AGE), (Row{"3600", 1'800'000'000}));
  EXPECT_EQ(config_row(KEY_IDLE_TIMEOUT), (Row{"30", 1'800'000'000}));

  // put_config dates its rows 1. Finding that 1 again after a read at 1'900'000'000 shows that
  // seeding left the existing rows alone, spaces in the text included.
  put_config(KEY_TICK_INTERVAL, " 90 ");
  put_config(KEY_PENDING_MAX_AGE, "7200");
  put_config(KEY_IDLE_TIMEOUT, "45");
  wall::pin(1'900'000'000);
  // An idle timeout of 45 gives a pass every 15 s, a third of it, and a window of 30 s.
  EXPECT_EQ(derive_timing(read_settings()), (Timing{90, 7200, 45, 15, 30}));
  EXPECT_EQ(config_row(KEY_TICK_INTERVAL), (Row{" 90 ", 1}));
  EXPECT_EQ(config_row(KEY_IDLE_TIMEOUT), (Row{"45", 1}));
}

// A billing pass charges a whole minute: a shorter interval would overcharge. Unusable texts
// fall back to the default silently and stay as they are.
TEST_F(SessionSettings, TickInterval) {
  // Anything under 60 or not a whole number is used as 60, and surrounding spaces are ignored.
  // There is no upper limit: a number too big for 64 bits is used as INT64_MAX.
  const struct {
    const char* stored;
    std::int64_t used;
  } cases[] = {{"0", 60}, {"-5", 60}, {"30", 60}, {"59", 60}, {"60", 60}, {" 90 ", 90},
               {"1.5", 60}, {"abc", 60}, {"", 60}, {"99999999999999999999", INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    put_config(KEY_TICK_INTERVAL, c.stored);
    LogCapture logs;
    EXPECT_EQ(derive_timing(read_settings()).tick_interval_s, c.used);
    // The rejected text is still in the row with its old date, so the default was used without
    // being written back.
    EXPECT_EQ(config_row(KEY_TICK_INTERVAL), (Row{c.stored, 1}));
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST_F(SessionSettings, IdleTimeoutGivesPassIntervalAndWindow) {
  // The expected pass is a third of the idle timeout, rounded down, and the window is the larger
  // of pass + 15 and idle - pass. For 18 that is 6 and max(21, 12) = 21; for 100 it is 33 and
  // max(48, 67) = 67; at 45 both forms give 30. Numbers out of range go to the nearer limit, 15 or
  // 86400, while text that is no number gives the default 30.
  const struct {
    std::optional<const char*> stored;
    std::int64_t idle, pass, window;
  } cases[] = {
      {std::nullopt, 30, 10, 25}, {"30", 30, 10, 25},      {"0", 15, 5, 20},
      {"10", 15, 5, 20},          {"15", 15, 5, 20},       {"-40", 15, 5, 20},
      {"16", 16, 5, 20},          {"18", 18, 6, 21},       {"45", 45, 15, 30},
      {"100", 100, 33, 67},       {"86400", 86400, 28800, 57600},
      {"86401", 86400, 28800, 57600},
      {"99999999999999999999999", 86400, 28800, 57600},
      {"letters", 30, 10, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("missing"));
    // The row is removed each time so that the missing case really has none, whatever the case
    // before it stored.
    taluvex::testing::exec_sql("DELETE FROM config WHERE key='session_idle_timeout_s'");
    if (c.stored) put_config(KEY_IDLE_TIMEOUT, *c.stored);
    const Timing t = derive_timing(read_settings());
    EXPECT_EQ(t.idle_timeout_s, c.idle);
    EXPECT_EQ(t.presence_interval_s, c.pass);
    EXPECT_EQ(t.nft_window_s, c.window);
  }
}

TEST_F(SessionSettings, UnreadableDatabaseGivesDefaults) {
  // The database still opens here, so each key fails on its own and gives its own message.
  taluvex::testing::exec_sql("DROP TABLE config");
  {
    LogCapture logs;
    EXPECT_EQ(derive_timing(read_settings()), (Timing{60, 3600, 30, 10, 25}));
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "config read failed for session_tick_interval_s: no such table: config — "
                  "using default 60",
                  "config read failed for pending_voucher_max_age_s: no such table: config — "
                  "using default 3600",
                  "config read failed for session_idle_timeout_s: no such table: config — "
                  "using default 30"}));
  }
  // The file and its write-ahead log companions go first, since the directory made next needs the
  // path free.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(std::string(taluvex::db::DB_PATH) + suffix);
  }
  // A directory cannot be opened as a database, so the failure comes before any key is read and
  // gives a single message for all three.
  fs::create_directory(taluvex::db::DB_PATH);
  LogCapture logs;
  EXPECT_EQ(derive_timing(read_settings()), (Timing{60, 3600, 30, 10, 25}));
  ASSERT_EQ(logs.lines().size(), 1u);
  // Only the two ends are checked, as the middle is the error's own text.
  EXPECT_TRUE(logs.lines()[0].starts_with("config read failed: "));
  EXPECT_TRUE(logs.lines()[0].ends_with(" — using defaults"));
  // Frees the path again, so that the next test can create its database file there.
  fs::remove(taluvex::db::DB_PATH);
}

TEST(Conntrack, TuningOverAFixtureProc) {
  const TempDir root;
  const fs::path netfilter = root.path() / "proc/sys/net/netfilter";
  fs::create_directories(netfilter);
  write_file(netfilter / "nf_conntrack_tcp_timeout_established", "432000\n");
  write_file(netfilter / "nf_conntrack_max", "262144\n");
  {
    LogCapture logs;
    tune_conntrack(root.path());
    // The new value is written without a newline and replaces the longer old text completely.
    EXPECT_EQ(read_file(netfilter / "nf_conntrack_tcp_timeout_established"), "7200");
    EXPECT_EQ(read_file(netfilter / "nf_conntrack_max"), "65536");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "conntrack: nf_conntrack_tcp_timeout_established = 7200",
                                "conntrack: nf_conntrack_max = 65536"}));
  }
  fs::remove(netfilter / "nf_conntrack_tcp_timeout_established");
  fs::remove(netfilter / "nf_conntrack_max");
  // A directory in the file's place makes the write fail for any user, root included, where file
  // permissions would not stop root. The first file being absent must not keep the second from
  // being tried, hence two warnings.
  fs::create_directory(netfilter / "nf_conntrack_max");
  LogCapture logs;
  tune_conntrack(root.path());
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "conntrack: " +
                    (netfilter / "nf_conntrack_tcp_timeout_established").string() +
                    " absent (nf_conntrack not loaded yet?)",
                "conntrack: could not set nf_conntrack_max: Is a directory"}));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"WARNING", "WARNING"}));
}

// In a network namespace of its own (the sandbox's here; a container's or a trial run's) the
// kernel lets the daemon set the connections' time-out but keeps the table's size the host's:
// that is how such a box runs, no failure to warn of at every start.
TEST(Conntrack, TheHostsTableSizeIsNoFailureInANamespaceOfItsOwn) {
  if (!fs::exists("/proc/sys/net/netfilter/nf_conntrack_max")) {
    GTEST_SKIP() << "this kernel tracks no connections";
  }
  LogCapture logs;
  // This writes to the real /proc of the sandbox's namespace, not to a fixture.
  tune_conntrack("/");
  EXPECT_TRUE(logs.contains("conntrack: nf_conntrack_tcp_timeout_established = 7200"))
      << testing::PrintToString(logs.lines());
  // The wording about the table size is left open; what counts is that no line is above INFO.
  for (const std::string& level : logs.levels()) {
    EXPECT_EQ(level, "INFO") << testing::PrintToString(logs.lines());
  }
}

TEST(Conntrack, CountOverAFixtureProc) {
  const TempDir root;
  EXPECT_EQ(conntrack_count(root.path()), 0) << "tracking not loaded";
  const fs::path count = root.path() / "proc/sys/net/netfilter/nf_conntrack_count";
  fs::create_directories(count.parent_path());
  // Text that is no number gives 0, the same as a missing file, so a caller cannot tell the two
  // apart. Only the first entry spells out std::pair, and the others take their type from it.
  for (const auto& [text, value] : {std::pair{"1234\n", 1234}, {" 7 ", 7}, {"x", 0}, {"", 0}}) {
    write_file(count, text);
    EXPECT_EQ(conntrack_count(root.path()), value) << text;
  }
}
