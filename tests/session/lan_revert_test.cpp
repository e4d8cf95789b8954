// The LAN-change watchdog with fake nmcli and systemctl, the real renderers and the real nft
// of the sandbox: subnet and interface reverts, the command runner's lines, and a record that
// cannot be cleared or read again, which must not make the box revert and reboot at every
// boot.
#include "session/lan_revert.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/lan_guard.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "session/logger.hpp"
#include "session_support.hpp"

namespace fs = std::filesystem;
namespace wall = taluvex::clock;
namespace st = taluvex::session::testing;
namespace lan_guard = taluvex::lan_guard;
using taluvex::session::ATTEMPTS_PATH;
using taluvex::session::LanRevert;
using taluvex::session::run_logged;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::read_file;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// Records made through lapsed() count from this base unless a test passes a later time: a change
// recorded at T with a 300 s window has deadline 1800000300. The attempts file names a change by
// its deadline, so a test that needs a second, distinct change records it at T + 1000 or T + 2000.
constexpr std::int64_t T = 1'800'000'000;
const std::vector<std::string> REBOOT{"systemctl", "reboot"};
const std::vector<std::string> RESTART_DNSMASQ{"systemctl", "restart", "dnsmasq"};

// The settings database, the renderers and the attempts file are real, while commands go to the
// fake, so a test reads a revert from three sides: the commands asked for, the log lines, and the
// state left behind. A new LanRevert on the same state stands for the next boot.
class LanRevertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::session::setup_logging());
    st::fresh_state();
    taluvex::address_reservations::init();
    st::veth("eth1");
    // Tests share the deadline T + 300, so a count left by an earlier one would be taken for this
    // test's change and could use up its two reverts.
    fs::remove_all(ATTEMPTS_PATH);
  }
  // lapsed() leaves the wall clock pinned past the deadline, and the pin would otherwise last into
  // the next test.
  void TearDown() override { wall::unpin(); }

  // A change recorded at recorded_at with a 300 s window, and the clock past its deadline.
  std::int64_t lapsed(const std::string& old_value, const std::string& new_value,
                      const char* kind = lan_guard::KIND_SUBNET, std::int64_t recorded_at = T) {
    // The pin comes before create(), which takes the deadline from the clock; the second pin then
    // goes one second past it, because a check at the deadline itself still finds the window open.
    wall::pin(recorded_at);
    const std::int64_t deadline = lan_guard::create(old_value, new_value, 300, kind);
    wall::pin(deadline + 1);
    return deadline;
  }

  // The fake commands one check ran.
  static bool rebooted(const Calls& calls) { return !calls.empty() && calls.back() == REBOOT; }

  // The fake's call list grows over the whole test, so its size is noted first and only what this
  // check added is returned. Calls{} therefore means that this check ran nothing, whatever earlier
  // ones did.
  Calls check(LanRevert& watchdog) {
    const std::size_t before = fake.calls().size();
    watchdog.check();
    const Calls all = fake.calls();
    return Calls(all.begin() + before, all.end());
  }

  FakeCommands fake;
};

}  // namespace

TEST_F(LanRevertTest, NothingPendingOrTheWindowStillOpen) {
  LanRevert watchdog;
  LogCapture logs;
  EXPECT_EQ(check(watchdog), Calls{});
  wall::pin(T);
  lan_guard::create("10.0.10.0/24", "192.168.50.0/24", 300);
  // The last second of the window: the clock equals the deadline, and the change must still be
  // left alone.
  wall::pin(T + 300);
  EXPECT_EQ(check(watchdog), Calls{});
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LanRevertTest, SubnetReverts) {
  // The LAN layout takes /24s only: a record of another prefix is not moved back, but the
  // box still takes the address the record implies.
  const struct {
    const char* old_subnet;
    const char* address;  // the box's, none when the subnet does not parse
    const char* ruleset_address;
    const char* lan_subnet;  // afterwards
    bool retargeted;
  } cases[] = {
      {"10.0.10.0/24", "10.0.10.1", "10.0.10.1", "10.0.10.0/24", true},
      {"192.168.50.7/24", "192.168.50.1", "192.168.50.1", "192.168.50.0/24", true},
      {"10.0.10.0/16", "10.0.0.1", "10.0.0.1", "192.168.77.0/24", false},
      {"abc", nullptr, "192.168.77.1", "192.168.77.0/24", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_subnet);
    // A retargeted case changes this setting, so each case has to start again from the new subnet.
    taluvex::settings_store::set_value("lan_subnet", std::string("192.168.77.0/24"));
    lapsed(c.old_subnet, "192.168.77.0/24");
    LanRevert watchdog;
    LogCapture logs;
    Calls expected{RESTART_DNSMASQ};
    if (c.address) {
      expected.push_back({"nmcli", "connection", "modify", "taluvex-lan", "ipv4.addresses",
                          std::string(c.address) + "/24"});
      expected.push_back({"nmcli", "connection", "up", "taluvex-lan"});
    }
    expected.push_back(REBOOT);
    // The whole list is compared, so the order counts too: dnsmasq, then the profile's modify and
    // up, and the reboot last.
    EXPECT_EQ(check(watchdog), expected);
    // The record goes even when the old subnet was unusable; one left behind would cause another
    // revert after the reboot.
    EXPECT_EQ(lan_guard::get_active(), std::nullopt);
    EXPECT_NE(read_file(taluvex::nft_ruleset::MANAGED_PATH).find(c.ruleset_address),
              std::string::npos);
    const std::vector<std::string> lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "lan-revert: confirm window expired (was moving " +
                                 std::string(c.old_subnet) + " -> 192.168.77.0/24); reverting to " +
                                 c.old_subnet + " and rebooting");
    EXPECT_EQ(lines.back(), "lan-revert: rebooting now");
    EXPECT_EQ(taluvex::settings_store::text("lan_subnet"), c.lan_subnet);
    EXPECT_EQ(logs.contains("lan-revert: retarget_db failed (continuing to reboot anyway): "),
              !c.retargeted);
    EXPECT_EQ(logs.contains("lan-revert: bad old subnet 'abc'; cannot compute SBC IP"),
              c.address == nullptr);
    // All four cases share one deadline, so a count that outlived its cleared record would have
    // the third case refused.
    EXPECT_FALSE(fs::exists(ATTEMPTS_PATH));
  }
}

TEST_F(LanRevertTest, InterfaceRevert) {
  taluvex::settings_store::set_value("lan_iface", std::string("eth0.10"));
  lapsed("eth1", "eth0.10", lan_guard::KIND_IFACE);
  // Only the restart fails; the reboot goes through the same fake systemctl and must still
  // succeed.
  fake.script("systemctl", R"([ "$1" = restart ] && { echo "Job failed." >&2; exit 1; }; exit 0)");
  LanRevert watchdog;
  LogCapture logs;
  const Calls calls = check(watchdog);
  EXPECT_EQ(taluvex::settings_store::text("lan_iface"), "eth1");
  EXPECT_EQ(lan_guard::get_active(), std::nullopt);
  EXPECT_TRUE(rebooted(calls));
  bool profile_on_eth1 = false;
  for (const auto& call : calls) {
    if (call.size() > 2 && call[0] == "nmcli" && call[2] == "add") {
      profile_on_eth1 = std::find(call.begin(), call.end(), "eth1") != call.end();
    }
  }
  EXPECT_TRUE(profile_on_eth1);
  EXPECT_NE(read_file(taluvex::nft_ruleset::MANAGED_PATH).find("\"eth1\""), std::string::npos)
      << "the ruleset was rendered onto the old interface despite dnsmasq's failure";
  EXPECT_EQ(logs.lines().front(),
            "lan-revert[iface]: confirm window expired (was moving eth1 -> eth0.10); reverting "
            "to eth1 and rebooting");
  EXPECT_TRUE(logs.contains("lan-revert[iface]: dnsmasq write/reload failed: "));
  EXPECT_EQ(logs.lines().back(), "lan-revert[iface]: rebooting now");
}

// A failed command's line takes stderr, and stdout only when stderr is entirely empty: whitespace
// alone in stderr still wins and trims to nothing. The text is cut at 200 characters, and rc 0
// logs nothing even with a warning on stderr.
TEST_F(LanRevertTest, CommandLines) {
  const std::string long_text(500, 'x');
  const struct {
    std::string out, err;
    int rc;
    std::string line;
  } cases[] = {
      {"", "boom\n", 4, "lan-revert: nmcli failed rc=4: boom"},
      {" ok ", "", 3, "lan-revert: nmcli failed rc=3: ok"},
      {"", "", 1, "lan-revert: nmcli failed rc=1: "},
      {"stdout\n", " \n\t", 2, "lan-revert: nmcli failed rc=2: "},
      {"", long_text, 1, "lan-revert: nmcli failed rc=1: " + long_text.substr(0, 200)},
      {"fine", "a warning", 0, ""},
  };
  for (const auto& c : cases) {
    fake.answer("nmcli", c.out, c.rc, c.err);
    LogCapture logs;
    run_logged({"nmcli", "connection", "up", "taluvex-lan"});
    EXPECT_EQ(logs.lines(), c.line.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.line});
  }
  fake.sleep("nmcli", 5);
  LogCapture logs;
  run_logged({"nmcli", "connection", "up", "taluvex-lan"}, std::chrono::milliseconds(300));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"lan-revert: nmcli raised: timed out after 300 ms"}));
  run_logged({"no-such-program"});
  EXPECT_TRUE(logs.contains("lan-revert: no-such-program raised: command not found"));
}

// A record lan_guard cannot delete (a full disk) reads as still pending after every revert.
TEST_F(LanRevertTest, ARecordThatCannotBeClearedIsRevertedTwiceOnly) {
  // The aborting trigger makes the delete of the record fail while inserts and reads of config go
  // on working, so a change can still be recorded with it in place.
  const auto keep_records = [] {
    taluvex::testing::exec_sql(
        "CREATE TRIGGER keep_pending BEFORE DELETE ON config "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  };
  keep_records();
  const std::int64_t deadline = lapsed("10.0.10.0/24", "192.168.77.0/24");
  // Each round is a new process as far as the watchdog knows; only the attempts file carries the
  // count, going from "1800000300 1" to "1800000300 2".
  for (int boot = 1; boot <= 2; ++boot) {
    LanRevert watchdog;
    EXPECT_TRUE(rebooted(check(watchdog))) << boot;
    EXPECT_EQ(read_file(ATTEMPTS_PATH), std::to_string(deadline) + " " + std::to_string(boot) + "\n");
  }
  {
    LanRevert third_boot;
    LogCapture logs;
    EXPECT_EQ(check(third_boot), Calls{});
    // The second check adds no line: the refusal is logged once per watchdog, not at every check.
    EXPECT_EQ(check(third_boot), Calls{});
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"lan-revert: pending change (deadline " +
                                        std::to_string(deadline) +
                                        ") still recorded after 2 reverts; not reverting again"}));
  }

  taluvex::testing::exec_sql("DROP TRIGGER keep_pending");
  // The file still holds two reverts for deadline T + 300. This change's deadline is T + 1300, so
  // that count does not apply to it.
  lapsed("10.0.10.0/24", "192.168.78.0/24", lan_guard::KIND_SUBNET, T + 1000);
  {
    LanRevert fourth_boot;
    EXPECT_TRUE(rebooted(check(fourth_boot))) << "a new change reverts normally";
    EXPECT_EQ(lan_guard::get_active(), std::nullopt);
    EXPECT_FALSE(fs::exists(ATTEMPTS_PATH));
  }

  keep_records();
  // A directory in the file's place makes the count impossible to write. With the record also
  // stuck, a reboot could repeat at every boot without limit, so none may be asked for.
  fs::create_directory(ATTEMPTS_PATH);
  const std::int64_t unwritable =
      lapsed("10.0.10.0/24", "192.168.79.0/24", lan_guard::KIND_SUBNET, T + 2000);
  LanRevert watchdog;
  LogCapture logs;
  const Calls calls = check(watchdog);
  // Only the reboot is ruled out here; the other commands of the revert may have run.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), REBOOT), 0);
  EXPECT_TRUE(logs.contains("lan-revert: the revert of the change (deadline " +
                            std::to_string(unwritable) + ") cannot be counted ("));
  EXPECT_EQ(check(watchdog), Calls{}) << "not again in this process";
  fs::remove(ATTEMPTS_PATH);
}

// When the record cannot be read after the clear, nobody knows whether it went: the count
// stays as it is and the box does not reboot.
TEST_F(LanRevertTest, ARecordThatCannotBeReadAgainKeepsItsCount) {
  const std::int64_t deadline = lapsed("10.0.10.0/24", "192.168.77.0/24");
  const std::string counted = std::to_string(deadline) + " 1\n";
  // One earlier revert is below the limit of two, so the check does start reverting and gets as
  // far as the clear.
  taluvex::testing::write_file(ATTEMPTS_PATH, counted);
  // The last command before the clear takes the database away from the clear and the read.
  const std::vector<std::string> db_files{taluvex::db::DB_PATH,
                                          std::string(taluvex::db::DB_PATH) + "-wal",
                                          std::string(taluvex::db::DB_PATH) + "-shm"};
  // "up" is the revert's last nmcli call, so the steps before it still have their database. The
  // -wal and -shm files move along with it, since recent writes may be only in the WAL, and each
  // is tested first because it may not exist.
  fake.script("nmcli", "[ \"$2\" = up ] || exit 0; for f in " +
                           taluvex::text::join(db_files, " ") +
                           "; do [ ! -e \"$f\" ] || mv \"$f\" \"$f.away\"; done");
  LanRevert watchdog;
  LogCapture logs;
  const Calls calls = check(watchdog);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), REBOOT), 0);
  EXPECT_EQ(read_file(ATTEMPTS_PATH), counted);
  EXPECT_TRUE(logs.contains("lan-revert: the revert of the change (deadline " +
                            std::to_string(deadline) +
                            ") cannot be counted (the record cannot be read: no such table: "
                            "config); not rebooting"));

  // Opening the missing database left an empty one in its place, hence "no such table"; it is
  // removed before the real files are renamed back.
  taluvex::testing::remove_db();
  for (const std::string& f : db_files) {
    if (fs::exists(f + ".away")) fs::rename(f + ".away", f);
  }
  // With the record proven to be there and past its deadline, the empty call list below can only
  // come from the watchdog remembering its own attempt.
  ASSERT_NE(lan_guard::get_active(), std::nullopt) << "still recorded";
  EXPECT_EQ(check(watchdog), Calls{}) << "not again in this process";
}

TEST_F(LanRevertTest, AFailedRebootAfterAClearLeavesNothingPending) {
  lapsed("10.0.10.0/24", "192.168.77.0/24");
  // The fake logs the call before failing it, so rebooted() below means that the reboot was asked
  // for, not that it worked.
  fake.script("systemctl", R"([ "$1" = reboot ] && { echo "Failed to reboot" >&2; exit 1; }; exit 0)");
  LanRevert watchdog;
  LogCapture logs;
  EXPECT_TRUE(rebooted(check(watchdog)));
  EXPECT_TRUE(logs.contains("lan-revert: systemctl failed rc=1: Failed to reboot"));
  // The record was cleared before the reboot was tried, so the next check finds nothing pending
  // and neither reverts nor asks for a reboot again.
  EXPECT_EQ(check(watchdog), Calls{});
}
