// The coin daemon as a program (its test build, with the scripted GPIO backend): pulses
// become rows, the coin socket answers, signals stop it cleanly, roles and bad settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/access/coin_link.hpp"
#include "common/base/db.hpp"
#include "common/config/hardware.hpp"
#include "daemon_process.hpp"
#include "fake_gpio.hpp"
#include "support.hpp"

namespace coin_link = taluvex::coin_link;
namespace db = taluvex::db;
namespace fake_gpio = taluvex::coin::fake_gpio;
using taluvex::coin::testing::COIN_BIN;
using taluvex::coin::testing::COIN_FAKE_BIN;
using taluvex::coin::testing::coin_rows;
using taluvex::coin::testing::DaemonProcess;
using taluvex::coin::testing::every;
using taluvex::coin::testing::set_config;
using taluvex::coin::testing::start_watching;
using taluvex::coin::testing::wait_for_path;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t T = 5'000'000 * MS;  // a kernel time some hours after boot
const std::filesystem::path SOCKET = coin_link::COIN_SOCKET;


// A client connection to the coin socket.
int connect_to_daemon() {
  // The caller owns the returned descriptor and must close it. A failed connect is recorded with
  // EXPECT because ASSERT cannot be used in a function that returns a value, so the descriptor
  // comes back even then.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and at most one byte less than the field is copied, so the path stays
  // zero-terminated whatever its length.
  std::strncpy(addr.sun_path, coin_link::COIN_SOCKET, sizeof addr.sun_path - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Sends the bytes as one request (then ends the sending side) and returns all of the reply.
std::string raw_exchange(const std::string& request) {
  const int fd = connect_to_daemon();
  // With MSG_NOSIGNAL, a connection the daemon has already closed gives an error return; a SIGPIPE
  // would end the test program. An empty request sends nothing but the end of the stream.
  if (!request.empty()) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Ending the sending side alone marks the request as complete and leaves the socket open for the
  // reply, which is read until the daemon closes.
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[512];
  ssize_t n = 0;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return reply;
}

// Reads the level the fake backend recorded, independently of what the socket answers. With no
// state written yet the missing key gives an empty string, which matches neither "0" nor "1".
std::string slot_level() { return fake_gpio::state()["slot_level"]; }

class CoinDaemon : public ::testing::Test {
 protected:
  // The database has to be fresh before the role is written into it. The role is set explicitly so
  // that a test does not depend on the default of the board it runs on.
  void SetUp() override {
    taluvex::testing::fresh_db();
    fake_gpio::reset();
    set_config("device_role", "vendo");
  }

  static std::unique_ptr<DaemonProcess> start(const std::map<std::string, std::string>& env = {}) {
    return start_watching(env);
  }

  // Each search starts at the line where the previous text was found, not after it, so two texts
  // may share a line but none may come earlier. A failed ASSERT leaves this helper only; the
  // calling test goes on.
  static void expect_in_order(const DaemonProcess& daemon, const std::vector<std::string>& texts) {
    int at = 0;
    for (const auto& t : texts) {
      at = daemon.find(t, at);
      ASSERT_GE(at, 0) << "missing, or out of order: " << t << "\n" << daemon.output();
    }
  }
};

}  // namespace

TEST_F(CoinDaemon, PulsesBecomeRowsUpToTheCeiling) {
  auto daemon = start({{"TALUVEX_LOG_LEVEL", "DEBUG"}});
  // With the 80 ms window, the edge at 50 ms is refused. The one at 100 ms is accepted because the
  // window counts from the last accepted edge at T, not from the refused one.
  fake_gpio::inject({T, T + 50 * MS, T + 100 * MS});
  ASSERT_TRUE(daemon->wait_for("coin pulse #2"));
  auto rows = coin_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, T);
  EXPECT_EQ(rows[1].second, T + 100 * MS);
  // The first column is wall-clock time and has nothing to do with the made-up kernel time T, so
  // it is compared with the current time and given a minute of slack.
  EXPECT_NEAR(static_cast<double>(rows[0].first), static_cast<double>(time(nullptr)), 60);
  EXPECT_GE(daemon->find("INFO coin pulse #1 (ts_unix=" + std::to_string(rows[0].first) + ")"), 0);
  EXPECT_GE(daemon->find("DEBUG rejected pulse: debounce (rejected=1)"), 0);

  // 58 more fill the minute's 60; the 61st is refused until the first coin is 60 s old.
  auto train = every(T + 200 * MS, 100 * MS, 59);
  // The train runs from T + 200 ms to T + 6000 ms. Its first 58 edges bring the two rows to 60,
  // the 59th is the flood, and the edge added here comes exactly 60 s after the first coin, which
  // no longer counts.
  train.push_back(T + 60'000 * MS);
  // These 60 edges have to go through feed: the fake queue holds 16, and edges injected faster
  // than the daemon reads them would be dropped.
  fake_gpio::feed(train);
  ASSERT_TRUE(daemon->wait_for("coin pulse #61")) << daemon->output();
  EXPECT_GE(daemon->find("DEBUG rejected pulse: flood (rejected=2)"), 0);
  EXPECT_EQ(coin_rows().size(), 61u);
  const auto status = coin_link::status();
  EXPECT_EQ(status.accepted, 61);
  EXPECT_EQ(status.rejected, 2);
}

TEST_F(CoinDaemon, SocketAnswersExactlyItsCommands) {
  auto daemon = start();
  const auto fresh = coin_link::status();
  EXPECT_FALSE(fresh.slot_on);
  EXPECT_EQ(fresh.accepted, 0);
  EXPECT_EQ(fresh.rejected, 0);
  // Compares the reply byte for byte, spaces and closing newline included, which the parsed status
  // above cannot show.
  EXPECT_EQ(raw_exchange("status"), "{\"slot_on\": false, \"accepted\": 0, \"rejected\": 0}\n");

  struct Case {
    std::string request;
    const char* reply;
    const char* level_after;
  };
  // The cases run in order against one daemon, so level_after depends on the cases before it.
  // After "slot off" the refused requests must leave the level at 0. Outer blanks and letter case
  // are ignored, but a double space inside a command is not, and 1024 blanks in front make it
  // unknown while 1500 behind STATUS do no harm.
  const Case cases[] = {
      {"  Slot ON \r\n", "ok\n", "1"},
      {"slot off", "ok\n", "0"},
      {"slot  on\n", "err unknown command\n", "0"},
      {"slot on please\n", "err unknown command\n", "0"},
      {"", "err unknown command\n", "0"},
      {"slot on\nstatus\n", "err unknown command\n", "0"},
      {"\xff\xfe slot on", "err unknown command\n", "0"},
      {std::string(1024, ' ') + "slot on", "err unknown command\n", "0"},
      {"STATUS" + std::string(1500, ' '),
       "{\"slot_on\": false, \"accepted\": 0, \"rejected\": 0}\n", "0"},
      {" Unstored\n", "0\n", "0"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the padded requests do not flood a failure message.
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(raw_exchange(c.request), c.reply);
    EXPECT_EQ(slot_level(), c.level_after);
  }

  // The same switching through the client functions, checked both in the backend's record and in
  // the status reply.
  coin_link::slot_on();
  EXPECT_EQ(slot_level(), "1");
  EXPECT_TRUE(coin_link::status().slot_on);
  coin_link::slot_off();
  EXPECT_EQ(slot_level(), "0");
  EXPECT_FALSE(coin_link::status().slot_on);
}

TEST_F(CoinDaemon, SilentClientIsDroppedAndTheNextOneServed) {
  auto daemon = start();
  // Sends nothing and stays open, so the daemon has to give up on it by itself before it can serve
  // anyone else.
  const int silent = connect_to_daemon();
  ASSERT_TRUE(daemon->wait_for("WARNING ipc handler error: timed out"));
  char buf[64];
  // A recv result of 0 is an orderly close with no bytes before it; a reply would give a positive
  // count.
  EXPECT_EQ(recv(silent, buf, sizeof buf, 0), 0) << "closed without a reply";
  close(silent);
  // One that leaves before it is served costs only that connection.
  close(connect_to_daemon());
  EXPECT_FALSE(coin_link::status().slot_on);
  EXPECT_TRUE(daemon->running());
  // Within a second of the first warning: reported once that second is over.
  EXPECT_TRUE(daemon->wait_for("client gone before its request '' was served"))
      << daemon->output();
}

// A client that gave up while another held the socket took its request as failed: a slot
// switched for it later would be powered for no purchase. Its request is not run.
TEST_F(CoinDaemon, ARequestWhoseClientHasGoneIsNotRun) {
  auto daemon = start();
  const int silent = connect_to_daemon();  // served first, until it goes
  // The kernel completes this connect and buffers the request while the daemon is still busy with
  // the first client, so both calls succeed before anyone serves them.
  const int gone = connect_to_daemon();
  ASSERT_EQ(send(gone, "slot on\n", 8, MSG_NOSIGNAL), 8);
  // This client must go before the silent one. Closing silent frees the daemon, which could then
  // find the second client still connected and rightly run its request.
  close(gone);
  close(silent);
  // This status request queues behind the abandoned one, so its answer also shows that the daemon
  // is done with that connection.
  EXPECT_FALSE(coin_link::status().slot_on) << daemon->output();
  EXPECT_EQ(slot_level(), "0");
  // One that only ends its sending side still waits for the reply, and is served.
  EXPECT_EQ(raw_exchange("slot on"), "ok\n");
  EXPECT_EQ(slot_level(), "1");
}

TEST_F(CoinDaemon, GpioFailureOnTheSlotReachesTheClientAsAnEmptyReply) {
  auto daemon = start();
  // Both operations have to fail: slot_on needs "set", and the status request further down must
  // run into "get".
  fake_gpio::fail("set");
  fake_gpio::fail("get");
  try {
    coin_link::slot_on();
    FAIL() << "slot_on succeeded";
  } catch (const coin_link::CoinIpcError& e) {
    // The exception's text is compared, so a plain EXPECT_THROW would not do. The empty quotes at
    // its end are the reply: the daemon closed without writing one.
    EXPECT_STREQ(e.what(), "unexpected response to 'slot on': ''");
  }
  EXPECT_THROW(coin_link::status(), coin_link::CoinIpcError);
  EXPECT_TRUE(daemon->wait_for("WARNING ipc handler error: fake GPIO: set failed"));
  // The same daemon works again once the failures are lifted, so a GPIO error costs one request
  // and not the process.
  fake_gpio::heal();
  coin_link::slot_on();
  EXPECT_TRUE(coin_link::status().slot_on);
}

TEST_F(CoinDaemon, StaleSocketFileIsReplaced) {
  {
    auto killed = start();
    killed->signal(SIGKILL);
    // Collects the dead process before the next start. The kernel frees its line locks when it
    // dies, and the second daemon needs those same lines.
    killed->wait_exit();
  }
  // Without a leftover file the rest of the test would prove nothing, hence ASSERT.
  ASSERT_TRUE(std::filesystem::exists(SOCKET)) << "a killed daemon leaves its socket file";
  fake_gpio::reset();
  auto daemon = start();
  EXPECT_EQ(coin_link::status().accepted, 0);
  // The mask keeps the nine read, write and execute bits. Owner and group may read and write,
  // others have no access (0660).
  EXPECT_EQ(std::filesystem::status(SOCKET).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::group_write);
}

TEST_F(CoinDaemon, StopSignalShutsDownInOrder) {
  for (const int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    // Clears the GPIO files between rounds but leaves the database alone, so every round adds one
    // row to it.
    fake_gpio::reset();
    auto daemon = start();
    fake_gpio::inject({T});
    ASSERT_TRUE(daemon->wait_for("coin pulse #1"));
    // The slot is switched on first so that the shutdown has something to turn off; the level of 0
    // checked below then comes from the daemon's own cleanup.
    coin_link::slot_on();
    daemon->signal(sig);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
    expect_in_order(*daemon, {"INFO received signal " + std::to_string(sig) + ", shutting down",
                              "INFO shutting down — accepted=1 rejected=0", "INFO slot power → OFF",
                              "INFO taluvex-coin stopped"});
    // The state file outlives the daemon. Reading it with at() makes a missing key throw instead
    // of passing for an empty value.
    const auto s = fake_gpio::state();
    EXPECT_EQ(s.at("slot_level"), "0");
    EXPECT_EQ(s.at("slot"), "released");
    EXPECT_EQ(s.at("pulse"), "released");
    EXPECT_EQ(s.at("chip"), "closed");
    EXPECT_FALSE(std::filesystem::exists(SOCKET));
  }
  // The counters start from nothing on every start; the rows stay.
  fake_gpio::reset();
  auto daemon = start();
  EXPECT_EQ(coin_link::status().accepted, 0);
  // One coin from each of the three signal rounds. The same T was accepted each time because a new
  // process knows of no earlier coin.
  EXPECT_EQ(coin_rows().size(), 3u);
}

TEST_F(CoinDaemon, UserSignalsAreIgnoredInEitherRole) {
  for (const char* role : {"vendo", "server"}) {
    SCOPED_TRACE(role);
    fake_gpio::reset();
    set_config("device_role", role);
    // Started directly, because start() waits for the daemon to watch for pulses and a server
    // never does.
    DaemonProcess daemon(COIN_FAKE_BIN, {{"TALUVEX_LOG_LEVEL", "DEBUG"}});
    ASSERT_TRUE(daemon.wait_for(role == std::string("vendo") ? "watching for coin pulses"
                                                             : "taluvex-coin is idling"));
    // Left to their default action, both signals would end the process. On Linux SIGUSR1 is 10 and
    // SIGUSR2 is 12, the numbers expected in the log.
    daemon.signal(SIGUSR1);
    daemon.signal(SIGUSR2);
    ASSERT_TRUE(daemon.wait_for("DEBUG ignoring signal 12")) << daemon.output();
    EXPECT_GE(daemon.find("DEBUG ignoring signal 10"), 0);
    EXPECT_TRUE(daemon.running());
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.output();
  }
}

TEST_F(CoinDaemon, SocketThatCannotBeMadeIsAStartUpError) {
  // A directory with something in it cannot be removed the way a stale socket file can, so the
  // daemon is unable to bind its address.
  std::filesystem::create_directories(SOCKET / "left-behind");
  DaemonProcess daemon(COIN_FAKE_BIN);
  EXPECT_EQ(daemon.wait_exit(), 1) << daemon.output();
  EXPECT_GE(daemon.find("ERROR taluvex-coin failed: cannot listen on /run/taluvex/coin.sock: "
                        "Directory not empty"),
            0)
      << daemon.output();
  EXPECT_EQ(daemon.find("watching for coin pulses"), -1);
  // "released" is written only for a line that was held before, so these checks show that the GPIO
  // lines were claimed and then given back on the error path.
  const auto s = fake_gpio::state();
  EXPECT_EQ(s.at("slot_level"), "0");
  EXPECT_EQ(s.at("slot"), "released");
  EXPECT_EQ(s.at("pulse"), "released");
  // The blocked path would otherwise make the daemons of later tests fail as well.
  std::filesystem::remove_all(SOCKET);
}

TEST_F(CoinDaemon, FloodOfClientsIsOneWarningASecond) {
  auto daemon = start();
  constexpr int FLOOD = 300;
  const auto began = std::chrono::steady_clock::now();
  // Each connection closes without sending a request, so each is one failed connection for the
  // daemon to report.
  for (int i = 0; i < FLOOD; ++i) close(connect_to_daemon());
  // The last ones held back are reported on their own once their second is over.
  ASSERT_TRUE(daemon->wait_for("more since the last warning, the last: ")) << daemon->output();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Each line stands for its own failure and those it reports held back before it; a line
  // written once the second is over stands for the held-back ones alone.
  const std::regex alone(R"(WARNING ipc handler error: (\d+) more since the last warning, .*)");
  const std::regex with_count(R"(WARNING ipc handler error: .* \((\d+) more since the last warning\))");
  int lines = 0;
  long reported = 0;
  for (const auto& line : daemon->lines()) {
    if (!line.starts_with("WARNING ipc handler error: ")) continue;
    ++lines;
    std::smatch m;
    if (std::regex_match(line, m, alone)) {
      reported += std::stol(m[1]);
    } else if (std::regex_match(line, m, with_count)) {
      reported += 1 + std::stol(m[1]);
    } else {
      ++reported;
    }
  }
  // One line per elapsed second, plus one for the first failure and one for the closing report:
  // after 1.4 s at most 3 lines are allowed.
  EXPECT_LE(lines, static_cast<int>(seconds) + 2) << daemon->output();
  EXPECT_EQ(reported, FLOOD) << "every failed connection is counted once";
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(coin_link::status().accepted, 0);
}

TEST_F(CoinDaemon, GpioWaitFailureEndsTheRunAfterAFullShutdown) {
  auto daemon = start();
  // The backend looks for this failure on every round of its wait loop, so a daemon that is
  // already waiting runs into it.
  fake_gpio::fail("wait");
  EXPECT_NE(daemon->wait_exit(), 0);
  // The error line comes last: the failure is reported only after the ordinary shutdown has
  // finished.
  expect_in_order(*daemon,
                  {"INFO shutting down — accepted=0 rejected=0", "INFO taluvex-coin stopped",
                   "ERROR taluvex-coin failed: fake GPIO: wait failed"});
  EXPECT_EQ(fake_gpio::state().at("pulse"), "released");
  EXPECT_FALSE(std::filesystem::exists(SOCKET));
}

TEST_F(CoinDaemon, RoleDecidesBetweenWatchingAndIdling) {
  const std::string board_default = taluvex::hardware::default_role();
  struct Case {
    std::optional<std::string> stored;  // none: no device_role row
    std::string role;
  };
  // Blanks and letter case do not matter. An empty value, an unknown word and a missing row all
  // fall back to the role of the board.
  const Case cases[] = {{" Server ", "server"},   {"SERVER", "server"},
                        {"VENDO", "vendo"},       {"", board_default},
                        {"kiosk", board_default}, {std::nullopt, board_default}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(unset)"));
    fake_gpio::reset();
    // The write-ahead log and shared-memory files belong to the database file and must go with it.
    // In the unset case nothing is created afterwards, so the daemon starts without a database.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(std::string(db::DB_PATH) + suffix);
    }
    if (c.stored) {
      taluvex::testing::fresh_db();
      set_config("device_role", *c.stored);
    }
    DaemonProcess daemon(COIN_FAKE_BIN);
    ASSERT_TRUE(daemon.wait_for("INFO device_role: " + c.role)) << daemon.output();
    if (c.role == "vendo") {
      EXPECT_TRUE(daemon.wait_for("watching for coin pulses"));
      daemon.signal(SIGTERM);
      EXPECT_EQ(daemon.wait_exit(), 0);
      continue;
    }
    ASSERT_TRUE(
        daemon.wait_for("taluvex-coin is idling (no GPIO claimed, no coin counting, no "
                        "IPC socket). Coins on a server come from the ESP sub-vendos."));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.output();
    expect_in_order(daemon, {"INFO received signal 15, shutting down (server/idle mode)",
                             "INFO taluvex-coin stopped (was idle in server mode)"});
    // The backend writes its state file only once a coin line has been requested, so an empty map
    // means that none was.
    EXPECT_TRUE(fake_gpio::state().empty()) << "no GPIO line claimed";
    EXPECT_FALSE(std::filesystem::exists(SOCKET));
    EXPECT_EQ(daemon.find("ipc: listening"), -1);
    // The database is created and seeded on a server too.
    auto conn = db::open_db(true);
    EXPECT_EQ(db::get_config(conn).at("coin_pulse_ms"), "80");
    EXPECT_EQ(db::count_coin_events_total(conn), 0);
  }
}

TEST_F(CoinDaemon, ConfigLineShowsEveryKeyButNoSecret) {
  // An idling server logs its configuration without needing GPIO lines or a socket.
  set_config("device_role", "server");
  set_config("admin_password_hash", "scrypt$abc");
  set_config("rosapi_pass", "hunter2");
  // Mixed case here and in pppoe_PW checks that secret keys are recognised whatever their letter
  // case.
  set_config("Cloud_Secret", "s3cr3t");
  set_config("portal_api_key", "k3y");
  set_config("pppoe_PW", "pw0rd");
  DaemonProcess daemon(COIN_FAKE_BIN);
  ASSERT_TRUE(daemon.wait_for("taluvex-coin is idling"));
  const auto lines = daemon.lines();
  const int at = daemon.find("INFO config: {");
  ASSERT_GE(at, 0);
  const std::string& line = lines[static_cast<std::size_t>(at)];
  for (const char* shown :
       {"'admin_password_hash': '***'", "'rosapi_pass': '***'", "'Cloud_Secret': '***'",
        "'portal_api_key': '***'", "'pppoe_PW': '***'",
        "'coin_pulse_ms': '80'", "'device_role': 'server'"}) {
    EXPECT_NE(line.find(shown), std::string::npos) << shown << " in " << line;
  }
  // Searches the whole output and not just the config line, so a secret logged anywhere fails the
  // test.
  for (const char* hidden : {"scrypt$abc", "hunter2", "s3cr3t", "k3y", "pw0rd"}) {
    EXPECT_EQ(daemon.output().find(hidden), std::string::npos) << hidden;
  }
  EXPECT_GE(daemon.find("INFO taluvex-coin starting (PID "), 0);
}

TEST_F(CoinDaemon, BadCoinSettingFailsAfterTheLinesWereClaimedAndFreesThem) {
  set_config("coin_pulse_ms", "eighty");
  DaemonProcess daemon(COIN_FAKE_BIN);
  EXPECT_NE(daemon.wait_exit(), 0);
  EXPECT_GE(daemon.find("ERROR taluvex-coin failed: setting coin_pulse_ms is not a whole number: "
                        "'eighty'"),
            0)
      << daemon.output();
  // The states "released" and "closed" exist only if the lines had been requested, so they show
  // that the bad setting was met after the claim.
  const auto s = fake_gpio::state();
  EXPECT_EQ(s.at("slot"), "released");
  EXPECT_EQ(s.at("pulse"), "released");
  EXPECT_EQ(s.at("chip"), "closed");
}

TEST_F(CoinDaemon, UnknownLogLevelStopsBeforeTheDatabase) {
  // With the database removed first, a file found at the end could only have been made by this
  // daemon.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::string(db::DB_PATH) + suffix);
  }
  DaemonProcess daemon(COIN_FAKE_BIN, {{"TALUVEX_LOG_LEVEL", "LOUD"}});
  EXPECT_NE(daemon.wait_exit(), 0);
  EXPECT_NE(daemon.output().find("invalid TALUVEX_LOG_LEVEL 'LOUD'"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(db::DB_PATH));
}

TEST_F(CoinDaemon, ShippedProgramWithoutAGpioChipFailsClearly) {
  // On a machine with a real chip the shipped program could claim its lines, so the test stops
  // before starting it.
  ASSERT_FALSE(std::filesystem::exists("/dev/gpiochip0")) << "this machine has a GPIO chip";
  DaemonProcess daemon(COIN_BIN);
  EXPECT_EQ(daemon.wait_exit(), 1) << daemon.output();
  EXPECT_GE(daemon.find("ERROR taluvex-coin failed: cannot open GPIO chip /dev/gpiochip0: No such "
                        "file or directory"),
            0)
      << daemon.output();
  EXPECT_FALSE(std::filesystem::exists(SOCKET));
}
