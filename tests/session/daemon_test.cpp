// The real program in the sandbox: the rendered ruleset loaded, a primary LAN (a bridge eth1,
// 10.0.10.1/24) with two customers in namespaces of their own, segment 12 (eth0.12,
// 10.0.12.1/24) with one, the portal's objects made through the modules and an idle timeout
// of 15 s, so that passes come every 5 s and refreshed MACs get 10 s. Then: billing,
// a customer who goes silent, a deadline, a grant's allowance, a slow pass, and stops by
// SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "session/carry.hpp"
#include "session/presence.hpp"
#include "session/settings.hpp"
#include "session_support.hpp"
#include "unit_stop.hpp"

namespace fs = std::filesystem;
namespace st = taluvex::session::testing;
namespace nft = taluvex::nft;
using st::DaemonProcess;
using namespace std::chrono_literals;
using taluvex::testing::FakeCommands;
using taluvex::testing::in_source;
using taluvex::testing::kill_mode;
using taluvex::testing::KillMode;
using taluvex::testing::put_config;
using taluvex::testing::UnitStop;

namespace {

const std::string C1_MAC = "02:00:00:00:10:50";
const std::string C2_MAC = "02:00:00:00:10:51";
const std::string G_MAC = "02:00:00:00:12:57";

void write_sysctl(const std::string& path, const std::string& value) {
  taluvex::testing::write_file(path, value);
}

// A customer in namespace ns behind the box's port (a bridge port when bridge is set).
void customer(const std::string& ns, const std::string& port, const std::string& mac,
              const std::string& cidr, const std::string& gateway, bool bridge) {
  st::host({"ip", "netns", "add", ns});
  st::host({"ip", "link", "add", port, "type", "veth", "peer", "name", ns + "n"});
  if (bridge) st::host({"ip", "link", "set", port, "master", "eth1"});
  st::host({"ip", "link", "set", port, "up"});
  st::host({"ip", "link", "set", ns + "n", "netns", ns});
  st::host({"ip", "-n", ns, "link", "set", ns + "n", "address", mac});
  st::host({"ip", "-n", ns, "addr", "add", cidr, "dev", ns + "n"});
  st::host({"ip", "-n", ns, "link", "set", ns + "n", "up"});
  st::host({"ip", "-n", ns, "link", "set", "lo", "up"});
  st::host({"ip", "-n", ns, "route", "add", "default", "via", gateway});
}

// The box and its customers, made once per test binary.
void make_network() {
  static bool made = false;
  if (made) return;
  st::veth("eth0");
  st::host({"ip", "link", "add", "eth1", "type", "bridge"});
  st::host({"ip", "addr", "add", "10.0.10.1/24", "dev", "eth1"});
  st::host({"ip", "link", "set", "eth1", "up"});
  customer("c1", "c1b", C1_MAC, "10.0.10.50/24", "10.0.10.1", true);
  customer("c2", "c2b", C2_MAC, "10.0.10.51/24", "10.0.10.1", true);
  customer("v12", "eth0.12", G_MAC, "10.0.12.57/24", "10.0.12.1", false);
  st::host({"ip", "addr", "add", "10.0.12.1/24", "dev", "eth0.12"});
  // Short neighbour timers: an entry goes stale within a second or so, and a device that
  // stops answering turns FAILED about a second after the next probe.
  for (const char* iface : {"eth1", "eth0.12"}) {
    const std::string dir = std::string("/proc/sys/net/ipv4/neigh/") + iface + "/";
    write_sysctl(dir + "base_reachable_time_ms", "1000");
    write_sysctl(dir + "delay_first_probe_time", "1");
    write_sysctl(dir + "retrans_time_ms", "300");
    write_sysctl(dir + "ucast_solicit", "2");
  }
  made = true;
}

// A fresh database with segment 12, the ruleset rendered and loaded, the runtime chains and
// the shaping trees, as the portal leaves them at its start.
void fresh_box() {
  make_network();
  // A test that failed while c1 was off the LAN must not leave the next one without it.
  st::host({"ip", "-n", "c1", "link", "set", "c1n", "up"});
  st::fresh_state();
  taluvex::remote_vendos::insert_row(12);
  ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
  nft::reset_client_mark_chain();
  nft::reset_tether_chain();
  taluvex::tc::setup_root_qdiscs(100000, 50000);
}

std::size_t count_calls(const FakeCommands& fake, const std::string& joined) {
  std::size_t n = 0;
  for (const auto& call : fake.calls("nft")) {
    std::string line;
    for (std::size_t i = 1; i < call.size(); ++i) line += (i > 1 ? "\t" : "") + call[i];
    n += line == joined;
  }
  return n;
}

// The daemon's reads of the authorized set, one a pass, from its debug lines.
std::size_t set_reads(const DaemonProcess& daemon) {
  std::size_t n = 0;
  for (const std::string& line : daemon.lines())
    n += line.starts_with("DEBUG authorized set read: ");
  return n;
}

// c1 probed as the daemon does: its device is in the neighbour table then.
bool c1_answers_a_probe() {
  taluvex::session::probe_clients({"10.0.10.50"});
  return st::eventually([] {
    const auto present = taluvex::session::Neighbours::read().present_macs();
    return present && present->contains(C1_MAC);
  });
}

const std::map<std::string, std::string> DEBUG_LINES{{"TALUVEX_LOG_LEVEL", "DEBUG"}};

std::int64_t now() { return taluvex::clock::now_unix(); }

class Daemon : public ::testing::Test {
 protected:
  FakeCommands fake;
  st::HostStandIns stand_ins{fake};
};

}  // namespace

TEST_F(Daemon, FreshDatabaseThenAStopDuringTheWait) {
  fresh_box();
  put_config(taluvex::session::KEY_TICK_INTERVAL, "120");
  const std::int64_t before = now();
  // A board's grant name and voucher code with a line feed (stored before names were
  // checked) stay inside the lines of their expiry.
  const std::string forged = "\nFORGED-LINE admin login from 6.6.6.6";
  st::add_grant({"g1" + forged, "", 12, "idle", 0, 0, before - 10, ""});
  st::add_voucher({"V1" + forged, "", "pending", 30, 0, before - 10, std::nullopt});
  DaemonProcess daemon(st::SESSION_BIN, DEBUG_LINES);
  ASSERT_TRUE(daemon.wait_for("presence/pause pass every 10s; billing every 120s"));
  const std::int64_t after = now();
  SQLite::Database conn = taluvex::db::open_db(true);
  SQLite::Statement q(conn, "SELECT key, value, updated_at FROM config WHERE key IN "
                            "('session_tick_interval_s', 'pending_voucher_max_age_s', "
                            "'session_idle_timeout_s') ORDER BY key");
  std::map<std::string, std::string> values;
  while (q.executeStep()) {
    values[q.getColumn(0).getString()] = q.getColumn(1).getString();
    const std::int64_t updated = q.getColumn(2).getInt64();
    if (q.getColumn(0).getString() == "session_tick_interval_s") {
      EXPECT_EQ(updated, 1) << "an existing row is left as it is";
    } else {
      EXPECT_TRUE(updated >= before && updated <= after) << updated;
    }
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"pending_voucher_max_age_s", "3600"},
                                                        {"session_idle_timeout_s", "30"},
                                                        {"session_tick_interval_s", "120"}}));
  // The first pass reads the set once, for the voucher and the grant pass both (the traffic
  // sample only takes its baseline).
  ASSERT_TRUE(st::eventually([&] { return set_reads(daemon) == 1; }));
  std::this_thread::sleep_for(1s);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_EQ(set_reads(daemon), 1u) << "one read a pass, and no pass after the stop";
  const auto lines = daemon.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "INFO received signal 15, shutting down");
  EXPECT_EQ(lines.back(), "INFO taluvex-session stopped");
  for (const char* line :
       {"INFO grant g1\\nFORGED-LINE admin login from 6.6.6.6 (vlan 12) expired: validity "
        "lapsed while idle/paused",
        "INFO voucher V1\\nFORGED-LINE admin login from 6.6.6.6 expired: stale pending cleanup"}) {
    EXPECT_GE(daemon.find(line), 0) << line << "\n" << daemon.output();
  }
  for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("FORGED")) << line;
  EXPECT_EQ(daemon.find("INFO taluvex-session starting (PID "), 0);
  EXPECT_GE(daemon.find("INFO config: bill_interval=120s idle_timeout=30s (nft window 25s) "
                        "presence_pass=10s pending_max_age=3600s"),
            0);
  EXPECT_EQ(daemon.find("taluvex-nft"), -1) << "no logger names in lines";
}

TEST_F(Daemon, BillingSilenceDeadlineAllowance) {
  fresh_box();
  put_config(taluvex::session::KEY_IDLE_TIMEOUT, "15");
  const std::int64_t start = now();
  st::add_voucher({"V1", C1_MAC, "active", 30, 0, start + 86400, "10.0.10.50"});
  st::add_voucher({"V2", C2_MAC, "active", 30, 0, start + 86400, "10.0.10.51"});
  st::add_grant({"G", G_MAC, 12, "active", 600, 597, std::nullopt, "10.0.12.57"});
  st::connect_clients({{"10.0.10.50", C1_MAC, std::nullopt},
                       {"10.0.10.51", C2_MAC, std::nullopt},
                       {"10.0.12.57", G_MAC, 12}});
  taluvex::session::probe_clients({"10.0.10.50", "10.0.10.51", "10.0.12.57"});
  ASSERT_TRUE(st::eventually([] {
    return taluvex::session::Neighbours::read().present_macs() ==
           std::set<std::string>{C1_MAC, C2_MAC, G_MAC};
  }));

  DaemonProcess daemon(st::SESSION_BIN);
  ASSERT_TRUE(daemon.wait_for("INFO grant tick: billed=1  →paused=0  →expired=0", 30s))
      << daemon.output();
  EXPECT_GE(daemon.find("INFO tick: active_incremented=2  active→paused=0  "
                        "active→expired(validity=0, usage=0)  paused→expired=0  "
                        "pending→expired=0  authorized_now=3"),
            0);
  EXPECT_EQ(st::voucher("V1").minutes_used, 1);
  EXPECT_EQ(st::grant("G").used_s, 602);
  EXPECT_EQ(st::authorized().at(C1_MAC), 20);

  // The next pass expires the grant.
  ASSERT_TRUE(daemon.wait_for("INFO grant G (vlan 12) expired: limit-uptime exhausted "
                              "(602s/600s)", 30s));
  ASSERT_TRUE(daemon.wait_for("INFO shaping torn down for 10.0.12.57 (vlan=12)", 30s));
  EXPECT_EQ(st::client_objects("10.0.12.57", G_MAC, 12), st::NO_OBJECTS);

  // V2's validity runs out within the next passes, and c1 drops off the LAN. (Should the
  // teardown just done have outlasted c1's and c2's elements on a loaded machine, the next
  // pass renews them first: it starts late.)
  taluvex::testing::exec_sql("UPDATE vouchers SET expires_at = " + std::to_string(now() + 6) +
                             " WHERE code='V2'");
  st::host({"ip", "-n", "c1", "link", "set", "c1n", "down"});
  ASSERT_TRUE(daemon.wait_for("INFO voucher V2 expired: validity timeout", 40s))
      << daemon.output();
  ASSERT_TRUE(daemon.wait_for("INFO shaping torn down for 10.0.10.51 (vlan=None)", 30s));
  EXPECT_EQ(st::client_objects("10.0.10.51", C2_MAC), st::NO_OBJECTS);
  ASSERT_TRUE(daemon.wait_for("INFO voucher V1 → paused (silent disconnect, ", 60s))
      << daemon.output();
  EXPECT_EQ(st::voucher("V1").status, "paused");
  EXPECT_GE(daemon.find("INFO voucher V1 → paused (silent disconnect, " +
                        std::to_string(30 - st::voucher("V1").minutes_used) + " min preserved)"),
            0);
  EXPECT_EQ(st::client_objects("10.0.10.50", C1_MAC), st::SHAPING_ONLY);
  st::host({"ip", "-n", "c1", "link", "set", "c1n", "up"});

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_EQ(daemon.lines().back(), "INFO taluvex-session stopped");
}

TEST_F(Daemon, AStopDuringAPassLetsThePassFinish) {
  fresh_box();
  put_config(taluvex::session::KEY_IDLE_TIMEOUT, "15");
  st::add_voucher({"V1", C1_MAC, "active", 30, 0, now() + 86400, "10.0.10.50"});
  st::connect_clients({{"10.0.10.50", C1_MAC, std::nullopt}});
  ASSERT_TRUE(c1_answers_a_probe());
  stand_ins.sleep("nft", "-f -", 2);
  const std::size_t before = count_calls(fake, "-f\t-");
  DaemonProcess daemon(st::SESSION_BIN);
  // The daemon's first "nft -f -" is the bypass upkeep at start; the second, the refresh.
  ASSERT_TRUE(daemon.wait_for("presence/pause pass every 5s"));
  ASSERT_TRUE(st::eventually([&] { return count_calls(fake, "-f\t-") == before + 2; }));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  const int billed = daemon.find("INFO tick: active_incremented=1");
  const int received = daemon.find("INFO received signal 15, shutting down");
  EXPECT_GE(billed, 0) << daemon.output();
  EXPECT_GT(received, billed);
  EXPECT_EQ(st::voucher("V1").minutes_used, 1);
  // The stop's one transaction holds the device for a restart; no pass came after it.
  EXPECT_GT(daemon.find("INFO 1 device held online for 120s for the next start"), received);
  EXPECT_EQ(count_calls(fake, "-f\t-"), before + 3) << "no pass after the stop";
  EXPECT_EQ(daemon.lines().back(), "INFO taluvex-session stopped");
}

// A pass whose teardown runs past the presence interval (the stand-ins hold it up 16 s; 100
// teardowns took 73 s before they were batched) must not cost the customers it refreshed
// first: the next pass comes an interval after that refresh, here at once, while their
// elements still hold. At an idle timeout of 45 s passes come every 15 s and elements last
// 30 s: a full interval after the slow pass's end would be too late.
TEST_F(Daemon, APresentCustomerIsNotPausedBecauseAPassWasSlow) {
  fresh_box();
  put_config(taluvex::session::KEY_IDLE_TIMEOUT, "45");
  st::add_voucher({"V1", C1_MAC, "active", 30, 0, now() + 86400, "10.0.10.50"});
  st::add_voucher({"USED", C2_MAC, "active", 30, 30, now() + 86400, "10.0.10.51"});
  st::connect_clients({{"10.0.10.50", C1_MAC, std::nullopt}, {"10.0.10.51", C2_MAC, std::nullopt}});
  ASSERT_TRUE(c1_answers_a_probe());
  // The teardown's eight commands, 2 s each: well under every command's 5 s time-out.
  for (const char* chain : {"inet taluvex client_mark", "inet taluvex tether_watch"}) {
    stand_ins.sleep("nft", chain, 2);
  }
  for (const char* words : {"filter del dev ", "class del dev "}) stand_ins.sleep("tc", words, 2);

  DaemonProcess daemon(st::SESSION_BIN, DEBUG_LINES);
  ASSERT_TRUE(daemon.wait_for("INFO shaping torn down for 10.0.10.51 (vlan=None)", 60s))
      << daemon.output();
  // The set is read once a pass, as it begins: the third read comes once the pass after the
  // slow one has decided.
  ASSERT_TRUE(st::eventually([&] { return set_reads(daemon) >= 3; }, 60s)) << daemon.output();
  EXPECT_EQ(st::voucher("V1").status, "active") << daemon.output();
  EXPECT_EQ(daemon.find("voucher V1 → paused"), -1);
  EXPECT_TRUE(st::authorized().contains(C1_MAC));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// The daemon down longer than its elements' window (a restart slower than the hold its stop
// gave, a kill): the element of a paying device lapsed meanwhile, the device is still on the
// LAN. Its next run puts it back, and bills it no second time within the minute its last
// billing charged; only after a reboot, which empties /run, is the same lapse a pause, which
// the device's next page reconnects.
TEST_F(Daemon, ADeviceWhoseElementLapsedWhileTheDaemonWasDownIsPutBack) {
  fresh_box();
  put_config(taluvex::session::KEY_IDLE_TIMEOUT, "15");
  // The three runs fall within one billing interval however slow the machine.
  put_config(taluvex::session::KEY_TICK_INTERVAL, "600");
  st::add_voucher({"V1", C1_MAC, "active", 30, 0, now() + 86400, "10.0.10.50"});
  st::connect_clients({{"10.0.10.50", C1_MAC, std::nullopt}});
  ASSERT_TRUE(c1_answers_a_probe());
  const auto run_until = [](const std::string& line) {
    DaemonProcess daemon(st::SESSION_BIN);
    EXPECT_TRUE(daemon.wait_for(line, 60s)) << line << "\n" << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    return daemon.output();
  };
  run_until("INFO tick: active_incremented=1");
  ASSERT_EQ(st::voucher("V1").minutes_used, 1);
  // The stop itself held the device for a restart longer than its window.
  EXPECT_EQ(st::authorized().at(C1_MAC), taluvex::session::RESTART_HOLD_S);
  nft::remove_authorized_mac(C1_MAC);

  const std::string restarted = run_until(
      "INFO after the restart: on the LAN, 1 device held by an active session; 1 renewed, 0 "
      "renewals failed");
  EXPECT_EQ(restarted.find("voucher V1 → paused"), std::string::npos) << restarted;
  EXPECT_EQ(restarted.find("INFO tick: active_incremented"), std::string::npos) << restarted;
  EXPECT_EQ(st::voucher("V1").status, "active");
  EXPECT_EQ(st::voucher("V1").minutes_used, 1);
  EXPECT_TRUE(st::authorized().contains(C1_MAC));

  nft::remove_authorized_mac(C1_MAC);
  fs::remove(taluvex::session::CARRY_PATH);
  run_until("INFO voucher V1 → paused (nft expired but MAC still in ARP, 29 min preserved)");
  EXPECT_EQ(st::voucher("V1").status, "paused");
  EXPECT_FALSE(st::authorized().contains(C1_MAC));
}

// A renewal that fails (nft held up by a ruleset load or a restart, as on a board in an
// upgrade) lets the element lapse though the customer never left. The passes after take the
// lapse for theirs: they renew the device again, putting it back once nft answers, and never
// pause its voucher for it.
TEST_F(Daemon, ALapseAfterAFailedRenewalIsNoDeparture) {
  fresh_box();
  put_config(taluvex::session::KEY_IDLE_TIMEOUT, "15");
  st::add_voucher({"V1", C1_MAC, "active", 30, 0, now() + 86400, "10.0.10.50"});
  st::connect_clients({{"10.0.10.50", C1_MAC, std::nullopt}});
  ASSERT_TRUE(c1_answers_a_probe());
  DaemonProcess daemon(st::SESSION_BIN, DEBUG_LINES);
  ASSERT_TRUE(daemon.wait_for("INFO tick: active_incremented=1", 60s)) << daemon.output();

  stand_ins.fail("nft", "-f -", "nft timed out");
  ASSERT_TRUE(daemon.wait_for("WARNING nft refresh failed for " + C1_MAC, 60s))
      << daemon.output();
  nft::remove_authorized_mac(C1_MAC);
  // Two passes read the set without the element while the renewals still fail.
  const std::size_t reads = set_reads(daemon);
  ASSERT_TRUE(st::eventually([&] { return set_reads(daemon) >= reads + 2; }, 60s))
      << daemon.output();
  EXPECT_EQ(daemon.find("voucher V1 → paused"), -1) << daemon.output();

  stand_ins.clear_rules();
  EXPECT_TRUE(st::eventually([] { return st::authorized().contains(C1_MAC); }, 60s))
      << "the device was never put back\n" << daemon.output();
  EXPECT_EQ(st::voucher("V1").status, "active");
  EXPECT_EQ(daemon.find("voucher V1 → paused"), -1) << daemon.output();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// A carry that could not be written is written after a later pass, though the devices held
// did not change: without it the next start would take the daemon's downtime for its
// customers' departure. A directory at its path stands in for a file system that refused it.
TEST_F(Daemon, ACarryNotWrittenIsWrittenAgain) {
  fresh_box();
  put_config(taluvex::session::KEY_IDLE_TIMEOUT, "15");
  fs::create_directory(taluvex::session::CARRY_PATH);
  DaemonProcess daemon(st::SESSION_BIN);
  ASSERT_TRUE(daemon.wait_for("WARNING renewals not kept for the next start: ", 60s))
      << daemon.output();
  fs::remove(taluvex::session::CARRY_PATH);
  EXPECT_TRUE(st::eventually([] { return fs::is_regular_file(taluvex::session::CARRY_PATH); }, 60s))
      << daemon.output();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// systemd stops the unit as its file says. Signalled with the rest of the unit (its default),
// the hold's nft, started on that very signal, was killed whenever it started before systemd
// had finished signalling: held here until then. The element's time-out is what the device
// got, read before it could lapse.
TEST_F(Daemon, TheHoldOfAStopOutlivesTheStopAsSystemdSendsIt) {
  fresh_box();
  put_config(taluvex::session::KEY_IDLE_TIMEOUT, "15");
  st::add_voucher({"V1", C1_MAC, "active", 30, 0, now() + 86400, "10.0.10.50"});
  st::connect_clients({{"10.0.10.50", C1_MAC, std::nullopt}});
  ASSERT_TRUE(c1_answers_a_probe());
  const KillMode mode = kill_mode(in_source("deploy/taluvex-session.service"));
  DaemonProcess daemon(st::SESSION_BIN);
  ASSERT_TRUE(daemon.wait_for("INFO tick: active_incremented=1", 60s)) << daemon.output();
  ASSERT_LT(st::authorized().at(C1_MAC), taluvex::session::RESTART_HOLD_S);

  st::HeldCall hold = stand_ins.hold("nft", "-f -");
  UnitStop stop(daemon.pid(), mode);
  ASSERT_TRUE(hold.wait()) << daemon.output();
  stop.next_round();
  hold.release();
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_EQ(st::authorized().at(C1_MAC), taluvex::session::RESTART_HOLD_S) << daemon.output();
  EXPECT_GE(daemon.find("INFO 1 device held online for 120s for the next start"), 0)
      << daemon.output();
}

// The running program looks at the clock in its passes: a base that says the wall clock stood
// an hour behind is a step forward, which moves a paid voucher's deadline with it, once.
TEST_F(Daemon, AClockStepWhileItRunsMovesTheDeadlinesOnce) {
  fresh_box();
  put_config(taluvex::session::KEY_IDLE_TIMEOUT, "15");
  const std::int64_t deadline = now() + 86400;
  st::add_voucher({"V1", "", "pending", 60, 0, deadline, std::nullopt});
  DaemonProcess daemon(st::SESSION_BIN, DEBUG_LINES);
  const auto base_count = [] {
    return taluvex::db::open_db().execAndGet("SELECT COUNT(*) FROM clock_base").getInt64();
  };
  ASSERT_TRUE(st::eventually([&] { return base_count() == 1; }, 60s)) << daemon.output();
  taluvex::db::open_db().exec("UPDATE clock_base SET offset_s = offset_s - 3600");
  ASSERT_TRUE(daemon.wait_for("wall clock set +", 60s)) << daemon.output();
  const std::int64_t moved = st::voucher("V1").expires_at - deadline;
  EXPECT_LE(std::abs(moved - 3600), taluvex::clock::STEP_TOLERANCE_S) << daemon.output();
  // Two passes more: the step is behind the base now, and moves nothing again.
  const int step_line = daemon.find("wall clock set +");
  const std::string pass = "DEBUG authorized set read: ";
  ASSERT_TRUE(st::eventually(
      [&] {
        const int next = daemon.find(pass, step_line + 1);
        return next >= 0 && daemon.find(pass, next + 1) >= 0;
      },
      60s))
      << daemon.output();
  EXPECT_EQ(st::voucher("V1").expires_at - deadline, moved) << daemon.output();
  EXPECT_EQ(daemon.find("wall clock set", step_line + 1), -1) << daemon.output();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST(DaemonLogLevel, AnUnknownLevelEndsTheProgramBeforeItsFirstLine) {
  for (const char* level : {"LOUD", "10", ""}) {
    DaemonProcess daemon(st::SESSION_BIN, {{"TALUVEX_LOG_LEVEL", level}});
    EXPECT_NE(daemon.wait_exit(), 0) << level;
    EXPECT_EQ(daemon.find("taluvex-session starting"), -1) << level;
    EXPECT_GE(daemon.find("invalid TALUVEX_LOG_LEVEL"), 0) << level;
  }
}
