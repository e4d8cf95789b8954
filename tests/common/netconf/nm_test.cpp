// The nmcli runner, the WAN reads and the WAN switches against the recording fake nmcli
// (this machine runs no NetworkManager): what each operation asks NetworkManager, in which
// order, and what it makes of the answers.
#include "common/netconf/nm.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.hpp"
#include "fake_nm.hpp"
#include "support.hpp"

namespace nm = taluvex::nm;
namespace fs = std::filesystem;
using taluvex::testing::fakebin;
using taluvex::testing::FakeCommands;
using taluvex::testing::FakeNetworkManager;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const std::string DHCP = nm::WAN_PROFILE_DHCP;
const std::string STATIC = nm::WAN_PROFILE_STATIC;
const std::string PPPOE = nm::WAN_PROFILE_PPPOE;

std::vector<std::string> show(const std::string& profile) {
  return {"connection", "show", profile};
}

const std::vector<std::string> ACTIVE = {"-t",   "-f",   "NAME,DEVICE", "connection",
                                         "show", "--active"};

std::vector<std::string> flag_read(const std::string& profile) {
  return {"-g", "connection.autoconnect", "connection", "show", profile};
}

std::vector<std::string> flag(const std::string& profile, const char* value) {
  return {"connection", "modify", profile, "connection.autoconnect", value};
}

// The calls of a switch after its look at the WAN as it was: the active profile, then each WAN
// profile's existence and, for one that exists, its autoconnect flag.
Calls calls_from(const Calls& calls, const std::vector<std::string>& from) {
  const auto at = std::find(calls.begin(), calls.end(), from);
  return Calls(at, calls.end());
}

Calls after_look(const Calls& calls) {
  std::size_t i = 0;
  if (i < calls.size() && calls[i] == ACTIVE) ++i;
  for (const std::string& profile : {DHCP, STATIC, PPPOE}) {
    if (i < calls.size() && calls[i] == show(profile)) ++i;
    if (i < calls.size() && calls[i] == flag_read(profile)) ++i;
  }
  return Calls(calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end());
}

class Nm : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(taluvex::log::setup()); }
  FakeCommands fake_;
  FakeNetworkManager nm_{fake_};
};

}  // namespace

// The output as it came; the stderr, a message for log lines and pages, without the white
// space around it. Only a look-up may take "no such profile" (exit 10) as its answer and keep
// it below the warnings, and only a caller that tells the failure itself keeps the runner's
// line below them; any other failure, a look-up's included, is a WARNING line.
TEST_F(Nm, RunnerReportsStatusAndStreamsAsTheyCame) {
  EXPECT_EQ(nm::NMCLI(), (fakebin() / "nmcli").string());
  enum Call { up, lookup, reported };  // nmcli, show_profile, nmcli_reported of "p"
  const struct Case {
    Call call;
    std::string script;
    nm::CommandResult result;
    std::string warning;  // "" when no line may be logged at WARNING or above
  } cases[] = {
      {up, "echo ' out '; echo warned >&2", {0, " out \n", "warned"}, ""},
      {up, "printf '  Error: no such device \n' >&2; exit 3",
       {3, "", "Error: no such device"},
       "nmcli connection up p -> rc=3 stderr=Error: no such device"},
      {up, "kill -TERM $$", {-15, "", ""}, "nmcli connection up p -> rc=-15 stderr="},
      {up, "echo \"Error: unknown connection 'p'.\" >&2; exit 10",
       {10, "", "Error: unknown connection 'p'."},
       "nmcli connection up p -> rc=10 stderr=Error: unknown connection 'p'."},
      {lookup, "echo 'Error: p - no such connection profile.' >&2; exit 10",
       {10, "", "Error: p - no such connection profile."}, ""},
      {lookup, "echo 'Error: NetworkManager is not running.' >&2; exit 8",
       {8, "", "Error: NetworkManager is not running."},
       "nmcli connection show p -> rc=8 stderr=Error: NetworkManager is not running."},
      {reported, "printf 'Error: no such device\n' >&2; exit 4",
       {4, "", "Error: no such device"}, ""},
      {reported, "kill -TERM $$", {-15, "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fake_.script("nmcli", c.script);
    LogCapture logs;
    const std::vector<std::string> args{"connection", "up", "p"};
    EXPECT_EQ(c.call == lookup     ? nm::show_profile("p")
              : c.call == reported ? nm::nmcli_reported(args)
                                   : nm::nmcli(args),
              c.result);
    std::vector<std::string> warnings;
    const std::vector<std::string> lines = logs.lines();
    const std::vector<std::string> levels = logs.levels();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (levels[i] != "DEBUG" && levels[i] != "INFO") warnings.push_back(levels[i] + " " + lines[i]);
    }
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"WARNING " + c.warning});
  }
}

TEST_F(Nm, RunnerTimeOutIsAResultOfItsOwn) {
  fake_.sleep("nmcli", 5);
  LogCapture logs;
  EXPECT_EQ(nm::nmcli({"connection", "up", "p"}, std::chrono::seconds(1)),
            (nm::CommandResult{1, "", "timeout"}));
  EXPECT_TRUE(logs.contains("nmcli connection up p timed out after 1s"));
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"WARNING"});
  // A caller that tells the failure has it in the result; the runner's line stays below.
  logs.clear();
  EXPECT_EQ(nm::nmcli_reported({"connection", "up", "p"}, std::chrono::seconds(1)),
            (nm::CommandResult{1, "", "timeout"}));
  for (const std::string& level : logs.levels()) EXPECT_EQ(level, "DEBUG");
}

// The PPPoE password goes to NetworkManager in a keyfile only root reads, never as an argument
// that any process could see; the keyfile keeps every character of it.
TEST_F(Nm, PppoePasswordReachesNetworkManagerOnlyThroughItsKeyfile) {
  const fs::path keyfile = fs::path(nm::KEYFILE_DIR) / (PPPOE + ".nmconnection");
  LogCapture logs;
  ASSERT_TRUE(nm::apply_pppoe(" sub scriber", " hunter2\\x\ty ").ok);
  for (const std::vector<std::string>& call : nm_.calls()) {
    for (const std::string& arg : call) EXPECT_EQ(arg.find("hunter2"), std::string::npos) << arg;
  }
  EXPECT_EQ(after_look(nm_.calls())[1],
            (std::vector<std::string>{"connection", "load", keyfile.string()}));
  EXPECT_EQ(taluvex::testing::mode_of(keyfile), 0600);
  const std::string content = taluvex::testing::read_file(keyfile);
  EXPECT_NE(content.find("\npassword=\\shunter2\\\\x\\ty\\s\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\nusername=\\ssub\\sscriber\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\nid=taluvex-wan-pppoe\n"), std::string::npos) << content;
  // The session runs over eth0 on an interface named outside the subscribers' "ppp*".
  EXPECT_NE(content.find("\ninterface-name=wanppp\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\nparent=eth0\n"), std::string::npos) << content;
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }

  // An existing profile keeps its identity; a refused load brings nothing up.
  nm_.rule("say", "-g connection.uuid connection show taluvex-wan-pppoe",
           "0b7e5a52-3c1f-4a8e-9d1c-2f4b6a7c8d9e\n");
  nm_.rule("fail", "connection load *", "Error: failed to load connection");
  nm_.forget_calls();
  EXPECT_EQ(nm::apply_pppoe("subscriber", "n3w"),
            (nm::Result{false, "Error: failed to load connection"}));
  EXPECT_NE(
      taluvex::testing::read_file(keyfile).find("\nuuid=0b7e5a52-3c1f-4a8e-9d1c-2f4b6a7c8d9e\n"),
      std::string::npos);
  EXPECT_EQ(nm_.calls().back()[1], "load");
}

// Two switches at once, from two threads, run one after the other: each profile's write and
// its slow bring-up are never split by the other's write.
TEST_F(Nm, SwitchesRunOneAtATime) {
  nm_.rule("run", "connection up *", "sleep 0.5");
  std::thread other([] { nm::apply_dhcp(); });
  nm::apply_static("10.0.0.2/24", "10.0.0.1", {});
  other.join();
  std::vector<std::string> steps;  // "write <profile>" and "up <profile>", in order
  for (const std::vector<std::string>& call : nm_.calls()) {
    if (call.size() > 4 && call[0] == "connection" && (call[1] == "add" || call[1] == "modify") &&
        std::find(call.begin(), call.end(), "ipv4.method") != call.end()) {
      steps.push_back("write " + (call[1] == "add" ? call[5] : call[2]));
    } else if (call.size() == 3 && call[1] == "up") {
      steps.push_back("up " + call[2]);
    }
  }
  ASSERT_EQ(steps.size(), 4U);
  const std::string first = steps[0].substr(6);
  const std::string second = first == DHCP ? STATIC : DHCP;
  EXPECT_EQ(steps, (std::vector<std::string>{"write " + first, "up " + first, "write " + second,
                                             "up " + second}));
}

// The lines of a call that never answered quote its arguments too.
TEST_F(Nm, TimedOutAndUnrunnableCallsHideThePassword) {
  const std::vector<std::string> args{"connection", "modify", PPPOE, "pppoe.password", "hunter2"};
  const std::string shown = "connection modify " + PPPOE + " pppoe.password ***";
  LogCapture logs;
  fake_.sleep("nmcli", 5);
  EXPECT_EQ(nm::nmcli(args, std::chrono::seconds(1)), (nm::CommandResult{1, "", "timeout"}));
  EXPECT_TRUE(logs.contains("nmcli " + shown + " timed out after 1s"));

  const taluvex::testing::TempDir dir;
  const fs::path unrunnable = dir.path() / "nmcli";
  taluvex::testing::write_file(unrunnable, "no interpreter line, no program\n");
  fs::permissions(unrunnable, fs::perms(0755));
  {
    ScopedMount over(unrunnable.string(), nm::NMCLI(), nullptr, MS_BIND);
    const nm::CommandResult result = nm::nmcli(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(logs.contains("nmcli " + shown + " could not run: could not execute " + nm::NMCLI() +
                            " (Exec format error)"));
  ASSERT_EQ(logs.lines().size(), 2u);
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(Nm, MissingNmcliGivesEmptyReadsAndFailedSwitches) {
  ASSERT_FALSE(nm::NMCLI().empty());  // resolved while the fake is there
  ScopedMount hide(std::string("tmpfs"), fakebin(), "tmpfs", 0);
  LogCapture logs;
  EXPECT_EQ(nm::nmcli({"connection", "show"}), (nm::CommandResult{1, "", "nmcli not found"}));
  EXPECT_TRUE(logs.contains("nmcli not found at " + nm::NMCLI()));
  EXPECT_EQ(nm::active_eth0_profile(), std::nullopt);
  EXPECT_EQ(nm::wan_mode(), "unknown");
  EXPECT_EQ(nm::wan_state(), nm::WanState{});
  EXPECT_TRUE(nm::wan_ipv4_interfaces().empty());
  EXPECT_EQ(nm::static_profile_details(), std::nullopt);
  EXPECT_EQ(nm::pppoe_profile_details(), std::nullopt);
  EXPECT_EQ(nm::apply_dhcp(), (nm::Result{false, "nmcli not found"}));
  EXPECT_EQ(nm::apply_pppoe("u", "p"), (nm::Result{false, "nmcli not found"}));
}

TEST_F(Nm, ActiveProfileAndMode) {
  const struct Case {
    std::string listing;
    std::optional<std::string> profile;
  } cases[] = {
      {"\n  \nwifi:wlan0\nmy\\:wan\\:x:eth0\ntaluvex-wan-dhcp:eth0\n", "my:wan:x"},
      {"taluvex-wan-pppoe:eth0.11\nlan:eth1\n", std::nullopt},
      {"taluvex-wan-static:eth0\n", STATIC},
      {"lan:eth1\ntaluvex-wan-pppoe:wanppp\n", PPPOE},
      {"sub:ppp0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    nm_.reset();
    nm_.rule("say", "*", c.listing);
    EXPECT_EQ(nm::active_eth0_profile(), c.profile) << c.listing;
  }
  EXPECT_EQ(nm_.calls(), Calls({{"-t", "-f", "NAME,DEVICE", "connection", "show", "--active"}}));
  nm_.reset();
  nm_.rule("fail", "*", "taluvex-wan-pppoe:eth0");
  EXPECT_EQ(nm::active_eth0_profile(), std::nullopt);

  nm_.reset();
  nm_.rule("say", "*", "taluvex-wan-pppoe:eth0\n");
  EXPECT_EQ(nm::wan_mode(), "pppoe");
  nm_.forget_calls();
  EXPECT_EQ(nm::wan_mode(DHCP), "dhcp");
  EXPECT_EQ(nm::wan_mode(STATIC), "static");
  EXPECT_EQ(nm::wan_mode("my-own-profile"), "unknown");
  EXPECT_EQ(nm::wan_mode(""), "unknown");
  EXPECT_TRUE(nm_.calls().empty());
  nm_.reset();
  EXPECT_EQ(nm::wan_mode(), "unknown");
}

TEST_F(Nm, WanStateReadsEachPartOnItsOwn) {
  nm_.rule("say", "-t -f NAME,DEVICE connection show --active", "taluvex-wan-static:eth0\n");
  nm_.rule("say", "-g IP4.ADDRESS,IP4.GATEWAY,IP4.DNS device show eth0",
           "192.168.1.50/24 | 192.168.1.51/24\n192.168.1.1\n8.8.8.8 | 1.1.1.1 |\n");
  nm_.rule("say", "-g GENERAL.STATE device show eth0", "100 (connected)\n");
  EXPECT_EQ(nm::wan_state(), (nm::WanState{STATIC,
                                           "static",
                                           "192.168.1.50/24 | 192.168.1.51/24",
                                           "192.168.1.1",
                                           {"8.8.8.8", "1.1.1.1"},
                                           true,
                                           "100 (connected)"}));
  EXPECT_EQ(nm_.calls().size(), 3u) << "one read of the active profile for profile and mode";

  // No active profile, the address read failing, a state read that answers nothing.
  nm_.reset();
  nm_.rule("say", "-t -f NAME,DEVICE connection show --active", "lan:eth1\n");
  nm_.rule("fail", "-g IP4.ADDRESS*", "Error: device busy");
  nm_.rule("say", "-g GENERAL.STATE device show eth0", "  \n");
  EXPECT_EQ(nm::wan_state(), nm::WanState{});

  // An address without a gateway and with an empty DNS line; a disconnected link.
  nm_.reset();
  nm_.rule("say", "-g IP4.ADDRESS,IP4.GATEWAY,IP4.DNS device show eth0", "10.1.2.3/8\n\n\n");
  nm_.rule("say", "-g GENERAL.STATE device show eth0", "30 (disconnected)\n");
  nm::WanState expected;
  expected.address = "10.1.2.3/8";
  expected.link_state = "30 (disconnected)";
  EXPECT_EQ(nm::wan_state(), expected);

  // A PPPoE session's address and state are read from its own interface.
  nm_.reset();
  nm_.rule("say", "-t -f NAME,DEVICE connection show --active", "taluvex-wan-pppoe:wanppp\n");
  nm_.rule("say", "-g IP4.ADDRESS,IP4.GATEWAY,IP4.DNS device show wanppp",
           "203.0.113.7/32\n203.0.113.1\n\n");
  nm_.rule("say", "-g GENERAL.STATE device show wanppp", "100 (connected)\n");
  expected = {PPPOE, "pppoe", "203.0.113.7/32", "203.0.113.1", {}, true, "100 (connected)"};
  EXPECT_EQ(nm::wan_state(), expected);
}

TEST_F(Nm, WanInterfacesSkipWhatIsNoIpv4Interface) {
  nm_.rule("say", "*",
           "192.168.1.50/24 | fe80::1/64 | garbage\n10.0.0.5\n 100.64.1.2/10 |"
           "192.168.1.50/33 | 010.1.1.1/8 | 172.16.0.1/\n");
  EXPECT_EQ(nm::wan_ipv4_interfaces(),
            (std::vector<nm::Ipv4Interface>{{0xC0A80132, 24}, {0x0A000005, 32}, {0x64400102, 10}}));
  EXPECT_EQ(nm::wan_ipv4_interfaces()[0].network().to_string(), "192.168.1.0/24");
  EXPECT_EQ(nm_.calls().back(),
            (std::vector<std::string>{"-g", "IP4.ADDRESS", "device", "show", "eth0"}));
  nm_.reset();
  nm_.rule("fail", "*", "192.168.1.50/24");
  EXPECT_TRUE(nm::wan_ipv4_interfaces().empty());
}

// The WAN's addresses for the checks that refuse: eth0's, and in PPPoE mode its PPP
// interface's; no such device outside PPPoE mode is no failure, any other is.
TEST_F(Nm, WanAddressesIncludeThePppoeSessions) {
  const std::string no_device =
      "echo \"Error: Device 'wanppp' not found.\" >&2; exit 10";
  const struct {
    const char* mode;  // of the PPP interface's read
    const char* text;
    std::optional<std::vector<nm::Ipv4Interface>> read;
  } cases[] = {
      {"say", "100.64.7.9/32\n",
       std::vector<nm::Ipv4Interface>{{0xC0A80132, 24}, {0x64400709, 32}}},
      {"run", no_device.c_str(), std::vector<nm::Ipv4Interface>{{0xC0A80132, 24}}},
      {"fail", "Error: NetworkManager is not running.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    nm_.reset();
    nm_.rule("say", "-g IP4.ADDRESS device show eth0", "192.168.1.50/24\n");
    nm_.rule(c.mode, "-g IP4.ADDRESS device show wanppp", c.text);
    EXPECT_EQ(nm::read_wan_ipv4_interfaces(), c.read);
    // The WAN-admin gate opens to eth0's own network only.
    EXPECT_EQ(nm::wan_ipv4_interfaces(), (std::vector<nm::Ipv4Interface>{{0xC0A80132, 24}}));
  }
}

TEST_F(Nm, InternetReachabilityIsOnePing) {
  fake_.answer("ping", "64 bytes from 1.1.1.1\n");
  EXPECT_TRUE(nm::internet_reachable(5).answered);
  EXPECT_EQ(fake_.calls("ping"), Calls({{"ping", "-c", "1", "-W", "5", "1.1.1.1"}}));
  fake_.answer("ping", "", 1);
  LogCapture logs;
  const nm::Reachability none = nm::internet_reachable();
  EXPECT_FALSE(none.answered);
  EXPECT_EQ(none.cannot_run, "") << "a ping that ran and heard nothing is no answer";
  EXPECT_EQ(fake_.calls("ping").back(),
            (std::vector<std::string>{"ping", "-c", "1", "-W", "2", "1.1.1.1"}));
  EXPECT_TRUE(logs.lines().empty());

  const taluvex::testing::TempDir empty;
  const std::string path = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  const nm::Reachability missing = nm::internet_reachable();
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(missing.answered);
  EXPECT_NE(missing.cannot_run.find("ping"), std::string::npos) << missing.cannot_run;
  EXPECT_TRUE(logs.contains("internet_reachable check failed: "));
}

TEST_F(Nm, ProfileDetailsForTheEditors) {
  EXPECT_EQ(nm::static_profile_details(), std::nullopt);
  EXPECT_EQ(nm::pppoe_profile_details(), std::nullopt);
  EXPECT_EQ(nm_.calls(), Calls({show(STATIC), show(PPPOE)})) << "only the existence checks";

  nm_.add_profile(STATIC);
  nm_.add_profile(PPPOE);
  nm_.rule("say", "-g ipv4.addresses,ipv4.gateway,ipv4.dns connection show taluvex-wan-static",
           "192.168.1.50/24\n192.168.1.1\n8.8.8.8,1.1.1.1\n");
  nm_.rule("say", "-g pppoe.username connection show taluvex-wan-pppoe", " subscriber \n");
  EXPECT_EQ(nm::static_profile_details(),
            (nm::StaticProfile{"192.168.1.50/24", "192.168.1.1", "8.8.8.8,1.1.1.1"}));
  EXPECT_EQ(nm::pppoe_profile_details(), nm::PppoeProfile{"subscriber"});

  nm_.reset();
  nm_.add_profile(STATIC);
  nm_.rule("say", "-g ipv4.addresses*", "10.0.0.2/24\n");
  EXPECT_EQ(nm::static_profile_details(), (nm::StaticProfile{"10.0.0.2/24", "", ""}));
}

TEST_F(Nm, SwitchCreatesOrUpdatesThenFlagsActivatesAndDeletes) {
  // DHCP from nothing: created, the only flag set, brought up, nothing left to delete.
  EXPECT_EQ(nm::apply_dhcp(), (nm::Result{true, ""}));
  EXPECT_EQ(after_look(nm_.calls()),
            Calls({show(DHCP),
                   {"connection", "add", "type", "ethernet", "con-name", DHCP, "ifname", "eth0",
                    "ipv4.method", "auto", "connection.autoconnect", "yes"},
                   show(DHCP),
                   {"connection", "modify", DHCP, "connection.autoconnect", "yes"},
                   show(STATIC),
                   show(PPPOE),
                   {"connection", "up", DHCP},
                   show(STATIC),
                   show(PPPOE)}));

  // Static over an existing static profile: updated, flags written, the DHCP profile deleted.
  nm_.add_profile(STATIC);
  nm_.forget_calls();
  LogCapture logs;
  EXPECT_EQ(nm::apply_static("192.168.1.50/24", "192.168.1.1", {"8.8.8.8", "1.1.1.1"}),
            (nm::Result{true, ""}));
  EXPECT_EQ(after_look(nm_.calls()), Calls({show(STATIC),
                                {"connection", "modify", STATIC, "ipv4.method", "manual",
                                 "ipv4.addresses", "192.168.1.50/24", "ipv4.gateway", "192.168.1.1",
                                 "ipv4.dns", "8.8.8.8,1.1.1.1", "connection.autoconnect", "no"},
                                show(DHCP),
                                {"connection", "modify", DHCP, "connection.autoconnect", "no"},
                                show(STATIC),
                                {"connection", "modify", STATIC, "connection.autoconnect", "yes"},
                                show(PPPOE),
                                {"connection", "up", STATIC},
                                show(DHCP),
                                {"connection", "delete", DHCP},
                                show(PPPOE)}));
  EXPECT_TRUE(logs.contains("deleted inactive WAN profile taluvex-wan-dhcp"));
  EXPECT_FALSE(nm_.has_profile(DHCP));

  // Created with no DNS; PPPoE then created, its activation's stderr the answer.
  nm_.forget_calls();
  ASSERT_TRUE(nm::apply_static("10.0.0.2/24", "10.0.0.1", {}).ok);
  EXPECT_EQ(after_look(nm_.calls())[1][9], "ipv4.dns");
  EXPECT_EQ(after_look(nm_.calls())[1][10], "");
  nm_.rule("warn", "connection up taluvex-wan-pppoe", "Connection successfully activated\n");
  nm_.forget_calls();
  EXPECT_EQ(nm::apply_pppoe("subscriber", "s3cret"),
            (nm::Result{true, "Connection successfully activated"}));
  const Calls calls = after_look(nm_.calls());
  EXPECT_EQ(calls[1][1], "load");
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"connection", "delete", STATIC}));

  // PPPoE again: the profile's identity asked first; DHCP again: back to automatic.
  nm_.forget_calls();
  ASSERT_TRUE(nm::apply_pppoe("other", "n3w").ok);
  EXPECT_EQ(after_look(nm_.calls())[1],
            (std::vector<std::string>{"-g", "connection.uuid", "connection", "show", PPPOE}));
  EXPECT_EQ(after_look(nm_.calls())[2][1], "load");
  nm_.add_profile(DHCP);
  nm_.forget_calls();
  ASSERT_TRUE(nm::apply_dhcp().ok);
  EXPECT_EQ(after_look(nm_.calls())[1],
            (std::vector<std::string>{"connection", "modify", DHCP, "ipv4.method", "auto",
                                      "ipv4.addresses", "", "ipv4.gateway", "", "ipv4.dns", "",
                                      "connection.autoconnect", "yes"}));
}

TEST_F(Nm, SwitchFailures) {
  // A refused write: nothing else runs.
  nm_.rule("fail", "connection add type ethernet con-name taluvex-wan-static *",
           "Error: invalid IP address: 'x'");
  EXPECT_EQ(nm::apply_static("x", "", {}), (nm::Result{false, "Error: invalid IP address: 'x'"}));
  EXPECT_EQ(after_look(nm_.calls()).size(), 2u);

  // A failed activation deletes nothing: the old profile stays, flagged off.
  nm_.add_profile(DHCP);
  nm_.rule("fail", "connection up taluvex-wan-pppoe", "Error: Connection activation failed");
  EXPECT_EQ(nm::apply_pppoe("u", "p"),
            (nm::Result{false, "Error: Connection activation failed"}));
  EXPECT_TRUE(nm_.has_profile(DHCP));
  EXPECT_TRUE(nm_.has_profile(PPPOE));

  // A deletion that fails is logged; the switch still succeeded.
  nm_.reset();
  nm_.add_profile(DHCP);
  nm_.add_profile(PPPOE);
  nm_.rule("fail", "connection delete taluvex-wan-dhcp", "Error: busy");
  LogCapture logs;
  EXPECT_EQ(nm::apply_static("10.0.0.2/24", "10.0.0.1", {"10.0.0.1"}), (nm::Result{true, ""}));
  const std::vector<std::string> lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "delete inactive taluvex-wan-dhcp failed: Error: busy"),
            lines.end());
  EXPECT_TRUE(logs.contains("deleted inactive WAN profile taluvex-wan-pppoe"));
  EXPECT_TRUE(nm_.has_profile(DHCP));
  EXPECT_FALSE(nm_.has_profile(PPPOE));

  // A keep that names none of them deletes every one that exists.
  nm_.forget_calls();
  nm::delete_inactive_wan("something-else");
  EXPECT_EQ(nm_.calls(), Calls({show(DHCP),
                                {"connection", "delete", DHCP},
                                show(STATIC),
                                {"connection", "delete", STATIC},
                                show(PPPOE)}));
  EXPECT_FALSE(nm_.has_profile(STATIC));
}

// A switch whose profile does not come up keeps the WAN that worked: each flag as it was read
// (the new profile, created by the switch, never connecting by itself) and the profile that
// was up brought up again; the answer says whether it came back.
TEST_F(Nm, AFailedSwitchPutsTheWanThatWorkedBack) {
  const struct {
    const char* active;  // the WAN profile up before, "" for none
    bool comes_back;
    std::optional<bool> back;
  } cases[] = {
      {"taluvex-wan-dhcp", true, true},
      {"taluvex-wan-dhcp", false, false},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.active) + (c.comes_back ? " back" : " lost"));
    nm_.reset();
    nm_.add_profile(DHCP);
    nm_.add_profile(STATIC);
    if (*c.active) {
      nm_.rule("say", "-t -f NAME,DEVICE connection show --active",
               std::string(c.active) + ":eth0\n");
    }
    nm_.rule("say", "-g connection.autoconnect connection show taluvex-wan-dhcp", "yes\n");
    // A flag that cannot be read is taken as a switch to the active profile would leave it.
    nm_.rule("fail", "-g connection.autoconnect connection show taluvex-wan-static", "Error: busy");
    nm_.rule("fail", "connection up taluvex-wan-pppoe", "Error: Connection activation failed");
    if (!c.comes_back) nm_.rule("fail", "connection up taluvex-wan-dhcp", "Error: no carrier");
    const nm::SwitchResult result = nm::apply_pppoe("u", "mistyped");
    EXPECT_EQ(result, (nm::Result{false, "Error: Connection activation failed"}));
    EXPECT_EQ(result.previous_wan_back, c.back);
    Calls restored = calls_from(nm_.calls(), {"connection", "up", PPPOE});
    ASSERT_FALSE(restored.empty());
    restored.erase(restored.begin());
    Calls expected{flag(PPPOE, "no"), flag(DHCP, "yes"), flag(STATIC, "no")};
    if (*c.active) expected.push_back({"connection", "up", DHCP});
    EXPECT_EQ(restored, expected);
    EXPECT_TRUE(nm_.has_profile(DHCP));
    EXPECT_TRUE(nm_.has_profile(STATIC));
  }
}

// Which stanzas of ifupdown's files take eth0 from NetworkManager.
TEST(NmIfupdown, AStanzaNamingTheWanPortHoldsIt) {
  const taluvex::testing::TempDir etc;
  const std::filesystem::path network = etc.path() / "network";
  std::filesystem::create_directories(network / "interfaces.d");
  const struct Case {
    std::string interfaces;
    std::string dropin;
    bool held;
  } cases[] = {
      {"", "", false},
      {"auto lo\niface lo inet loopback\n", "", false},
      {"auto lo\niface lo inet loopback\nallow-hotplug eth0\niface eth0 inet dhcp\n", "", true},
      {"auto lo eth0\n", "", true},
      {"iface eth0.10 inet manual\niface eth01 inet dhcp\n", "", false},
      {"# iface eth0 inet dhcp\nauto lo # eth0 later\n", "", false},
      {"source /etc/network/interfaces.d/*\n", "iface eth0 inet static\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaces + "|" + c.dropin);
    taluvex::testing::write_file(network / "interfaces", c.interfaces);
    taluvex::testing::write_file(network / "interfaces.d" / "wan", c.dropin);
    EXPECT_EQ(nm::wan_held_by_ifupdown(etc.path()), c.held);
  }
  std::filesystem::remove_all(network);
  EXPECT_FALSE(nm::wan_held_by_ifupdown(etc.path()));
}
