// The LAN subnet and port changes in the sandbox: the routes' decisions in-process against the
// real database, the real nft and veths, the fake nmcli and systemctl; the delayed commands
// they leave behind as they really run; and the session daemon's watchdog, the real program,
// putting an unconfirmed change back.
#include "admin/network/lan_change.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "admin/network/lan_change_seams.hpp"
#include "admin/network/lan_summaries.hpp"
#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "common/base/clock.hpp"
#include "common/base/files.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/lan_guard.hpp"
#include "network_fixture.hpp"

namespace fs = std::filesystem;
namespace net = taluvex::admin::network;
namespace guard = taluvex::lan_guard;
namespace res = taluvex::address_reservations;
using taluvex::coin::testing::DaemonProcess;
using taluvex::testing::audit_actions;
using taluvex::testing::audit_rows;
using taluvex::testing::AuditRow;
using taluvex::testing::Calls;
using taluvex::testing::calls_from;
using taluvex::testing::config_rows;
using taluvex::testing::DatabaseAway;
using taluvex::testing::exec_sql;
using taluvex::testing::put_config;
using taluvex::testing::read_file;
using taluvex::testing::ScopedMount;
using taluvex::testing::set_address;
using taluvex::testing::wait_for_call;

namespace {

const net::Caller OPERATOR{"10.0.10.50"};
constexpr std::int64_t DEADLINE =
    static_cast<std::int64_t>(taluvex::testing::StateDbTest::PINNED_AT) + 300;

const std::vector<std::string> ADMIN_RESTART = {"systemctl", "restart", "taluvex-admin"};
const std::vector<std::string> PORT_RESTART = {"systemctl", "restart", "taluvex-portal",
                                               "taluvex-admin"};
const std::vector<std::string> REBOOT = {"systemctl", "reboot"};

std::vector<std::string> modify(const std::string& cidr) {
  return {"nmcli", "connection", "modify", "taluvex-lan", "ipv4.addresses", cidr};
}

std::string setting(const std::string& key) { return taluvex::settings_store::text(key); }

std::string dnsmasq_file() { return read_file(taluvex::dnsmasq_render::MANAGED_PATH); }
std::string ruleset_file() { return read_file(taluvex::nft_ruleset::MANAGED_PATH); }

std::string live_ruleset() { return taluvex::command::run({"nft", "list", "ruleset"}).out; }

class LanChange : public taluvex::testing::NetworkBox {
 protected:
  void SetUp() override {
    NetworkBox::SetUp();
    // The port move runs the entry through PATH, as on the box.
    const std::string path = std::getenv("PATH");
    saved_path_ = path;
    setenv("PATH",
           (fs::path(taluvex::testing::built("taluvex-lan-port-apply")).parent_path().string() +
            ":" + path)
               .c_str(),
           1);
    setenv("TALUVEX_ADMIN_PORT", "8181", 1);
    res::add("aa:bb:cc:dd:ee:01", "10.0.10.20", "ap");
    taluvex::testing::systemd_run_starts_its_command(fake_);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("TALUVEX_ADMIN_PORT");
    NetworkBox::TearDown();
  }

  static std::optional<guard::PendingLanChange> pending() { return guard::get_active(); }

  std::string saved_path_;
  // Every delayed shell a change started, each started as on the box (in a transient unit of
  // its own): one that is not here never runs.
  Calls spawned_;
  const net::ScopedSeams seams_{{.spawn = [this](const std::vector<std::string>& argv) {
    spawned_.push_back(argv);
    net::start_unit(argv);
  }}};
};

}  // namespace

TEST_F(LanChange, SubnetApplyMovesTheStoreAndFilesThenTheLiveLanAndConfirmsOnlyWhenLive) {
  const net::Outcome applied = net::subnet_apply(OPERATOR, "192.168.50.7");
  ASSERT_EQ(applied.kind, net::Outcome::Kind::page) << applied.key;
  EXPECT_EQ(applied.page, "lan-applying.html");
  EXPECT_EQ(applied.context, (nlohmann::json{{"title", "Applying LAN change \u2014 Taluvex Admin"},
                                             {"reverting", false},
                                             {"from_subnet", "10.0.10.0/24"},
                                             {"to_subnet", "192.168.50.0/24"},
                                             {"new_sbc_ip", "192.168.50.1"},
                                             {"new_admin_url", "http://192.168.50.1:8181/network"},
                                             {"confirm_minutes", 5}}));

  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");
  EXPECT_EQ(setting("lan_dhcp_pool_start"), "192.168.50.100");
  EXPECT_EQ(setting("lan_dhcp_pool_end"), "192.168.50.250");
  EXPECT_EQ(res::list_all().at(0).ip, "192.168.50.20");
  const auto record = pending();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, "subnet");
  EXPECT_EQ(record->old_value, "10.0.10.0/24");
  EXPECT_EQ(record->new_value, "192.168.50.0/24");
  EXPECT_EQ(record->deadline, DEADLINE);

  for (const std::string& file : {dnsmasq_file(), ruleset_file()}) {
    EXPECT_NE(file.find("192.168.50.1"), std::string::npos);
    EXPECT_EQ(file.find("10.0.10."), std::string::npos);
  }
  EXPECT_TRUE(taluvex::testing::dnsmasq_accepts(taluvex::dnsmasq_render::MANAGED_PATH));
  const std::vector<AuditRow> audit = audit_rows();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "system.lan-subnet.apply");
  EXPECT_EQ(audit[0].target_kind, "network");
  EXPECT_EQ(audit[0].details,
            R"({"old": "10.0.10.0/24", "new": "192.168.50.0/24", "new_sbc_ip": "192.168.50.1", )"
            R"("reservations_moved": 1, "reservations_failed": 0})");

  // The live change, two seconds after the answer, in a unit of its own that the admin's
  // restart does not end; nft (real) loads the new ruleset between the dnsmasq and the portal
  // restarts.
  wait_for_call(fake_, ADMIN_RESTART);
  ASSERT_EQ(spawned_.size(), 1U);
  EXPECT_EQ(Calls{std::vector<std::string>(spawned_[0].begin(), spawned_[0].begin() + 5)},
            (Calls{{"systemd-run", "--no-block", "--quiet", "--collect",
                    "--unit=taluvex-lan-change"}}));
  EXPECT_EQ(calls_from(fake_, modify("192.168.50.1/24")),
            (Calls{modify("192.168.50.1/24"),
                   spawned_[0],
                   {"nmcli", "connection", "up", "taluvex-lan"},
                   {"systemctl", "restart", "dnsmasq"},
                   {"systemctl", "restart", "taluvex-portal"},
                   ADMIN_RESTART}));
  EXPECT_NE(live_ruleset().find("192.168.50.1"), std::string::npos);

  // The fake nmcli moved no address: the change is not live, and stays pending.
  EXPECT_EQ(net::subnet_confirm(OPERATOR), net::error("lan_change_not_live"));
  EXPECT_TRUE(pending());
  set_address("eth1", "192.168.50.1/24");
  EXPECT_EQ(net::subnet_confirm(OPERATOR), net::flash("lan_subnet_confirmed"));
  EXPECT_FALSE(pending());
  EXPECT_EQ(audit_rows().back().details, R"({"subnet": "192.168.50.0/24"})");
  EXPECT_EQ(net::subnet_confirm(OPERATOR), net::flash("lan_subnet_no_pending"));
}

TEST_F(LanChange, SubnetRefusalsChangeNothing) {
  const auto before = config_rows();
  const std::map<std::string, std::string> cases = {
      {"", "lan_subnet_invalid"},
      {"   ", "lan_subnet_invalid"},
      {"8.8.8.0/24", "lan_subnet_invalid"},
      {"192.168.50.0/23", "lan_subnet_invalid"},
      {"192.168.50.0/24; reboot", "lan_subnet_invalid"},
      {"not a subnet", "lan_subnet_invalid"},
      {"10.0.10.77", "lan_subnet_same"},
      {" 10.0.10.0/24 ", "lan_subnet_same"},
  };
  for (const auto& [input, key] : cases) {
    EXPECT_EQ(net::subnet_apply(OPERATOR, input), net::error(key)) << "'" << input << "'";
  }
  EXPECT_EQ(config_rows(), before);
  EXPECT_EQ(fake_.calls(), Calls{});
  EXPECT_EQ(audit_actions(), std::vector<std::string>{});
}

// A subnet another of the box's networks holds is refused by name before anything is
// recorded, stored, written or run.
TEST_F(LanChange, SubnetOfAnotherNetworkIsRefusedBeforeAnything) {
  taluvex::remote_vendos::insert_row(12);
  nm_.rule("say", "-g IP4.ADDRESS device show eth0", "192.168.77.2/24\n");
  const auto before = config_rows();
  const std::string dnsmasq_before = dnsmasq_file();
  const std::map<std::string, std::string> cases = {
      {"10.0.12.0/24", "sub-vendo segment 12 (10.0.12.0/24)"},
      {"10.0.100.9", "the PPPoE subnet 10.0.100.0/24"},
      {"192.168.77.0/24", "the WAN network 192.168.77.0/24"},
  };
  for (const auto& [input, collision] : cases) {
    EXPECT_EQ(net::subnet_apply(OPERATOR, input), net::error("lan_subnet_overlap", collision))
        << input;
  }
  EXPECT_EQ(config_rows(), before);
  EXPECT_EQ(dnsmasq_file(), dnsmasq_before);
  EXPECT_EQ(res::list_all().at(0).ip, "10.0.10.20");
  EXPECT_EQ(taluvex::testing::changing_calls(fake_), Calls{});
  EXPECT_EQ(audit_actions(), std::vector<std::string>{});
}

// Confirming means clearing the record: one the database keeps would be reverted at the
// deadline, so a confirm whose clear is refused says so, for either kind of change.
TEST_F(LanChange, AConfirmWhoseRecordStaysIsNoConfirm) {
  exec_sql(
      "CREATE TRIGGER keep_pending BEFORE DELETE ON config WHEN OLD.key LIKE 'pending_lan_%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_EQ(net::subnet_apply(OPERATOR, "192.168.50.0/24").kind, net::Outcome::Kind::page);
  wait_for_call(fake_, ADMIN_RESTART);
  set_address("eth1", "192.168.50.1/24");
  EXPECT_EQ(net::subnet_confirm(OPERATOR), net::error("server"));
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->kind, "subnet");

  // The port twin: the record replaced by a port change that came up live on eth2.
  guard::create("eth1", "eth2", 300, guard::KIND_IFACE);
  put_config("lan_iface", "eth2");
  set_address("eth2", "192.168.50.1/24");
  EXPECT_EQ(net::port_confirm(OPERATOR), net::error("server"));
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->kind, "iface");
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"system.lan-subnet.apply"});
}

// A revert reboots the box onto what the files say: with the dnsmasq file unwritable it
// answers an error, keeps the change pending on the new subnet it is live on, and reboots
// nothing.
TEST_F(LanChange, ARevertWhoseFilesCannotBeWrittenRebootsNothing) {
  ASSERT_EQ(net::subnet_apply(OPERATOR, "192.168.50.0/24").kind, net::Outcome::Kind::page);
  wait_for_call(fake_, ADMIN_RESTART);
  {
    ScopedMount read_only("tmpfs", "/etc/dnsmasq.d", "tmpfs", MS_RDONLY);
    EXPECT_EQ(net::subnet_revert(OPERATOR), net::error("lan_subnet_revert_failed"));
  }
  const auto record = pending();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->old_value, "10.0.10.0/24");
  EXPECT_EQ(record->new_value, "192.168.50.0/24");
  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");
  EXPECT_EQ(res::list_all().at(0).ip, "192.168.50.20");
  EXPECT_NE(dnsmasq_file().find("192.168.50.1"), std::string::npos);
  EXPECT_NE(ruleset_file().find("192.168.50.1"), std::string::npos);
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"system.lan-subnet.apply"});
  EXPECT_EQ(spawned_.size(), 1U) << "the revert started a delayed shell beside the apply's";
  for (const auto& call : fake_.calls()) EXPECT_NE(call, REBOOT);
}

TEST_F(LanChange, OneChangeAtATimeAndEachConfirmItsOwnKind) {
  ASSERT_EQ(net::subnet_apply(OPERATOR, "192.168.50.0/24").kind, net::Outcome::Kind::page);
  wait_for_call(fake_, ADMIN_RESTART);

  EXPECT_EQ(net::subnet_apply(OPERATOR, "172.16.5.0/24"), net::error("lan_change_pending"));
  EXPECT_EQ(net::port_apply(OPERATOR, "eth2"), net::error("lan_change_pending"));
  EXPECT_EQ(net::port_confirm(OPERATOR), net::flash("lan_iface_no_pending"));
  const auto record = pending();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->old_value, "10.0.10.0/24");
  EXPECT_EQ(record->new_value, "192.168.50.0/24");
  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");
  EXPECT_EQ(setting("lan_iface"), "eth1");

  const net::Outcome reverted = net::subnet_revert(OPERATOR);
  ASSERT_EQ(reverted.kind, net::Outcome::Kind::page) << reverted.key;
  EXPECT_EQ(reverted.context,
            (nlohmann::json{{"title", "Reverting LAN change \u2014 Taluvex Admin"},
                            {"reverting", true},
                            {"from_subnet", "192.168.50.0/24"},
                            {"to_subnet", "10.0.10.0/24"},
                            {"new_sbc_ip", "10.0.10.1"},
                            {"new_admin_url", "http://10.0.10.1:8181/network"},
                            {"confirm_minutes", 0}}));
  EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");
  EXPECT_EQ(setting("lan_dhcp_pool_start"), "10.0.10.100");
  EXPECT_EQ(res::list_all().at(0).ip, "10.0.10.20");
  EXPECT_FALSE(pending());
  EXPECT_NE(ruleset_file().find("10.0.10.1"), std::string::npos);
  EXPECT_EQ(audit_rows().back().details,
            R"({"back_to": "10.0.10.0/24", "from_attempted": "192.168.50.0/24"})");
  wait_for_call(fake_, REBOOT);
  EXPECT_EQ(calls_from(fake_, modify("10.0.10.1/24")),
            (Calls{modify("10.0.10.1/24"), {"nmcli", "connection", "up", "taluvex-lan"}, REBOOT}));

  EXPECT_EQ(net::subnet_revert(OPERATOR), net::flash("lan_subnet_no_pending"));
  EXPECT_EQ(net::subnet_confirm(OPERATOR), net::flash("lan_subnet_no_pending"));
}

TEST_F(LanChange, PortRefusalsAndTheChecksAnAcceptedPortPasses) {
  taluvex::remote_vendos::insert_row(11);
  const auto before = config_rows();
  const std::vector<std::pair<std::string, net::Outcome>> cases = {
      {"eth0", net::error("lan_iface_is_wan")},
      {"eth1.5", net::error("lan_iface_invalid")},
      {"eth0.x", net::error("lan_iface_invalid")},
      {"eth0.", net::error("lan_iface_invalid")},
      // 802.1Q ids run 1-4094, written without a leading zero.
      {"eth0.0", net::error("lan_iface_invalid")},
      {"eth0.4095", net::error("lan_iface_invalid")},
      {"eth0.4096", net::error("lan_iface_invalid")},
      {"eth0.9999999999", net::error("lan_iface_invalid")},
      {"eth0.010", net::error("lan_iface_invalid")},
      {"5eth", net::error("lan_iface_invalid")},
      {"eth2; reboot", net::error("lan_iface_invalid")},
      {"", net::error("lan_iface_invalid")},
      {"eth9", net::error("lan_iface_missing")},
      {"eth0.11", net::error("lan_iface_vlan_taken")},   // sub-vendo 11
      {"eth0.100", net::error("lan_iface_vlan_taken")},  // the PPPoE segment
      {" eth1 ", net::flash("lan_iface_unchanged")},
  };
  for (const auto& [input, outcome] : cases) {
    EXPECT_EQ(net::port_apply(OPERATOR, input), outcome) << "'" << input << "'";
  }
  EXPECT_EQ(config_rows(), before);
  EXPECT_EQ(fake_.calls(), Calls{});

  // With a change pending, a port that passes every check meets the one-at-a-time refusal
  // instead of a start: eth0.10 skips the ownership check even while PPPoE claims VLAN 10,
  // and eth0.20 needs no interface yet.
  put_config("pppoe_vlan_id", "10");
  guard::create("eth1", "eth2", 300, guard::KIND_IFACE);
  for (const char* port : {"eth0.10", "eth0.20", "eth0.4094", "eth2"}) {
    EXPECT_EQ(net::port_apply(OPERATOR, port), net::error("lan_change_pending")) << port;
  }
  EXPECT_EQ(net::subnet_confirm(OPERATOR), net::flash("lan_subnet_no_pending"));
  EXPECT_EQ(net::subnet_revert(OPERATOR), net::error("lan_subnet_apply_failed"));
  EXPECT_TRUE(pending());
}

TEST_F(LanChange, PortMoveRunsTheEntryThenOneRestartAndConfirmsOnlyWhenLive) {
  const net::Outcome applied = net::port_apply(OPERATOR, "eth2");
  ASSERT_EQ(applied.kind, net::Outcome::Kind::page) << applied.key;
  EXPECT_EQ(applied.context, (nlohmann::json{{"title", "Applying LAN change \u2014 Taluvex Admin"},
                                             {"new_admin_url", "http://10.0.10.1:8181/network"},
                                             {"old_subnet", "eth1"},
                                             {"new_subnet", "eth2"},
                                             {"seconds", 300}}));
  const auto record = pending();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, "iface");
  EXPECT_EQ(record->old_value, "eth1");
  EXPECT_EQ(record->new_value, "eth2");
  const AuditRow audit = audit_rows().at(0);
  EXPECT_EQ(audit.action, "system.lan-iface");
  EXPECT_EQ(audit.target_id, "eth2");
  EXPECT_EQ(audit.details, R"({"previous": "eth1", "deadline": )" + std::to_string(DEADLINE) + "}");

  wait_for_call(fake_, PORT_RESTART);
  EXPECT_EQ(setting("lan_iface"), "eth2");
  EXPECT_NE(dnsmasq_file().find("interface=eth2"), std::string::npos);
  EXPECT_NE(ruleset_file().find("\"eth2\""), std::string::npos);
  EXPECT_TRUE(taluvex::testing::dnsmasq_accepts(taluvex::dnsmasq_render::MANAGED_PATH));
  std::size_t restarts = 0;
  for (const auto& call : fake_.calls("systemctl")) restarts += call == PORT_RESTART;
  EXPECT_EQ(restarts, 1u);
  EXPECT_TRUE(nm_.has_profile("taluvex-lan"));

  EXPECT_EQ(net::port_confirm(OPERATOR), net::error("lan_change_not_live"));
  EXPECT_TRUE(pending());
  set_address("eth2", "10.0.10.1/24");
  EXPECT_EQ(net::port_confirm(OPERATOR), net::flash("lan_iface_confirmed"));
  EXPECT_FALSE(pending());
  EXPECT_EQ(audit_rows().back().action, "system.lan-iface.confirm");
  EXPECT_EQ(audit_rows().back().target_id, "eth2");
}

// Every way an apply can fail before its live step: nothing is spawned, and what was moved is
// moved back (or, when even that fails, the record stays for the watchdog).
TEST_F(LanChange, FailedAppliesStartNothing) {
  {
    DatabaseAway away;
    EXPECT_EQ(net::subnet_apply(OPERATOR, "192.168.50.0/24"),
              net::error("lan_subnet_apply_failed"));
    EXPECT_EQ(net::port_apply(OPERATOR, "eth2"), net::error("lan_iface_apply_failed"));
    EXPECT_EQ(net::subnet_confirm(OPERATOR), net::error("server"));
    EXPECT_EQ(net::port_confirm(OPERATOR), net::error("server"));
  }
  EXPECT_FALSE(pending());
  EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");

  const std::string old_ruleset = ruleset_file();
  {
    ScopedMount read_only("tmpfs", "/etc/dnsmasq.d", "tmpfs", MS_RDONLY);
    EXPECT_EQ(net::subnet_apply(OPERATOR, "192.168.50.0/24"),
              net::error("lan_subnet_apply_failed"));
    EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");
    EXPECT_EQ(setting("lan_dhcp_pool_start"), "10.0.10.100");
    EXPECT_EQ(res::list_all().at(0).ip, "10.0.10.20");
    EXPECT_FALSE(pending());
    EXPECT_EQ(ruleset_file(), old_ruleset);

    // The rollback itself fails: the database refuses the old subnet. The record stays, so
    // that the watchdog puts the old LAN back.
    exec_sql(
        "CREATE TRIGGER refuse_old_lan BEFORE UPDATE ON config WHEN NEW.key = 'lan_subnet' AND "
        "NEW.value = '10.0.10.0/24' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(net::subnet_apply(OPERATOR, "192.168.50.0/24"),
              net::error("lan_subnet_apply_failed"));
    const auto record = pending();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->old_value, "10.0.10.0/24");
  }
  EXPECT_EQ(audit_actions(), std::vector<std::string>{});
  EXPECT_EQ(spawned_, Calls{});
  EXPECT_EQ(taluvex::testing::changing_calls(fake_), Calls{});
}

// A delayed shell that cannot start puts the profile's address back and undoes the change;
// when NetworkManager refuses the old address too, the record stays for the watchdog.
TEST_F(LanChange, ADelayedShellThatCannotStartPutsTheProfileBack) {
  fake_.script("systemd-run", "echo 'Failed to start transient service unit.' >&2; exit 1");
  EXPECT_EQ(net::subnet_apply(OPERATOR, "10.0.30.0/24"), net::error("lan_subnet_apply_failed"));
  EXPECT_EQ(nm_.calls().back(), (std::vector<std::string>{"connection", "modify", "taluvex-lan",
                                                          "ipv4.addresses", "10.0.10.1/24"}));
  EXPECT_FALSE(pending());
  EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");

  nm_.rule("fail", "connection modify taluvex-lan ipv4.addresses 10.0.10.1/24",
           "Error: failed to modify connection 'taluvex-lan'.");
  EXPECT_EQ(net::subnet_apply(OPERATOR, "10.0.30.0/24"), net::error("lan_subnet_apply_failed"));
  const auto record = pending();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->old_value, "10.0.10.0/24");
  EXPECT_EQ(record->new_value, "10.0.30.0/24");
}

// NetworkManager refusing the new address stops the change there: the store, both files, the
// live ruleset and the services stay on the old LAN, nothing is left pending, and the answer
// says why.
TEST_F(LanChange, AnAddressTheProfileRefusesUndoesTheChange) {
  nm_.rule("fail", "connection modify taluvex-lan*", "Error: unknown connection 'taluvex-lan'.");
  const std::string ruleset_before = ruleset_file();
  const std::string live_before = live_ruleset();
  EXPECT_EQ(net::subnet_apply(OPERATOR, "10.0.30.0/24"),
            net::error("lan_subnet_apply_failed",
                       "NetworkManager: Error: unknown connection 'taluvex-lan'."));
  EXPECT_FALSE(pending());
  EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");
  EXPECT_EQ(setting("lan_dhcp_pool_start"), "10.0.10.100");
  EXPECT_EQ(res::list_all().at(0).ip, "10.0.10.20");
  EXPECT_EQ(dnsmasq_file().find("10.0.30."), std::string::npos);
  EXPECT_EQ(ruleset_file(), ruleset_before);
  EXPECT_EQ(audit_actions(), std::vector<std::string>{});
  EXPECT_EQ(spawned_, Calls{});
  EXPECT_EQ(live_ruleset(), live_before);
  EXPECT_EQ(fake_.calls("systemctl"), Calls{});
}

// A live step that fails (the profile does not come up, or dnsmasq does not restart on it)
// puts the old LAN back at once: the store, both files, the profile and the live ruleset, and
// the record goes; the portal and the admin restart onto nothing. Until the step runs, the
// page shows the live address beside the stored one.
TEST_F(LanChange, ALiveStepThatFailsPutsTheOldLanBack) {
  const struct {
    const char* step;
    std::function<void()> fail_once;
  } cases[] = {
      {"profile",
       [this] {
         nm_.rule("run", "connection up taluvex-lan",
                  "[ -e \"$state/up-failed\" ] || { touch \"$state/up-failed\"; "
                  "echo 'Error: Connection activation failed.' >&2; exit 4; }");
       }},
      {"dnsmasq",
       [this] {
         fake_.script("systemctl",
                      "if [ \"$1 $2\" = 'restart dnsmasq' ] && [ ! -e \"$TALUVEX_FAKE_DIR/dns\" ]; "
                      "then touch \"$TALUVEX_FAKE_DIR/dns\"; echo 'Job failed.' >&2; exit 1; fi\n"
                      "exit 0\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    c.fail_once();
    taluvex::testing::write_file(fake_.dir() / "calls.log", "");
    // The delayed shell as a child of the test, so that its end can be waited for.
    std::vector<std::string> shell;
    {
      const net::ScopedSeams awaited{{.spawn = [&shell](const std::vector<std::string>& argv) {
        shell.assign(std::find(argv.begin(), argv.end(), "sh"), argv.end());
      }}};
      ASSERT_EQ(net::subnet_apply(OPERATOR, "10.0.30.0/24").kind, net::Outcome::Kind::page);
    }
    namespace lan = taluvex::admin::lan;
    const nlohmann::json summary = lan::to_json(lan::lan_subnet_summary());
    EXPECT_EQ(summary["sbc_ip"], "10.0.30.1");
    EXPECT_EQ(summary["sbc_ip_live"], false);
    EXPECT_EQ(summary["sbc_ip_not_live"], true);
    EXPECT_EQ(summary["live_ip"], "10.0.10.1");

    const taluvex::command::Result ran =
        taluvex::command::run(shell, {.timeout = std::chrono::seconds(60), .input = {}});
    EXPECT_EQ(ran.exit_code, 3);
    EXPECT_FALSE(pending());
    EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");
    EXPECT_EQ(setting("lan_dhcp_pool_start"), "10.0.10.100");
    EXPECT_EQ(res::list_all().at(0).ip, "10.0.10.20");
    EXPECT_NE(dnsmasq_file().find("dhcp-range=10.0.10.100,10.0.10.250,"), std::string::npos);
    EXPECT_NE(dnsmasq_file().find("dhcp-host=aa:bb:cc:dd:ee:01,10.0.10.20,"), std::string::npos);
    EXPECT_EQ(dnsmasq_file().find("10.0.30."), std::string::npos);
    EXPECT_EQ(ruleset_file().find("10.0.30."), std::string::npos);
    EXPECT_EQ(live_ruleset().find("10.0.30."), std::string::npos);
    EXPECT_NE(live_ruleset().find("10.0.10.1"), std::string::npos);
    const Calls back = calls_from(fake_, modify("10.0.10.1/24"));
    ASSERT_FALSE(back.empty()) << "the profile was not put back";
    for (const auto& call : fake_.calls("systemctl")) {
      EXPECT_NE(call, ADMIN_RESTART);
      EXPECT_NE(call, (std::vector<std::string>{"systemctl", "restart", "taluvex-portal"}));
    }
  }
}

// scripts/run's nmcli has the box's LAN profile from the start and moves the LAN address the
// way NetworkManager does: a modify only changes the profile, bringing it up moves the address.
TEST_F(LanChange, TheRunsNmcliMovesTheLanAddressOnlyWhenTheProfileComesUp) {
  const taluvex::testing::TempDir state("/run");
  const std::string nmcli = taluvex::testing::in_source("scripts/stand-ins/nmcli").string();
  setenv("TALUVEX_STAND_IN_DIR", state.path().c_str(), 1);
  const auto stand_in = [&](std::vector<std::string> args) {
    args.insert(args.begin(), nmcli);
    const taluvex::command::Result r = taluvex::command::run(args);
    EXPECT_TRUE(r.ok()) << taluvex::text::join(args, " ") << ": " << r.err;
  };
  stand_in({"connection", "modify", "taluvex-lan", "ipv4.addresses", "10.0.30.1/24"});
  EXPECT_EQ(taluvex::testing::addresses_of("eth1"), std::vector<std::string>{"10.0.10.1/24"});
  stand_in({"connection", "up", "taluvex-lan"});
  EXPECT_EQ(taluvex::testing::addresses_of("eth1"), std::vector<std::string>{"10.0.30.1/24"});
  stand_in({"connection", "modify", "taluvex-lan", "ipv4.addresses", "10.0.10.1/24"});
  stand_in({"connection", "up", "taluvex-lan"});
  EXPECT_EQ(taluvex::testing::addresses_of("eth1"), std::vector<std::string>{"10.0.10.1/24"});
  unsetenv("TALUVEX_STAND_IN_DIR");
}

TEST_F(LanChange, WatchdogPutsAnUnconfirmedSubnetBack) {
  ASSERT_EQ(net::subnet_apply(OPERATOR, "192.168.50.0/24").kind, net::Outcome::Kind::page);
  wait_for_call(fake_, ADMIN_RESTART);
  put_config(guard::KEY_DEADLINE, "1000");

  DaemonProcess session(taluvex::testing::built("taluvex_session"));
  wait_for_call(fake_, REBOOT);
  EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");
  EXPECT_EQ(setting("lan_dhcp_pool_start"), "10.0.10.100");
  EXPECT_EQ(setting("lan_dhcp_pool_end"), "10.0.10.250");
  EXPECT_EQ(res::list_all().at(0).ip, "10.0.10.20");
  EXPECT_FALSE(pending());
  const Calls after = calls_from(fake_, modify("10.0.10.1/24"));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), REBOOT);
}

TEST_F(LanChange, WatchdogPutsAnUnconfirmedPortBack) {
  ASSERT_EQ(net::port_apply(OPERATOR, "eth2").kind, net::Outcome::Kind::page);
  wait_for_call(fake_, PORT_RESTART);
  ASSERT_EQ(setting("lan_iface"), "eth2");
  put_config(guard::KEY_DEADLINE, "1000");

  DaemonProcess session(taluvex::testing::built("taluvex_session"));
  wait_for_call(fake_, REBOOT);
  EXPECT_EQ(setting("lan_iface"), "eth1");
  EXPECT_FALSE(pending());
  // The profile rebuilt on the old port, then the reboot.
  const Calls rebuilt = calls_from(fake_, {"nmcli", "connection", "down", "taluvex-lan"});
  bool on_eth1 = false;
  for (const auto& call : rebuilt) {
    if (call.size() > 3 && call[1] == "connection" && call[2] == "add") {
      on_eth1 = std::find(call.begin(), call.end(), "eth1") != call.end();
    }
  }
  EXPECT_TRUE(on_eth1);
  EXPECT_EQ(rebuilt.back(), REBOOT);
  EXPECT_NE(dnsmasq_file().find("interface=eth1"), std::string::npos);
}
