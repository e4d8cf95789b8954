// The System page's actions in the sandbox: unit restarts and the reboot (fake systemctl, the
// delayed ones through the real detached shell), the WAN mode (fake nmcli), the timezone (fake
// timedatectl, the private /etc), the remote-admin switches (the ruleset loaded by the real
// nft and read back) and the customers' DNS upstream (the dnsmasq file checked by dnsmasq);
// the summaries and the unit states they read.
#include "admin/system/actions.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "admin/frame/shared_reading.hpp"
#include "admin/system/data.hpp"
#include "coin/daemon_process.hpp"
#include "command_limits.hpp"
#include "common/base/clock.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/netconf/nm.hpp"
#include "network_fixture.hpp"

namespace sys = taluvex::admin::system;
namespace net = taluvex::admin::network;
namespace fs = std::filesystem;
using taluvex::coin::testing::eventually;
using taluvex::testing::audit_rows;
using taluvex::testing::Calls;
using taluvex::testing::config_rows;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::UnhurriedCommands;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

const sys::Caller OPERATOR{"10.0.10.50"};
using Argv = std::vector<std::string>;

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// What the kernel holds, as opposed to the managed file on disk; a test that must know whether a
// load took place compares this text.
std::string live_ruleset() { return taluvex::command::run({"nft", "list", "ruleset"}).out; }

// Adds the host's timezone files and a working timedatectl to the network box. Tests compare whole
// call logs and whole audit tables, so each one has to start with both empty.
class SystemActions : public taluvex::testing::NetworkBox {
 protected:
  void SetUp() override {
    NetworkBox::SetUp();
    // An earlier test may have left either file behind, and create_symlink fails on a name that
    // exists. Without /etc/timezone, the link is what names the zone.
    fs::remove("/etc/timezone");
    fs::remove("/etc/localtime");
    fs::create_symlink("/usr/share/zoneinfo/Asia/Manila", "/etc/localtime");
    // timedatectl relinks /etc/localtime as systemd does.
    fake_.script("timedatectl",
                 "[ \"$1\" = set-timezone ] && ln -sfn \"/usr/share/zoneinfo/$2\" /etc/localtime\n");
    // Drops whatever the set-up itself ran, so that a test may compare fake_.calls() with exactly
    // what its action did.
    forget_calls();
  }
  // Empties the log alone; the scripts and answers given to the fakes stay in force.
  void forget_calls() { write_file(fake_.dir() / "calls.log", ""); }
  // The address nmcli reports for eth0, with its prefix. The actions derive from it whether the
  // WAN is private and which network may reach the admin.
  void wan_address(const std::string& cidr) {
    nm_.rule("say", "-g IP4.ADDRESS device show eth0", cidr + "\n");
  }
};

// --- unit restart and reboot ---

TEST_F(SystemActions, RestartingAUnit) {
  // The unit name has to match a known one as a whole: "taluvex-portal;reboot" is refused like
  // "ssh", although it begins with a valid name. A restart that systemctl rejects is still
  // audited, while a refused name is not.
  struct Case {
    const char* unit;
    const char* fake;  // the systemctl stand-in's answer, as a script
    net::Outcome expected;
    bool audited;
  } cases[] = {
      {"taluvex-portal", "exit 0", net::flash("service_restarted"), true},
      {"taluvex-portal", "echo 'Job failed' >&2; exit 1", net::error("restart_failed"), true},
      {"ssh", "exit 0", net::error("unknown_service"), false},
      {"taluvex-portal;reboot", "exit 0", net::error("unknown_service"), false},
      {"", "exit 0", net::error("unknown_service"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    fake_.script("systemctl", c.fake);
    // The rows and calls of the previous case would otherwise count towards this one.
    taluvex::testing::exec_sql("DELETE FROM audit_log");
    forget_calls();
    EXPECT_EQ(sys::restart_service(OPERATOR, c.unit), c.expected);
    if (c.audited) {
      ASSERT_EQ(audit_rows().size(), 1u);
      EXPECT_EQ(audit_rows()[0].action, "system.service-restart");
      EXPECT_EQ(audit_rows()[0].target_kind, "service");
      EXPECT_EQ(audit_rows()[0].target_id, c.unit);
      EXPECT_EQ(fake_.calls(), (Calls{{"systemctl", "restart", c.unit}}));
    } else {
      // A refusal comes before both the audit row and the command, so an unknown name never
      // reaches systemctl.
      EXPECT_TRUE(audit_rows().empty());
      EXPECT_TRUE(fake_.calls().empty());
    }
  }
}

TEST_F(SystemActions, AHangingRestartIsAServerErrorAndStaysOnRecord) {
  const UnhurriedCommands unhurried;
  // A restart that outlasts its limit gives the general server error, unlike a systemctl that
  // exits non-zero, which gives restart_failed.
  UnhurriedCommands::past_limit(fake_, "systemctl", std::chrono::minutes(1), [] {
    EXPECT_EQ(sys::restart_service(OPERATOR, "taluvex-session"), net::error("server"));
  });
  // The row has to be there although the command never finished, so that an interrupted restart
  // can still be traced to its unit.
  ASSERT_EQ(audit_rows().size(), 1u);
  EXPECT_EQ(audit_rows()[0].target_id, "taluvex-session");
}

TEST_F(SystemActions, TheAdminAndTheBoxGoOnlyAfterTheAnswer) {
  // Restarting the admin ends the very process that has to send this answer, so the command is
  // left to a detached shell that sleeps first.
  EXPECT_EQ(sys::restart_service(OPERATOR, "taluvex-admin"),
            net::restarting_admin(net::flash("admin_restarting")));
  // Answered before the detached shell's sleep is over.
  EXPECT_TRUE(fake_.calls().empty());
  // The call arrives from another process after its sleep, so the test polls for it instead of
  // reading the log once.
  taluvex::testing::wait_for_call(fake_, {"systemctl", "restart", "taluvex-admin"});

  const net::Outcome rebooting = sys::reboot(OPERATOR);
  EXPECT_EQ(rebooting.kind, net::Outcome::Kind::page);
  EXPECT_EQ(rebooting.page, "rebooting.html");
  EXPECT_EQ(rebooting.context["title"], "Rebooting \u2014 Taluvex Admin");
  taluvex::testing::wait_for_call(fake_, {"systemctl", "reboot"});
  // The admin's restart wrote the first row, so the reboot's row is at index 1.
  ASSERT_EQ(audit_rows().size(), 2u);
  EXPECT_EQ(audit_rows()[1].action, "system.reboot");
  EXPECT_EQ(audit_rows()[1].target_kind, "system");
}

TEST_F(SystemActions, UnitStatesComeFromOneQuery) {
  // Lines are matched to units by position: the fourth line is empty, so taluvex-api reads as
  // unknown and the fifth line still belongs to taluvex-admin. The exit status 3 does not spoil
  // the reply.
  fake_.answer("systemctl", "active\nactive\ninactive\n\nfailed\n", 3);
  const std::vector<sys::ServiceState> states = sys::services_status();
  EXPECT_EQ(states, (std::vector<sys::ServiceState>{{"taluvex-coin", "active"},
                                                    {"taluvex-portal", "active"},
                                                    {"taluvex-session", "inactive"},
                                                    {"taluvex-api", "unknown"},
                                                    {"taluvex-admin", "failed"}}));
  EXPECT_EQ(fake_.calls(), (Calls{{"systemctl", "is-active", "taluvex-coin", "taluvex-portal",
                                   "taluvex-session", "taluvex-api", "taluvex-admin"}}));

  // A reply that does not name every unit, or no reply: all unknown, one warning.
  for (const char* reply : {"active\nactive\n", ""}) {
    // Two lines for five units cannot be assigned by position, so even the two "active" lines are
    // not used, and the exit status 0 does not make the reply count.
    fake_.answer("systemctl", reply, 0);
    LogCapture log;
    for (const sys::ServiceState& s : sys::services_status()) EXPECT_EQ(s.active, "unknown");
    EXPECT_EQ(log.count("is-active taluvex-coin taluvex-portal"), 1u);
  }
}

// --- WAN mode ---

TEST_F(SystemActions, WanModeForms) {
  struct Case {
    // The six fields are mode, address, gateway, DNS list, PPPoE user and PPPoE password, in that
    // order.
    sys::WanForm form;
    net::Outcome expected;
    // An empty DNS entry is still expected as a word, because the property is set to an empty
    // value when the form gives no servers.
    Argv applied;  // the words after ipv4.addresses, ipv4.gateway and ipv4.dns; empty: none
  } cases[] = {
      {{" Static ", "192.168.1.100/24", "192.168.1.1", "", "", ""},
       net::flash("wan_applied"),
       {"192.168.1.100/24", "192.168.1.1", ""}},
      {{"bridge", "", "", "", "", ""}, net::error("invalid_mode"), {}},
      {{"static", "192.168.1.100", "192.168.1.1", "", "", ""}, net::error("invalid_address"), {}},
      {{"static", "192.168.1.100/33", "192.168.1.1", "", "", ""}, net::error("invalid_address"), {}},
      {{"static", "192.168.1.100/255.255.255.0", "192.168.1.1", "", "", ""},
       net::flash("wan_applied"),
       {"192.168.1.100/24", "192.168.1.1", ""}},
      {{"static", "192.168.1.100/0.0.0.255", "192.168.1.1", "", "", ""},
       net::flash("wan_applied"),
       {"192.168.1.100/24", "192.168.1.1", ""}},
      {{"static", "192.168.1.100/255.0.255.0", "192.168.1.1", "", "", ""},
       net::error("invalid_address"),
       {}},
      {{"static", "192.168.1.100/24", "  ", "", "", ""}, net::error("static_missing"), {}},
      {{"static", "192.168.1.100/24", "192.168.01.1", "", "", ""}, net::error("invalid_gateway"), {}},
      {{"static", "192.168.1.100/24", "192.168.1.1", "8.8.8.8,, ,1.1.1.1,", "", ""},
       net::flash("wan_applied"),
       {"192.168.1.100/24", "192.168.1.1", "8.8.8.8,1.1.1.1"}},
      {{"static", "192.168.1.100/24", "192.168.1.1", "8.8.8", "", ""}, net::error("invalid_dns"), {}},
      {{"pppoe", "", "", "", "   ", "pw"}, net::error("pppoe_missing"), {}},
      {{"pppoe", "", "", "", "user", ""}, net::error("pppoe_missing"), {}},
      // Address and gateway are one host's unicast address each, outside the box's other
      // networks (the LAN 10.0.10.0/24, segment 12, the PPPoE subnet 10.0.100.0/24).
      {{"static", "0.0.0.0/0", "0.0.0.0", "", "", ""}, net::error("invalid_address"), {}},
      {{"static", "192.168.1.0/24", "192.168.1.1", "", "", ""}, net::error("invalid_address"), {}},
      {{"static", "192.168.1.255/24", "192.168.1.1", "", "", ""}, net::error("invalid_address"), {}},
      {{"static", "224.0.0.5/24", "192.168.1.1", "", "", ""}, net::error("invalid_address"), {}},
      {{"static", "192.168.1.100/24", "192.168.1.255", "", "", ""}, net::error("invalid_gateway"), {}},
      {{"static", "192.168.1.100/24", "192.168.1.100", "", "", ""}, net::error("invalid_gateway"), {}},
      {{"static", "192.168.1.100/24", "127.0.0.1", "", "", ""}, net::error("invalid_gateway"), {}},
      {{"static", "10.0.10.5/24", "10.0.10.254", "", "", ""},
       net::error("wan_overlap", "the main LAN 10.0.10.0/24"),
       {}},
      {{"static", "10.0.10.1/24", "10.0.10.254", "", "", ""},
       net::error("wan_overlap", "the main LAN 10.0.10.0/24"),
       {}},
      {{"static", "10.0.12.7/24", "10.0.12.254", "", "", ""},
       net::error("wan_overlap", "sub-vendo segment 12 (10.0.12.0/24)"),
       {}},
      {{"static", "10.0.0.7/16", "10.0.0.1", "", "", ""},
       net::error("wan_overlap", "the main LAN 10.0.10.0/24"),
       {}},
      {{"static", "10.0.100.7/24", "10.0.100.1", "", "", ""},
       net::error("wan_overlap", "the PPPoE subnet 10.0.100.0/24"),
       {}},
      {{"static", "192.168.1.100/24", "10.0.10.1", "", "", ""},
       net::error("wan_overlap", "the main LAN 10.0.10.0/24"),
       {}},
  };
  taluvex::remote_vendos::insert_row(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form.mode + " " + c.form.address + " " + c.form.gateway + " " + c.form.dns);
    nm_.forget_calls();
    EXPECT_EQ(sys::set_wan_mode(OPERATOR, c.form), c.expected);
    Argv seen;
    for (const Argv& call : nm_.calls()) {
      // Property names and values alternate in the argv, so the word after a name is its value;
      // the bound keeps call[i + 1] inside the call. Values are gathered over all calls, so a
      // property set twice would make the list too long and fail the case.
      for (std::size_t i = 0; i + 1 < call.size(); ++i) {
        if (call[i] == "ipv4.addresses" || call[i] == "ipv4.gateway" || call[i] == "ipv4.dns") {
          seen.push_back(call[i + 1]);
        }
      }
    }
    // A refused form must be turned down before nmcli is run at all, so the profile in use stays
    // untouched.
    if (c.applied.empty()) {
      EXPECT_TRUE(nm_.calls().empty());
    } else {
      EXPECT_EQ(seen, c.applied);
    }
  }
  // The audit row of a static address carries the normalised text and the list.
  EXPECT_EQ(audit_rows().back().details,
            R"({"address": "192.168.1.100/24", "gateway": "192.168.1.1", "dns": ["8.8.8.8", "1.1.1.1"]})");
}

// Debian's installer left the WAN port in /etc/network/interfaces: NetworkManager refuses it,
// and the operator is told why and what to do, not only that it failed.
TEST_F(SystemActions, AWanPortThatIfupdownHoldsIsSaid) {
  // The directory may be missing in the sandbox, and the stanza for eth0 is what marks the port as
  // held by ifupdown.
  std::filesystem::create_directories("/etc/network");
  taluvex::testing::write_file("/etc/network/interfaces",
                               "auto lo\niface lo inet loopback\n\n# The primary network interface\n"
                               "allow-hotplug eth0\niface eth0 inet dhcp\n");
  // The same failure meets both attempts below, so the difference in their outcomes comes from the
  // interfaces file and not from nmcli's message.
  nm_.rule("fail", "connection up *", "Error: No suitable device found for this connection");
  const auto outcome = sys::set_wan_mode(OPERATOR, {"dhcp", "", "", "", "", ""});
  // Removed before the first expectation, so that the second attempt runs without the file and
  // gets the general error, and no later test finds it.
  std::filesystem::remove("/etc/network/interfaces");
  EXPECT_EQ(outcome, net::error("wan_port_held"));
  EXPECT_EQ(sys::set_wan_mode(OPERATOR, {"dhcp", "", "", "", "", ""}),
            net::error("wan_apply_failed"));
}

TEST_F(SystemActions, ThePppoePasswordIsNeverLoggedNorAudited) {
  // The leading spaces are part of the password and must survive, whereas those around the user
  // name are trimmed.
  const std::string password = "   s3cret pw";
  LogCapture log;
  // The error text repeats the password, so an action that copied nmcli's message into the log
  // would be caught here.
  nm_.rule("fail", "connection load *", "Error: bad pppoe.password '" + password + "'");
  EXPECT_EQ(sys::set_wan_mode(OPERATOR, {"pppoe", "", "", "", " isp-user ", password}),
            net::error("wan_apply_failed"));
  // A mode that was not applied leaves no row.
  EXPECT_TRUE(audit_rows().empty());
  // Lifts the failing rule, so that the same form now goes through and writes the keyfile examined
  // below.
  nm_.reset();
  EXPECT_EQ(sys::set_wan_mode(OPERATOR, {"PPPoE", "", "", "", " isp-user ", password}),
            net::flash("wan_applied"));
  ASSERT_EQ(audit_rows().size(), 1u);
  EXPECT_EQ(audit_rows()[0].target_id, "pppoe");
  EXPECT_EQ(audit_rows()[0].details, R"({"username": "isp-user"})");
  // The capture began before the first attempt, so it covers the failed one and the applied one.
  for (const std::string& line : log.lines()) EXPECT_FALSE(has(line, "s3cret")) << line;
  // The password reaches NetworkManager in the profile's own 0600 file, never in an argv.
  for (const Argv& call : nm_.calls()) {
    for (const std::string& word : call) EXPECT_FALSE(has(word, "s3cret")) << word;
  }
  const fs::path keyfile = fs::path(taluvex::nm::KEYFILE_DIR) /
                           (std::string(taluvex::nm::WAN_PROFILE_PPPOE) + ".nmconnection");
  // The keyfile writes a space as \s: the three leading spaces give \s\s\s, and the next s is the
  // first letter of the password.
  EXPECT_TRUE(has(read_file(keyfile), R"(password=\s\s\ss3cret\spw)"));  // as typed, escaped
  EXPECT_EQ(taluvex::testing::mode_of(keyfile), 0600u);
}

// --- timezone ---

TEST_F(SystemActions, ATimezoneChangeAndItsRestarts) {
  put_config("system_timezone", "Asia/Manila");
  // The name is trimmed before use. The answer asks for an admin restart, because the change
  // reaches the running admin through a new process.
  EXPECT_EQ(sys::set_timezone(OPERATOR, " Asia/Tokyo "),
            net::restarting_admin(net::flash("timezone_applied")));
  // The link was changed by the fake timedatectl, which shows that the action passed the zone on
  // to it.
  EXPECT_EQ(fs::read_symlink("/etc/localtime"), "/usr/share/zoneinfo/Asia/Tokyo");
  EXPECT_EQ(read_file("/etc/timezone"), "Asia/Tokyo\n");
  EXPECT_EQ(taluvex::testing::mode_of("/etc/timezone"), 0644u);
  EXPECT_EQ(config_rows().at("system_timezone"), "Asia/Tokyo");
  ASSERT_EQ(audit_rows().size(), 1u);
  EXPECT_EQ(audit_rows()[0].action, "system.timezone");
  EXPECT_EQ(audit_rows()[0].target_id, "Asia/Tokyo");
  EXPECT_EQ(audit_rows()[0].details, R"({"previous": "Asia/Manila"})");
  // The admin's own restart comes from the detached shell, so the list of calls below is complete
  // only once it has arrived.
  taluvex::testing::wait_for_call(fake_, {"systemctl", "restart", "taluvex-admin"});
  // The session daemon and the portal restart together and at once; the admin follows alone, after
  // its answer.
  EXPECT_EQ(fake_.calls("systemctl"),
            (Calls{{"systemctl", "restart", "taluvex-session", "taluvex-portal"},
                   {"systemctl", "restart", "taluvex-admin"}}));

  // The host already runs in it, whatever the setting says.
  put_config("system_timezone", "Asia/Jakarta");
  forget_calls();
  // The comparison is with the zone the host runs in, here still Asia/Tokyo from the change above.
  // Nothing is run, and the differing setting is not corrected either.
  EXPECT_EQ(sys::set_timezone(OPERATOR, "Asia/Tokyo"), net::flash("timezone_unchanged"));
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(config_rows().at("system_timezone"), "Asia/Jakarta");
}

TEST_F(SystemActions, TimezoneRefusals) {
  // Mars/Olympus is well formed but no such zone is installed; the others fail by their form,
  // being empty, climbing out of the zone directory or holding a character no zone name has.
  for (const char* zone : {"", "Asia/../etc/passwd", "A;B", "Asia/To kyo", "Mars/Olympus"}) {
    SCOPED_TRACE(zone);
    EXPECT_EQ(sys::set_timezone(OPERATOR, zone), net::error("timezone_invalid"));
  }
  // A timedatectl that refuses, and one that hangs past its 10 s.
  fake_.script("timedatectl", "echo 'Failed to set time zone: Access denied' >&2; exit 1\n");
  // The zone is valid, so this error comes from the command's exit status and not from the check
  // of the name.
  EXPECT_EQ(sys::set_timezone(OPERATOR, "Asia/Tokyo"), net::error("timezone_apply_failed"));
  {
    const UnhurriedCommands unhurried;
    const LogCapture logs;
    // A time-out gives the operator the same error as a refusal; the log line below is what tells
    // the two apart.
    UnhurriedCommands::past_limit(fake_, "timedatectl", std::chrono::minutes(1), [] {
      EXPECT_EQ(sys::set_timezone(OPERATOR, "Asia/Tokyo"), net::error("timezone_apply_failed"));
    });
    EXPECT_TRUE(logs.contains("timedatectl invocation failed: timed out after 10000 ms"));
  }
  // After all the failures the link, the file and the audit table are as the set-up left them.
  EXPECT_EQ(fs::read_symlink("/etc/localtime"), "/usr/share/zoneinfo/Asia/Manila");
  EXPECT_FALSE(fs::exists("/etc/timezone"));
  EXPECT_TRUE(audit_rows().empty());
  Calls ran = fake_.calls();
  // The two calls are the refusal and the hang. The five invalid names ran nothing, or the list
  // would be longer.
  EXPECT_EQ(ran, (Calls{{"timedatectl", "set-timezone", "Asia/Tokyo"},
                        {"timedatectl", "set-timezone", "Asia/Tokyo"}}))
      << "no restart";
}

TEST_F(SystemActions, AnUnwritableTimezoneFileStillApplies) {
  // A file mounted over /etc/timezone cannot be replaced.
  const taluvex::testing::TempDir dir("/run");
  write_file(dir.path() / "timezone", "Asia/Manila\n");
  // A bind mount needs an existing target, and the set-up removed the file.
  write_file("/etc/timezone", "");
  const taluvex::testing::ScopedMount pinned((dir.path() / "timezone").string(), "/etc/timezone",
                                             nullptr, MS_BIND);
  LogCapture log;
  // The zone is already in force through /etc/localtime when the text file is written, so that
  // failure is logged and the change completes with its setting, audit row and restarts.
  EXPECT_EQ(sys::set_timezone(OPERATOR, "Asia/Bangkok"),
            net::restarting_admin(net::flash("timezone_applied")));
  EXPECT_TRUE(log.contains("write /etc/timezone failed (non-fatal)"));
  // The old content has to be intact: a write in place could have left it empty or cut short.
  EXPECT_EQ(read_file("/etc/timezone"), "Asia/Manila\n") << "left whole";
  EXPECT_EQ(config_rows().at("system_timezone"), "Asia/Bangkok");
  EXPECT_EQ(audit_rows().size(), 1u);
  // Waits for the detached restart, so that it does not run on past the end of this test.
  taluvex::testing::wait_for_call(fake_, {"systemctl", "restart", "taluvex-admin"});
}

TEST_F(SystemActions, TheCurrentZoneAndItsSources) {
  EXPECT_EQ(sys::timezone_summary()["current"], "Asia/Manila");
  // Asia/Manila is the built-in default, so it does not count as custom; any other zone, such as
  // Europe/Berlin below, does.
  EXPECT_FALSE(sys::timezone_summary()["is_custom"]);
  fs::remove("/etc/localtime");
  fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", "/etc/localtime");
  EXPECT_EQ(sys::timezone_summary()["current"], "Europe/Berlin");
  EXPECT_TRUE(sys::timezone_summary()["is_custom"]);

  // A regular file: /etc/timezone names the zone; a file that is not ASCII does not.
  fs::remove("/etc/localtime");
  // With no link there is no path to read a zone name from, so the next source is asked. The
  // sources go in the order link, /etc/timezone, setting, default, and each step below spoils one
  // more of them.
  write_file("/etc/localtime", "TZif");
  write_file("/etc/timezone", "Asia/Singapore\n");
  EXPECT_EQ(sys::current_timezone(), "Asia/Singapore");
  write_file("/etc/timezone", "Asia/T\xc3\xb6kyo\n");
  // The spaces show that a stored name is trimmed before it is used.
  put_config("system_timezone", " Asia/Jakarta ");
  EXPECT_EQ(sys::current_timezone(), "Asia/Jakarta");
  put_config("system_timezone", "");
  // The link, the file and the setting all give nothing now, which leaves the default.
  EXPECT_EQ(sys::current_timezone(), "Asia/Manila");
}

// --- remote-admin switches ---

TEST_F(SystemActions, WanAdminOpensOnlyToAPrivateWan) {
  const std::string accept =
      R"(iifname { "eth0", "wanppp" } ip saddr 192.168.1.0/24 tcp dport 8080 accept)";
  // An address outside the private ranges.
  wan_address("203.0.113.5/24");
  // The switch is saved as on, but no accept rule is made for a public WAN, and the flash says so.
  EXPECT_EQ(sys::set_wan_admin(OPERATOR, " Yes "),
            net::restarting_admin(net::flash("wan_admin_on_blocked")));
  EXPECT_EQ(config_rows().at("wan_admin_enabled"), "True");
  EXPECT_FALSE(has(live_ruleset(), "tcp dport 8080 accept"));
  nlohmann::ordered_json summary = sys::wan_admin_summary();
  // Enabled is what the operator chose and active is what the rules allow; blocked marks the case
  // where the two differ because the address is public. No URL is offered while the admin cannot
  // be reached that way.
  EXPECT_EQ(summary, (nlohmann::ordered_json{{"enabled", true},
                                             {"active", false},
                                             {"reason", ""},
                                             {"url", ""},
                                             {"wan_ip", "203.0.113.5"},
                                             {"blocked", true}}));
  taluvex::testing::wait_for_call(fake_, {"systemctl", "restart", "taluvex-admin"});
  EXPECT_EQ(fake_.calls("systemctl"), (Calls{{"systemctl", "restart", "taluvex-portal"},
                                             {"systemctl", "restart", "taluvex-admin"}}));

  // Off, then on again with the modem's private network.
  EXPECT_EQ(sys::set_wan_admin(OPERATOR, ""), net::restarting_admin(net::flash("wan_admin_off")));
  // Each change's restart comes on its own time: this one's must be in before the calls are
  // cleared, or it would land among those of the change after it.
  taluvex::testing::wait_for_call(fake_, {"systemctl", "restart", "taluvex-admin"}, 2);
  // Takes back the public address before the private one is set.
  nm_.reset();
  wan_address("192.168.1.50/24");
  EXPECT_EQ(sys::set_wan_admin(OPERATOR, "ON"), net::restarting_admin(net::flash("wan_admin_on")));
  EXPECT_TRUE(has(live_ruleset(), accept));
  EXPECT_TRUE(sys::wan_admin_summary()["active"]);
  std::vector<std::string> targets;
  for (const auto& row : audit_rows()) targets.push_back(row.action + " " + row.target_id);
  // The first switch-on is on record too, although the public address kept it without effect.
  EXPECT_EQ(targets, (std::vector<std::string>{"system.wan-admin on", "system.wan-admin off",
                                               "system.wan-admin on"}));

  // Unchanged: nothing written, loaded or restarted.
  taluvex::testing::wait_for_call(fake_, {"systemctl", "restart", "taluvex-admin"});
  forget_calls();
  // "true" means the same as the "ON" before it, so values are compared by meaning and not by
  // text.
  EXPECT_EQ(sys::set_wan_admin(OPERATOR, "true"), net::flash("wan_admin_unchanged"));
  EXPECT_EQ(audit_rows().size(), 3u);
  EXPECT_TRUE(fake_.calls("systemctl").empty());
}

TEST_F(SystemActions, SubVendoAdminBlocksTheSegments) {
  taluvex::remote_vendos::insert_row(12);
  // Loads the rules with segment 12 in them, as the set-up's ruleset predates the segment and
  // would show no drop for eth0.12.
  ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
  const std::string drop = R"(iifname "eth0.12" tcp dport 8080 drop)";
  EXPECT_TRUE(has(live_ruleset(), drop)) << "blocked by default";
  EXPECT_EQ(sys::sub_vendo_admin_summary(),
            (nlohmann::ordered_json{{"allowed", false}, {"has_segments", true}}));
  // "no" equals the default, so it counts as unchanged and adds no audit row, which the list of
  // two targets below confirms.
  EXPECT_EQ(sys::set_sub_vendo_admin(OPERATOR, "no"), net::flash("sv_admin_unchanged"));

  EXPECT_EQ(sys::set_sub_vendo_admin(OPERATOR, "on"), net::flash("sv_admin_on"));
  // Searches for the end of the rule without an interface name, so a drop left for any segment
  // would be found.
  EXPECT_FALSE(has(live_ruleset(), "tcp dport 8080 drop"));
  EXPECT_EQ(sys::set_sub_vendo_admin(OPERATOR, ""), net::flash("sv_admin_off"));
  EXPECT_TRUE(has(live_ruleset(), drop));
  std::vector<std::string> targets;
  for (const auto& row : audit_rows()) targets.push_back(row.target_kind + " " + row.target_id);
  // The target names the effect on the segments, allow or block, and not the position of the
  // switch.
  EXPECT_EQ(targets, (std::vector<std::string>{"security allow", "security block"}));
  taluvex::testing::wait_for_call(fake_, {"systemctl", "restart", "taluvex-portal"});
}

TEST_F(SystemActions, ARulesetThatFailsToLoadLeavesTheSwitchAsItWas) {
  taluvex::remote_vendos::insert_row(12);
  ASSERT_TRUE(taluvex::nft_ruleset::write_and_reload().ok);
  // Both the file and the live rules are kept for comparison, since a failed load could leave
  // either one changed.
  const std::string file_before = read_file(taluvex::nft_ruleset::MANAGED_PATH);
  const std::string live_before = live_ruleset();
  {
    // nft checks files as ever but refuses to load one.
    const taluvex::testing::TempDir dir("/run");
    const taluvex::testing::KeptProgram real("/usr/sbin/nft", dir.path());
    const taluvex::testing::ScopedMount stand_in = taluvex::testing::stand_in("/usr/sbin/nft");
    // Matches on the first argument: "nft -f file" fails, while "nft -c -f file" or "nft list
    // ruleset" goes on to the real program. The new rules thus pass their check and fail at the
    // load.
    fake_.script("nft", "[ \"$1\" = -f ] && { echo 'Error: busy' >&2; exit 1; }\nexec " +
                            real.path().string() + " \"$@\"\n");
    forget_calls();
    EXPECT_EQ(sys::set_sub_vendo_admin(OPERATOR, "on"), net::error("sv_admin_apply_failed"));
    // With a private address the switch would add an accept rule, so there is a real change to
    // fail.
    wan_address("192.168.1.50/24");
    EXPECT_EQ(sys::set_wan_admin(OPERATOR, "on"), net::error("wan_admin_apply_failed"));
  }
  // Both settings must read as off after the failure, or the next render of the rules would open
  // what the operator was told had failed.
  EXPECT_EQ(config_rows().at("sub_vendo_admin_access"), "False");
  EXPECT_EQ(config_rows().at("wan_admin_enabled"), "False");
  // The file is what the next boot loads, so it has to agree with the rules still in force.
  EXPECT_EQ(read_file(taluvex::nft_ruleset::MANAGED_PATH), file_before);
  EXPECT_EQ(live_ruleset(), live_before);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(fake_.calls("systemctl").empty());
}

TEST_F(SystemActions, ALockedDatabaseSavesNothing) {
  // Held while the action tries to save, so its write cannot go through.
  taluvex::testing::DatabaseLock lock;
  EXPECT_EQ(sys::set_wan_admin(OPERATOR, "on"), net::error("wan_admin_save_failed"));
  lock.release();
  EXPECT_EQ(config_rows().count("wan_admin_enabled"), 0u);
  EXPECT_TRUE(audit_rows().empty());
  // Saving comes before the commands: a setting that cannot be stored stops the action with no
  // service restarted.
  EXPECT_TRUE(fake_.calls().empty());
}

// --- customer DNS upstream ---

TEST_F(SystemActions, CustomerDnsUpstream) {
  struct Case {
    const char* preset;
    const char* custom;
    net::Outcome expected;
    const char* stored;  // the setting afterwards
  } cases[] = {
      {" GOOGLE ", "9.9.9.9", net::flash("dns_applied"), "8.8.8.8, 8.8.4.4"},
      {"custom", "1.1.1.1,9.9.9.9", net::flash("dns_applied"), "1.1.1.1, 9.9.9.9"},
      {"custom", "1.1.1.1, 2.2.2.2, 3.3.3.3, 4.4.4.4", net::error("dns_invalid_ips"),
       "1.1.1.1, 9.9.9.9"},
      {"custom", "dns.google", net::error("dns_invalid_ips"), "1.1.1.1, 9.9.9.9"},
      {"custom", "  ", net::error("dns_invalid_ips"), "1.1.1.1, 9.9.9.9"},
      {"cloudflare", "1.1.1.1", net::error("dns_invalid_preset"), "1.1.1.1, 9.9.9.9"},
      {"", "1.1.1.1", net::error("dns_invalid_preset"), "1.1.1.1, 9.9.9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + "|" + c.custom);
    EXPECT_EQ(sys::set_dns_upstream(OPERATOR, c.preset, c.custom), c.expected);
    EXPECT_EQ(config_rows().at("lan_dns_upstream"), c.stored);
  }
  // The last accepted case decides the file, with one server line for each address in the order
  // given.
  const std::string conf = read_file(taluvex::dnsmasq_render::MANAGED_PATH);
  EXPECT_TRUE(has(conf, "server=1.1.1.1\nserver=9.9.9.9\n")) << conf;
  // The servers of the first case must be gone, as the list is replaced and not added to.
  EXPECT_FALSE(has(conf, "server=8.8.8.8"));
  EXPECT_TRUE(taluvex::testing::dnsmasq_accepts(taluvex::dnsmasq_render::MANAGED_PATH));
  // Two of the seven cases were accepted, and the refusals add no row.
  ASSERT_EQ(audit_rows().size(), 2u);
  EXPECT_EQ(audit_rows()[0].details, R"({"preset": "google", "value": "8.8.8.8, 8.8.4.4"})");
  EXPECT_EQ(audit_rows()[1].target_kind, "network");
  EXPECT_EQ(audit_rows()[1].details, R"({"preset": "custom", "value": "1.1.1.1, 9.9.9.9"})");

  // dnsmasq does not come back: the value stays stored, unaudited.
  fake_.answer("systemctl", "", 1, "Job for dnsmasq.service failed");
  EXPECT_EQ(sys::set_dns_upstream(OPERATOR, "google", ""), net::error("dns_apply_failed"));
  // Unlike the remote-admin switches, this setting is not put back when the service fails, so the
  // stored value can be ahead of what dnsmasq runs with.
  EXPECT_EQ(config_rows().at("lan_dns_upstream"), "8.8.8.8, 8.8.4.4");
  EXPECT_EQ(audit_rows().size(), 2u);
}

// --- the internet probe ---

// Views answer while the probe runs, and share the one in flight: the probe is held, and the
// pinned monotonic clock never brings its time-out, however slow the machine. Views within
// 10 s of a probe share its answer; the first view after them starts another, and a later view
// shows what it found: the internet back. The probe's background takes are ended at the end,
// which waits for one in flight, so that every ping started is counted; no other test of this
// program views the record.
TEST_F(SystemActions, ViewsAnswerBesideAHeldProbeAndShareItsAnswerFor10Seconds) {
  // The monotonic clock counts in nanoseconds.
  constexpr std::int64_t SECOND = 1'000'000'000;
  // Pinned at its present reading, so from here on time moves for the probe only through
  // advance_monotonic.
  taluvex::clock::pin_monotonic(taluvex::clock::monotonic_ns());
  // A shared_ptr runs its deleter even for a null pointer, which a unique_ptr would not do. The
  // clock is therefore released on every return, including that of a failed ASSERT.
  const std::shared_ptr<void> unpin(nullptr,
                                    [](void*) { taluvex::clock::unpin_monotonic(); });
  // Views until one shows the answer; false when none did within a minute.
  const auto a_view_shows = [](bool reachable) {
    // The bound uses std::chrono's clock, which the pin does not touch, so the loop ends even
    // though the pinned time stands still.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      if (sys::load_system_data()["internet_ok"] == reachable) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
  };
  // A view's record. One that waits for the held probe would wait for good: after a minute
  // the probe is let go, so that the view and the test end, and the test fails. A view stuck
  // even then (a lock it waits on that the probe's end needs) ends the program, not the run.
  const auto view_beside_held_probe = [&] {
    // The view runs on a thread of its own, so that the test can give up waiting for it.
    std::future<nlohmann::ordered_json> view =
        std::async(std::launch::async, [] { return sys::load_system_data(); });
    if (view.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "a view waited for the internet probe";
      // Adding the failure first keeps the test failed even if the view answers once the probe is
      // let go.
      fake_.release("ping");
      if (view.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fputs("a view never answered, even with the probe let go\n", stderr);
        // Returning would not help: the destructor of a future from std::async waits for its
        // thread, which is stuck.
        std::_Exit(1);
      }
    }
    return view.get();
  };

  // Exit status 1 is a ping without a reply, so this probe will find the internet away once it is
  // released.
  fake_.answer("ping", "", 1);
  fake_.hold("ping");
  // Null means that no probe has answered yet, which is neither reachable nor unreachable.
  EXPECT_TRUE(view_beside_held_probe()["internet_ok"].is_null());
  // The probe starts in the background, so its call may reach the log after the view has returned.
  ASSERT_TRUE(eventually([&] { return !fake_.calls("ping").empty(); }));
  ASSERT_EQ(fake_.calls("ping").size(), 1u) << "the first view started no probe";
  EXPECT_TRUE(view_beside_held_probe()["internet_ok"].is_null());
  // Confirms that the second view was answered while the probe was still held, and not after it
  // had ended.
  EXPECT_TRUE(fake_.held_call_runs("ping"));
  EXPECT_EQ(fake_.calls("ping").size(), 1u) << "a view started a probe beside the one running";
  fake_.release("ping");
  // The result is recorded some time after the release, so views are repeated until one shows it.
  EXPECT_TRUE(a_view_shows(false));
  // 11 s is past the 10 s for which an answer is shared, so the next view has to start a new
  // probe.
  taluvex::clock::advance_monotonic(11 * SECOND);
  // Set before the next view, so that the second probe is certain to find the internet back.
  fake_.answer("ping", "", 0);
  EXPECT_TRUE(a_view_shows(true)) << "no view probed again after the first answer";
  // The clock has stood still since the second probe, so its answer is now 9.9 s old, just inside
  // the 10 s.
  taluvex::clock::advance_monotonic(9 * SECOND + 900'000'000);
  EXPECT_EQ(sys::load_system_data()["internet_ok"], true);
  taluvex::admin::stop_background_takes();
  // One ping was the held probe and the other followed the 11 s step; a third would mean that the
  // view at 9.9 s did not share the answer.
  EXPECT_EQ(fake_.calls("ping").size(), 2u) << "a view within 10 s of a probe started one";
}

}  // namespace
