// The primary LAN's fallback onto eth0.10 and the move of its profile, with real veths of the
// sandbox's namespace for /sys/class/net, a real settings database and the recording fake
// nmcli (whose "up" of the fallback makes eth0.10, as NetworkManager would).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/log.hpp"
#include "common/config/settings_store.hpp"
#include "common/netconf/nm.hpp"
#include "lan_box.hpp"
#include "support.hpp"

namespace nm = taluvex::nm;
namespace fs = std::filesystem;
namespace ss = taluvex::settings_store;
using taluvex::testing::add_link;
using taluvex::testing::FakeCommands;
using taluvex::testing::FakeNetworkManager;
using taluvex::testing::LogCapture;
using taluvex::testing::read_file;
using taluvex::testing::remove_link;
using taluvex::testing::write_file;
using Args = std::vector<std::string>;
using Calls = std::vector<Args>;

namespace {

// Drives the primary LAN's fallback, the move of its profile and the creation of a missing one,
// and compares the returned value, the exact nmcli calls, the log lines and the files left behind.
// Links, settings, marker and the fake's rules are shared state that cases change, so the fallback
// and creation tables rebuild the healthy box before each case. A case then arranges its fault,
// forgets the calls recorded so far, starts the log capture and only then makes the call under
// test; with another order the setup's own traces could end up in the comparison.
const std::string FALLBACK = nm::FALLBACK_LAN_PROFILE;
// The marker is compared as whole file text, so the newline counts.
const std::string MARKER_TEXT = "taluvex-lan-fallback\n";
// This and the argument lists after it copy FALLBACK, so they must stay below it: objects at
// namespace scope in one file are initialised in the order of their definition.
const Args DOWN = {"connection", "down", FALLBACK};
const Args DELETE = {"connection", "delete", FALLBACK};
const Args UP = {"connection", "up", FALLBACK};
// Calls are compared as whole vectors, so the order of the arguments matters as well as their
// values. With autoconnect off, NetworkManager does not raise the fallback by itself;
// never-default keeps the default route off the LAN.
const Args ADD = {"connection",
                  "add",
                  "type",
                  "vlan",
                  "con-name",
                  FALLBACK,
                  "ifname",
                  "eth0.10",
                  "dev",
                  "eth0",
                  "id",
                  "10",
                  "ipv4.method",
                  "manual",
                  "ipv4.addresses",
                  "10.0.10.1/24",
                  "ipv4.never-default",
                  "yes",
                  "ipv6.method",
                  "ignore",
                  "connection.autoconnect",
                  "no"};

// Logged before the first nmcli command, so it also appears when the fallback then fails.
// WARNING_2 comes only after a successful up.
const std::string WARNING_1 =
    "lan-resolve: configured LAN interface eth1 is MISSING - falling back to eth0.10 "
    "(10.0.10.1/24). RUNTIME-ONLY; lan_iface stays eth1 and auto-restores when it returns.";
const std::string WARNING_2 =
    "lan-resolve: DEGRADED - primary LAN now served on eth0.10. Admin reachable at "
    "10.0.10.1:8080.";
// Logged when the marker is found with the intent interface present, even if NetworkManager then
// refuses both the down and the delete.
const std::string TEARDOWN =
    "lan-resolve: intent interface is back - tearing down taluvex-lan-fallback";

const nm::LanState HEALTHY{"eth1", "eth1", false, "", false};
// The second value is eth0.10 even in the cases where no fallback could be made. It is the last
// value that tells them apart: true here, false for trunk_missing, pppoe_vlan_conflict and
// fallback_failed.
const nm::LanState FALLEN_BACK{"eth1", "eth0.10", true, "iface_missing", true};

void put_marker() { write_file(nm::FALLBACK_MARKER, MARKER_TEXT); }

// No file gives nullopt and an empty file gives an empty string, so a case can demand that the
// marker is absent rather than merely blank.
std::optional<std::string> marker() {
  if (!fs::exists(nm::FALLBACK_MARKER)) return std::nullopt;
  return read_file(nm::FALLBACK_MARKER);
}

// The lines of the fallback decision, in order (the runner's own lines left out).
std::vector<std::string> resolve_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) {
    // The runner logs a refused command as "nmcli connection delete ... -> rc=4 ...", which lacks
    // this prefix. Without the filter every case with a refusal would have to list those lines
    // too.
    if (line.starts_with("lan-resolve: ")) out.push_back(line);
  }
  return out;
}

class PrimaryLan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    healthy_box();
  }
  // A test may end with a plain file where the run directory belongs; the directory is put back so
  // that nothing run later inherits it.
  void TearDown() override { restore_run_dir(); }

  // eth0 and eth1 present, no eth0.10, no marker, no profile, the default settings.
  void healthy_box() {
    // Done first, so that the board is set up with the run directory in place even after the case
    // that replaced it.
    restore_run_dir();
    taluvex::testing::healthy_board(nm_);
  }
  static void restore_run_dir() {
    // True for an absent path as well as for a plain file. Removing an absent path is no error,
    // and create_directories accepts a directory that exists, so this can run from any of the
    // three states.
    if (!fs::is_directory(nm::RUN_DIR)) fs::remove(nm::RUN_DIR);
    fs::create_directories(nm::RUN_DIR);
  }
  // Must stay above nm_, which is built from it: members are initialised in the order of
  // declaration.
  FakeCommands fake_;
  FakeNetworkManager nm_{fake_};
};

}  // namespace

TEST_F(PrimaryLan, FallbackFollowsTheIntentInterface) {
  const std::string unknown = "Error: unknown connection 'taluvex-lan-fallback'.";
  // Each case gives the fault to arrange and everything that must follow from it. Empty calls
  // means that not a single nmcli command may run, and an empty marker_after means that no marker
  // file may exist afterwards.
  const struct Case {
    std::string name;
    std::function<void(FakeNetworkManager&)> setup;
    Calls calls;
    nm::LanState state;
    std::vector<std::string> lines;
    std::optional<std::string> marker_after;
  } cases[] = {
      {"healthy, no marker", [](FakeNetworkManager&) {}, {}, HEALTHY, {}, std::nullopt},
      {"healthy with a leftover inactive profile",
       [](FakeNetworkManager& nm) { nm.add_profile(FALLBACK); },
       {},
       HEALTHY,
       {},
       std::nullopt},
      {"intent back, marker present",
       [](FakeNetworkManager&) { put_marker(); },
       {DOWN, DELETE},
       HEALTHY,
       {TEARDOWN},
       std::nullopt},
      {"intent back, down and delete refused",
       [](FakeNetworkManager& nm) {
         // Refusals do not stop the teardown. The profile may be inactive or gone already, so the
         // marker is still removed and the state is healthy.
         put_marker();
         nm.rule("fail", "connection down *", "Error: not active");
         nm.rule("fail", "connection delete *", "Error: unknown connection");
       },
       {DOWN, DELETE},
       HEALTHY,
       {TEARDOWN},
       std::nullopt},
      {"intent missing: fallback made",
       [&unknown](FakeNetworkManager& nm) {
         // Deleting a profile that does not exist is refused, and the fallback must go on to the
         // add and the up all the same.
         remove_link("eth1");
         nm.rule("fail", "connection delete *", unknown);
       },
       {DELETE, ADD, UP},
       FALLEN_BACK,
       {WARNING_1, WARNING_2},
       MARKER_TEXT},
      {"fallback up and its interface there",
       [](FakeNetworkManager&) {
         // Eth1 gone, eth0.10 there and the marker set together mean that the fallback already
         // stands, so a repeated call runs no command and logs no warning.
         remove_link("eth1");
         add_link("eth0.10");
         put_marker();
       },
       {},
       FALLEN_BACK,
       {},
       MARKER_TEXT},
      {"marker present but eth0.10 gone",
       [](FakeNetworkManager&) {
         // The marker alone is not believed. Without eth0.10 the fallback is built again from the
         // delete onwards, with both warnings.
         remove_link("eth1");
         put_marker();
       },
       {DELETE, ADD, UP},
       FALLEN_BACK,
       {WARNING_1, WARNING_2},
       MARKER_TEXT},
      {"configured eth0.10 missing",
       [](FakeNetworkManager&) { ss::set_value("lan_iface", std::string("eth0.10")); },
       {},
       {"eth0.10", "eth0.10", true, "configured_iface_missing", false},
       {"lan-resolve: configured LAN interface eth0.10 is MISSING and is already the mgmt VLAN "
        "- not creating a duplicate profile. Check the taluvex-lan NM profile."},
       std::nullopt},
      {"trunk missing",
       [](FakeNetworkManager&) {
         // The fallback is a VLAN on top of eth0, so without that trunk no command is even tried.
         remove_link("eth1");
         remove_link("eth0");
       },
       {},
       {"eth1", "eth0.10", true, "trunk_missing", false},
       {"lan-resolve: configured LAN interface eth1 is MISSING and the trunk eth0 is absent "
        "too - cannot fall back."},
       std::nullopt},
      {"PPPoE on VLAN 10",
       [](FakeNetworkManager&) {
         // The fallback would need tag 10 on eth0 as well. PPPoE keeps the tag, and the LAN stays
         // degraded with a line that says what to change.
         remove_link("eth1");
         ss::set_value("pppoe_vlan_id", std::int64_t{10});
       },
       {},
       {"eth1", "eth0.10", true, "pppoe_vlan_conflict", false},
       {"lan-resolve: configured LAN interface eth1 is MISSING but PPPoE occupies VLAN 10 - "
        "refusing to fight it for the tag. Move PPPoE to another VLAN on /pppoe."},
       std::nullopt},
      {"add refused",
       [](FakeNetworkManager& nm) {
         // A refused add ends the attempt: no up, no marker and no second warning. The text from
         // nmcli goes into the log line.
         remove_link("eth1");
         nm.rule("fail", "connection add *", "Error: invalid VLAN id");
       },
       {DELETE, ADD},
       {"eth1", "eth0.10", true, "fallback_failed", false},
       {WARNING_1, "lan-resolve: could not bring up fallback eth0.10: Error: invalid VLAN id"},
       std::nullopt},
      {"up refused",
       [](FakeNetworkManager& nm) {
         // The marker is written only after a successful up, so a refusal here leaves none,
         // although the profile itself has been added.
         remove_link("eth1");
         nm.rule("fail", "connection up *", "Error: activation failed");
       },
       {DELETE, ADD, UP},
       {"eth1", "eth0.10", true, "fallback_failed", false},
       {WARNING_1, "lan-resolve: could not bring up fallback eth0.10: Error: activation failed"},
       std::nullopt},
      {"/run/taluvex a plain file",
       [](FakeNetworkManager&) {
         remove_link("eth1");
         fs::remove_all(nm::RUN_DIR);
         // With a plain file in its place the run directory cannot be created, which takes away
         // the lock and the marker together. Neither is allowed to cost the LAN its fallback: the
         // commands run unlocked and the state is the same as in the normal case, only without a
         // marker.
         write_file(nm::RUN_DIR, "");
       },
       {DELETE, ADD, UP},
       FALLEN_BACK,
       {"lan-resolve: lock unavailable (create /run/taluvex: Not a directory) - proceeding "
        "unlocked",
        WARNING_1, "lan-resolve: marker write failed (create /run/taluvex: Not a directory)",
        WARNING_2},
       std::nullopt},
      {"settings unreadable, marker present",
       [](FakeNetworkManager&) {
         // Eth1 is present, which would normally tear the fallback down. With the settings
         // unreadable it is not certain that eth1 is still the configured interface, so no command
         // runs, the marker stays and the last value of the state is still true.
         put_marker();
         taluvex::testing::exec_sql("DROP TABLE config");
       },
       {},
       {"eth1", "eth1", false, "", true},
       {"lan-resolve: LAN settings unreadable (database unreadable) - leaving "
        "taluvex-lan-fallback as it is"},
       MARKER_TEXT},
      {"settings unreadable, intent missing",
       [](FakeNetworkManager&) {
         // With no settings the interface is taken to be eth1, but the PPPoE tag cannot be known.
         // It is assumed to be 10, so the fallback is refused rather than risking a clash on the
         // VLAN.
         remove_link("eth1");
         taluvex::testing::exec_sql("DROP TABLE config");
       },
       {},
       {"eth1", "eth0.10", true, "pppoe_vlan_conflict", false},
       {"lan-resolve: pppoe vlan read failed (database unreadable) - assuming collision",
        "lan-resolve: configured LAN interface eth1 is MISSING but PPPoE occupies VLAN 10 - "
        "refusing to fight it for the tag. Move PPPoE to another VLAN on /pppoe."},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before every case, since the one before may have removed links, added refusal rules
    // or dropped the config table.
    healthy_box();
    c.setup(nm_);
    nm_.forget_calls();
    LogCapture logs;
    EXPECT_EQ(nm::ensure_primary_lan(), c.state);
    EXPECT_EQ(nm_.calls(), c.calls);
    EXPECT_EQ(resolve_lines(logs), c.lines);
    EXPECT_EQ(marker(), c.marker_after);
  }
}

TEST_F(PrimaryLan, WarningsBracketTheCommands) {
  remove_link("eth1");
  nm_.rule("fail", "connection delete *", "Error: unknown connection 'taluvex-lan-fallback'.");
  LogCapture logs;
  nm::ensure_primary_lan();
  // The whole log is compared here, without the prefix filter, which proves the order: the first
  // warning precedes the refused delete and the second follows the commands. The successful add
  // and up leave no line of their own.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{WARNING_1,
                                      "nmcli connection delete taluvex-lan-fallback -> rc=4 "
                                      "stderr=Error: unknown connection 'taluvex-lan-fallback'.",
                                      WARNING_2}));
}

TEST_F(PrimaryLan, ProfileLeftByAFailedUpIsDeletedBeforeTheNextAdd) {
  remove_link("eth1");
  nm_.rule("fail", "connection up *", "Error: activation failed");
  EXPECT_EQ(nm::ensure_primary_lan().reason, "fallback_failed");
  // A failed up does not undo the add, so the profile is left behind for the next attempt to deal
  // with.
  EXPECT_TRUE(nm_.has_profile(FALLBACK));

  // The reset also drops the refusal of the up. The hook that makes eth0.10 and the leftover
  // profile are then set again, so the second attempt starts from what the failed one left.
  nm_.reset();
  taluvex::testing::fallback_up_makes_eth0_10(nm_);
  nm_.add_profile(FALLBACK);
  EXPECT_EQ(nm::ensure_primary_lan(), FALLEN_BACK);
  // The delete has to come first because NetworkManager accepts several profiles of one name; a
  // bare add would leave two.
  EXPECT_EQ(nm_.calls(), (Calls{DELETE, ADD, UP}));
}

TEST_F(PrimaryLan, ConcurrentCallersNeverInterleaveTheirCommands) {
  remove_link("eth1");
  // Slows each nmcli call, so that the two callers are sure to overlap for long enough to
  // interleave if nothing held them apart.
  fake_.sleep("nmcli", 0.2);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    // Separate processes rather than threads, so exclusion that works only inside one process
    // would not pass.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit skips the destructors and exit handlers inherited from the parent, so a child neither
    // tears down the shared fixture nor reports test results; its verdict travels in the exit
    // status.
    if (pid == 0) _exit(nm::ensure_primary_lan() == FALLEN_BACK ? 0 : 1);
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The second caller, having read the state before it waited, may make the fallback once
  // more; either way each creation runs whole.
  const Calls calls = nm_.calls();
  // Must be an ASSERT: the loop below takes slices of three, and another count would run past the
  // end. With six calls the slices are 0 to 2 and 3 to 5, and an interleaved DELETE, DELETE, ADD
  // fails in the first.
  ASSERT_TRUE(calls.size() == 3 || calls.size() == 6) << calls.size();
  for (std::size_t i = 0; i < calls.size(); i += 3) {
    EXPECT_EQ(Calls(calls.begin() + i, calls.begin() + i + 3), (Calls{DELETE, ADD, UP}));
  }
}

TEST_F(PrimaryLan, BoxAddressFallsBackToTheFixedOne) {
  EXPECT_EQ(nm::sbc_ip_or_fallback(), "10.0.10.1");
  ss::set_value("lan_subnet", std::string("192.168.50.0/24"));
  EXPECT_EQ(nm::sbc_ip_or_fallback(), "192.168.50.1");
  // The subnet stored just above is lost with the table, so the answer returns to the fixed
  // address instead of failing.
  taluvex::testing::exec_sql("DROP TABLE config");
  EXPECT_EQ(nm::sbc_ip_or_fallback(), "10.0.10.1");
}

// --- the move of the primary LAN's profile ---

namespace {

const std::string LAN = nm::LAN_PROFILE;

// Builds the expected add of the LAN profile. The shape is the part that depends on the kind of
// interface, such as type ethernet, or type vlan with its parent and tag, and it goes before the
// common arguments. Unlike the fallback, this profile connects by itself.
Args lan_add(const Args& shape, const std::string& name, const std::string& cidr) {
  Args args{"connection", "add"};
  args.insert(args.end(), shape.begin(), shape.end());
  args.insert(args.end(), {"con-name", LAN, "ifname", name, "ipv4.method", "manual",
                           "ipv4.addresses", cidr, "ipv4.never-default", "yes", "ipv6.method",
                           "ignore", "connection.autoconnect", "yes"});
  return args;
}

// The four commands of a complete move, in order. The old profile is gone before the new one of
// the same name is added.
Calls moved(const Args& add) {
  return {
      {"connection", "down", LAN}, {"connection", "delete", LAN}, add, {"connection", "up", LAN}};
}

}  // namespace

TEST_F(PrimaryLan, MoveRebuildsTheProfileFromTheNameAlone) {
  const Args ethernet = {"type", "ethernet"};
  // The kind of interface is read from its name, split at the last dot: eth0.100.20 becomes tag 20
  // on parent eth0.100. Blanks around the name are trimmed. A name that is empty, absent or
  // without a numeric tag is refused before any command, so a bad name cannot take down the LAN in
  // use.
  const struct Case {
    std::optional<std::string> iface;
    std::optional<std::string> cidr;
    nm::Result result;
    Calls calls;
    std::vector<std::string> lines;
  } cases[] = {
      {"eth1",
       std::nullopt,
       {true, ""},
       moved(lan_add(ethernet, "eth1", "10.0.10.1/24")),
       {"primary LAN profile taluvex-lan now serves 10.0.10.1/24 on eth1"}},
      {" eth1 ",
       std::nullopt,
       {true, ""},
       moved(lan_add(ethernet, "eth1", "10.0.10.1/24")),
       {"primary LAN profile taluvex-lan now serves 10.0.10.1/24 on eth1"}},
      {"eth0.10",
       std::nullopt,
       {true, ""},
       moved(lan_add({"type", "vlan", "dev", "eth0", "id", "10"}, "eth0.10", "10.0.10.1/24")),
       {"primary LAN profile taluvex-lan now serves 10.0.10.1/24 on eth0.10"}},
      {"eth0.100.20",
       "192.168.50.1/24",
       {true, ""},
       moved(lan_add({"type", "vlan", "dev", "eth0.100", "id", "20"}, "eth0.100.20",
                     "192.168.50.1/24")),
       {"primary LAN profile taluvex-lan now serves 192.168.50.1/24 on eth0.100.20"}},
      {"", std::nullopt, {false, "empty interface name"}, {}, {}},
      {std::nullopt, std::nullopt, {false, "empty interface name"}, {}, {}},
      {"eth0.x", std::nullopt, {false, "malformed VLAN interface name 'eth0.x'"}, {}, {}},
      {"eth0.", std::nullopt, {false, "malformed VLAN interface name 'eth0.'"}, {}, {}},
  };
  // The box is not reset between these cases, so a move must yield the same four commands whether
  // or not an earlier one has left its profile.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface.value_or("(none)"));
    nm_.forget_calls();
    LogCapture logs;
    EXPECT_EQ(nm::apply_primary_lan_iface(c.iface, c.cidr), c.result);
    EXPECT_EQ(nm_.calls(), c.calls);
    EXPECT_EQ(logs.lines(), c.lines);
  }
  // A move changes the profile only; the stored interface is not written, even after moves to
  // eth0.10 and eth0.100.20.
  EXPECT_EQ(ss::read_text("lan_iface"), "eth1");
}

TEST_F(PrimaryLan, MoveStopsAtTheFirstRefusal) {
  const Args add = lan_add({"type", "ethernet"}, "eth2", "10.0.10.1/24");
  nm_.rule("fail", "connection add *", "Error: bad ifname");
  EXPECT_EQ(nm::apply_primary_lan_iface("eth2"), (nm::Result{false, "Error: bad ifname"}));
  // The down and the delete have already run when the add is refused, and nothing is put back: no
  // further command follows.
  EXPECT_EQ(nm_.calls(), (Calls{{"connection", "down", LAN}, {"connection", "delete", LAN}, add}));

  nm_.reset();
  nm_.rule("fail", "connection up *", "Error: no device");
  EXPECT_EQ(nm::apply_primary_lan_iface("eth2"), (nm::Result{false, "Error: no device"}));
  EXPECT_EQ(nm_.calls(), moved(add));
  // The new profile is kept after a refused up. It was added with autoconnect on, so
  // NetworkManager can still raise it once the device is there.
  EXPECT_TRUE(nm_.has_profile(LAN));
  EXPECT_EQ(ss::read_text("lan_iface"), "eth1");
}

TEST_F(PrimaryLan, MoveWithTheLayoutUnreadableTakesTheFixedAddress) {
  ss::set_value("lan_subnet", std::string("192.168.50.0/24"));
  taluvex::testing::exec_sql("DROP TABLE config");
  EXPECT_EQ(nm::apply_primary_lan_iface("eth1"), (nm::Result{true, ""}));
  // Index 2 is the add, after the down and the delete.
  EXPECT_EQ(nm_.calls()[2], lan_add({"type", "ethernet"}, "eth1", "10.0.10.1/24"));
}

namespace {

const fs::path LAN_KEYFILE = fs::path(nm::KEYFILE_DIR) / "taluvex-lan.nmconnection";

// The keyfile's lines but its random uuid.
std::string keyfile_without_uuid() {
  std::string out;
  std::istringstream in(read_file(LAN_KEYFILE));
  for (std::string line; std::getline(in, line);) {
    // The uuid differs from run to run and would defeat an exact comparison. The other lines keep
    // their order, and each gets its newline back.
    if (!line.starts_with("uuid=")) out += line + "\n";
  }
  return out;
}

// The sandbox's own /run: no system bus unless a case makes its socket (a file will do).
const fs::path SYSTEM_BUS = "/run/dbus/system_bus_socket";
// This text alone does not decide the outcome. Without the bus socket it means that no
// NetworkManager runs here, and the keyfile is written; with the socket there it is returned as an
// error and nothing is written.
const std::string NO_CLIENT =
    "Error: Could not create NMClient object: Could not connect: No such file or directory.";

const std::string ETHERNET_KEYFILE =
    "[connection]\nid=taluvex-lan\ntype=ethernet\ninterface-name=eth1\nautoconnect=true\n\n"
    "[ethernet]\n\n[ipv4]\nmethod=manual\naddress1=10.0.10.1/24\nnever-default=true\n\n"
    "[ipv6]\nmethod=ignore\n";

}  // namespace

// A fresh install has no LAN profile: one is made from the stored settings, as the LAN move
// makes it, and loaded where NetworkManager runs; a profile of that name is never touched.
TEST_F(PrimaryLan, AMissingLanProfileIsCreatedOnceAndAnExistingOneKept) {
  const Args show = {"connection", "show", LAN};
  const Args load = {"connection", "load", LAN_KEYFILE.string()};
  const Args up = {"connection", "up", LAN};
  // A known profile, or a keyfile that already carries its id, means success with nothing written.
  // An unknown one is written, and then loaded and brought up only if NetworkManager answered. An
  // unclear answer is a failure that leaves no file.
  const struct Case {
    std::string name;
    std::function<void(FakeNetworkManager&)> setup;
    nm::Result result;
    Calls calls;
    std::optional<std::string> keyfile;  // none: no keyfile of ours written
  } cases[] = {
      {"known to NetworkManager", [](FakeNetworkManager& nm) { nm.add_profile(LAN); },
       {true, ""}, {show}, std::nullopt},
      // A board at boot: past the limit of a plain look-up, well inside the load's.
      {"known to a NetworkManager slow to answer",
       [](FakeNetworkManager& nm) {
         nm.add_profile(LAN);
         nm.rule("run", "connection show *", "sleep 6");
       },
       {true, ""}, {show}, std::nullopt},
      {"unknown to a running NetworkManager", [](FakeNetworkManager&) {}, {true, ""},
       {show, load, up}, ETHERNET_KEYFILE},
      {"the link not up yet",
       [](FakeNetworkManager& nm) { nm.rule("fail", "connection up *", "Error: no carrier"); },
       {true, ""}, {show, load, up}, ETHERNET_KEYFILE},
      {"NetworkManager not running",
       [](FakeNetworkManager& nm) {
         // The message that NetworkManager is not running is enough even with a bus socket
         // present. The keyfile is written, but there is nobody to load it, so show stays the only
         // call.
         nm.rule("stopped", "connection show *", "Error: NetworkManager is not running.");
         write_file(SYSTEM_BUS, "");
       },
       {true, ""}, {show}, ETHERNET_KEYFILE},
      {"no system bus (an image in a chroot)",
       [](FakeNetworkManager& nm) { nm.rule("error", "connection show *", NO_CLIENT); },
       {true, ""}, {show}, ETHERNET_KEYFILE},
      {"not running, the operator's keyfile of that name there",
       [](FakeNetworkManager& nm) {
         // A stopped NetworkManager cannot list its profiles, so the keyfiles themselves are
         // searched. The match is on the id inside, not on the file name: lan.nmconnection counts
         // as taluvex-lan.
         nm.rule("stopped", "connection show *", "Error: NetworkManager is not running.");
         write_file(fs::path(nm::KEYFILE_DIR) / "lan.nmconnection", "[connection]\nid=taluvex-lan\n");
       },
       {true, ""}, {show}, std::nullopt},
      {"running, a keyfile of that name it ignores",
       [](FakeNetworkManager&) {
         // NetworkManager does not report this profile, yet the file claims the id, so no second
         // one is written beside it and no load is tried.
         write_file(fs::path(nm::KEYFILE_DIR) / "lan.nmconnection", "[connection]\nid=taluvex-lan\n");
       },
       {true, ""}, {show}, std::nullopt},
      {"nmcli failing with a system bus there",
       [](FakeNetworkManager& nm) {
         // The same message as in the chroot case, but with the socket there it is a real failure
         // and is passed back as it stands.
         nm.rule("error", "connection show *", NO_CLIENT);
         write_file(SYSTEM_BUS, "");
       },
       {false, NO_CLIENT}, {show}, std::nullopt},
      {"nmcli failing otherwise",
       [](FakeNetworkManager& nm) { nm.rule("fail", "connection show *", "Error: timeout"); },
       {false, "Error: timeout"}, {show}, std::nullopt},
      {"a VLAN for its LAN",
       [](FakeNetworkManager&) { ss::set_value("lan_iface", std::string("eth0.10")); },
       {true, ""}, {show, load, up},
       "[connection]\nid=taluvex-lan\ntype=vlan\ninterface-name=eth0.10\nautoconnect=true\n\n"
       "[vlan]\nparent=eth0\nid=10\n\n[ipv4]\nmethod=manual\naddress1=10.0.10.1/24\n"
       "never-default=true\n\n[ipv6]\nmethod=ignore\n"},
      {"settings unreadable",
       [](FakeNetworkManager&) { taluvex::testing::exec_sql("DROP TABLE config"); },
       {false, "LAN settings unreadable"}, {show}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    healthy_box();
    fs::create_directories(SYSTEM_BUS.parent_path());
    // Earlier cases leave this file behind, and its presence changes how a failing nmcli is
    // judged.
    fs::remove(SYSTEM_BUS);
    // A keyfile from an earlier case would count as an existing profile and keep the next case
    // from writing its own.
    fs::remove_all(nm::KEYFILE_DIR);
    fs::create_directories(nm::KEYFILE_DIR);
    c.setup(nm_);
    nm_.forget_calls();
    LogCapture logs;
    EXPECT_EQ(nm::ensure_lan_profile(), c.result);
    EXPECT_EQ(nm_.calls(), c.calls);
    // A profile NetworkManager does not have yet is its answer, not a warning.
    const std::vector<std::string> lines = logs.lines();
    const std::vector<std::string> levels = logs.levels();
    // Lines and levels run in parallel, one level for each line. On a fresh install the missing
    // profile is expected, so its message may appear at DEBUG only.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_FALSE(levels[i] != "DEBUG" && lines[i].find("no such connection profile") !=
                                               std::string::npos)
          << levels[i] << " " << lines[i];
    }
    EXPECT_EQ(fs::exists(LAN_KEYFILE), c.keyfile.has_value());
    // The existence is tested again because a failed EXPECT does not stop the test, and a missing
    // file must not reach the reads below.
    if (c.keyfile && fs::exists(LAN_KEYFILE)) {
      EXPECT_EQ(keyfile_without_uuid(), *c.keyfile);
      // Exactly 0600 once masked to the permission bits: NetworkManager ignores keyfiles that
      // other users can read.
      EXPECT_EQ(fs::status(LAN_KEYFILE).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}
