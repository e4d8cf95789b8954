// The PPPoE server's settings save and its on/off sequence in the sandbox: the ruleset loaded by
// the real nft, the VLAN profile behind the fake nmcli, and a fake systemctl whose is-active
// follows what start, restart and stop did. Refusals store nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/pppoe/page.hpp"
#include "admin/pppoe/settings.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "network_fixture.hpp"

namespace pp = taluvex::admin::pppoe;
namespace net = taluvex::admin::network;
using taluvex::testing::audit_rows;
using taluvex::testing::Calls;
using taluvex::testing::config_rows;
using taluvex::testing::LogCapture;
using taluvex::testing::write_file;

namespace {

const net::Caller OPERATOR{"10.0.10.50"};
using Argv = std::vector<std::string>;

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string live_ruleset() { return taluvex::command::run({"nft", "list", "ruleset"}).out; }

class PppoeService : public taluvex::testing::NetworkBox {
 protected:
  void SetUp() override {
    NetworkBox::SetUp();
    // The unit's state lives in a file: start and restart make it active, stop inactive;
    // a command named in <verb>.fails exits 1 with a message.
    fake_.script("systemctl", R"sh(state=$TALUVEX_FAKE_DIR/unit-state
[ -f "$TALUVEX_FAKE_DIR/$1.fails" ] && { echo "Job for $2 failed." >&2; exit 1; }
[ "$2" = taluvex-pppoe ] || exit 0
case "$1" in
  is-active) s=$(cat "$state" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = active ];;
  start|restart) echo active > "$state";;
  stop) echo inactive > "$state";;
esac
exit 0
)sh");
    forget_calls();
  }
  void forget_calls() { write_file(fake_.dir() / "calls.log", ""); }
  void set_unit(const std::string& state) { write_file(fake_.dir() / "unit-state", state + "\n"); }
  void fail(const std::string& verb) { write_file(fake_.dir() / (verb + ".fails"), ""); }
  Calls systemctl() const { return fake_.calls("systemctl"); }

  net::Outcome save(const pp::ConfigForm& form) {
    const pp::Stored stored = pp::store_config(form);
    if (stored.refused) return *stored.refused;
    return pp::apply_config(OPERATOR, form, stored);
  }
};

pp::ConfigForm form(std::string enabled, std::string vlan = "100",
                    std::string subnet = "10.0.100.0/24", std::string sessions = "30",
                    std::string dns = "8.8.8.8, 1.1.1.1") {
  return {std::move(enabled), std::move(vlan), std::move(subnet), std::move(sessions),
          std::move(dns)};
}

}  // namespace

TEST_F(PppoeService, SwitchingOnAndOffBringsTheUnitTheProfileAndTheRulesetAlong) {
  EXPECT_EQ(save(form("on", " 120 ", "10.0.200.7/24", "40", "9.9.9.9,, 1.1.1.1")),
            net::flash("enabled"));
  EXPECT_EQ(config_rows().at("pppoe_vlan_id"), "120");
  EXPECT_EQ(config_rows().at("pppoe_subnet"), "10.0.200.0/24");
  EXPECT_EQ(config_rows().at("pppoe_dns"), "9.9.9.9, 1.1.1.1");
  EXPECT_TRUE(has(live_ruleset(), R"(iifname "ppp*" oifname { "eth0", "wanppp" } accept)"));
  EXPECT_EQ(systemctl(), (Calls{{"systemctl", "restart", "taluvex-portal"},
                                {"systemctl", "enable", "taluvex-pppoe"},
                                {"systemctl", "is-active", "taluvex-pppoe"},
                                {"systemctl", "start", "taluvex-pppoe"}}));
  EXPECT_EQ(audit_rows().back().action, "pppoe.config");
  EXPECT_EQ(audit_rows().back().details,
            R"({"enabled": true, "vlan": " 120 ", "subnet": "10.0.200.7/24", "max_sessions": "40"})");

  // Saved again while running: the supervisor restarts to take the settings up.
  forget_calls();
  EXPECT_EQ(save(form("yes ", "120", "10.0.200.0", "40")), net::flash("config_saved"));
  EXPECT_EQ(systemctl().back(), (Argv{"systemctl", "restart", "taluvex-pppoe"}));

  forget_calls();
  nm_.add_profile(taluvex::subscriber_link::PROFILE_NAME);
  EXPECT_EQ(save(form("", "120", "10.0.200.0/24", "40")), net::flash("disabled"));
  EXPECT_EQ(systemctl(), (Calls{{"systemctl", "disable", "taluvex-pppoe"},
                                {"systemctl", "stop", "taluvex-pppoe"},
                                {"systemctl", "restart", "taluvex-portal"}}));
  EXPECT_FALSE(nm_.has_profile(taluvex::subscriber_link::PROFILE_NAME));
  EXPECT_FALSE(has(live_ruleset(), "ppp*"));

  // Off and saved off again: the whole disabling sequence runs again.
  forget_calls();
  EXPECT_EQ(save(form("0", "120", "10.0.200.0/24", "40")), net::flash("config_saved"));
  EXPECT_EQ(systemctl().size(), 3u);
}

TEST_F(PppoeService, RefusedSettingsStoreNothing) {
  taluvex::remote_vendos::insert_row(12);
  // WAN addresses nmcli cannot give are no "the WAN has none": nothing is stored.
  nm_.rule("fail", "-g IP4.ADDRESS device show eth0", "Error: NetworkManager is not running.");
  EXPECT_EQ(save(form("on", "120", "10.0.200.0/24")), net::error("server"));
  nm_.reset();
  nm_.rule("say", "-g IP4.ADDRESS device show eth0", "192.168.77.2/24\n");
  const struct {
    pp::ConfigForm form;
    std::string key;
    std::string detail;
  } cases[] = {
      {form("on", "abc"), "config_invalid", ""},
      {form("on", "10"), "vlan_taken", ""},  // the reserved management VLAN
      {form("on", "12"), "vlan_taken", ""},  // a sub-vendo's
      {form("on", "5000"), "config_invalid", ""},
      {form("on", "120", "8.8.8.0/24"), "config_invalid", ""},
      {form("on", "120", "10.0.200.0/16"), "config_invalid", ""},
      {form("on", "120", "10.0.200.0/24", "0"), "config_invalid", ""},
      {form("on", "120", "10.0.200.0/24", "30", "1.1.1.1, 2.2.2.2, 3.3.3.3, 4.4.4.4"),
       "config_invalid", ""},
      {form("on", "120", "10.0.10.0/24"), "subnet_taken", "the main LAN 10.0.10.0/24"},
      {form("on", "120", "10.0.12.9"), "subnet_taken", "sub-vendo segment 12 (10.0.12.0/24)"},
      {form("on", "120", "192.168.77.0/24"), "subnet_taken", "the WAN network 192.168.77.0/24"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.form), net::error(c.key, c.detail)) << c.form.vlan_id << " " << c.form.subnet;
  }
  for (const char* key :
       {"pppoe_vlan_id", "pppoe_subnet", "pppoe_max_sessions", "pppoe_dns", "pppoe_enabled"}) {
    EXPECT_EQ(config_rows().count(key), 0u) << key;
  }
  EXPECT_TRUE(systemctl().empty());
  EXPECT_TRUE(audit_rows().empty());

  // The segment's own VLAN is no conflict with itself.
  EXPECT_EQ(save(form("", "100")), net::flash("config_saved"));
}

TEST_F(PppoeService, AFailedApplyIsReportedWithTheSettingsStoredAndAudited) {
  LogCapture logs;
  // The ruleset cannot be rendered: a hand-made segment row whose VLAN forms no network.
  taluvex::testing::exec_sql(
      "INSERT INTO remote_vendos(vlan, subnet, created_at) VALUES (300, '10.0.300.0/24', 1)");
  const net::Outcome failed = save(form("on"));
  EXPECT_EQ(failed.key, "apply_failed");
  // The failing step's own line goes to the page.
  EXPECT_TRUE(failed.detail.starts_with("nft: ")) << failed.detail;
  EXPECT_EQ(config_rows().at("pppoe_enabled"), "True");
  EXPECT_TRUE(systemctl().empty());  // neither the portal nor the unit touched
  EXPECT_EQ(audit_rows().back().action, "pppoe.config");
  EXPECT_TRUE(logs.contains("pppoe apply failed: nft: "));

  forget_calls();
  EXPECT_EQ(pp::apply_state(false).error.substr(0, 5), "nft: ");
  EXPECT_EQ(systemctl(), (Calls{{"systemctl", "disable", "taluvex-pppoe"},
                                {"systemctl", "stop", "taluvex-pppoe"}}));

  taluvex::testing::exec_sql("DELETE FROM remote_vendos WHERE vlan = 300");
  fail("start");
  EXPECT_EQ(pp::apply_state(true), (pp::CommandResult{false, "service start: Job for taluvex-pppoe failed."}));
}

// A supervisor that would not stop still serves its subscribers: the switch-off answers an
// error and leaves it its VLAN.
TEST_F(PppoeService, ASwitchOffWhoseStopFailsIsAnError) {
  ASSERT_EQ(save(form("on")), net::flash("enabled"));
  nm_.add_profile(taluvex::subscriber_link::PROFILE_NAME);
  fail("stop");
  forget_calls();
  LogCapture logs;
  EXPECT_EQ(save(form("")), net::error("apply_failed", "service stop: Job for taluvex-pppoe failed."));
  EXPECT_EQ(systemctl(), (Calls{{"systemctl", "disable", "taluvex-pppoe"},
                                {"systemctl", "stop", "taluvex-pppoe"}}));
  EXPECT_TRUE(pp::service_active());
  EXPECT_TRUE(nm_.has_profile(taluvex::subscriber_link::PROFILE_NAME));
  EXPECT_TRUE(logs.contains("pppoe apply failed: service stop: Job for taluvex-pppoe failed."));
}

TEST_F(PppoeService, OnlyAnActiveUnitCountsAsRunningAndGetsTheReload) {
  for (const char* state : {"activating", "failed", "inactive"}) {
    set_unit(state);
    forget_calls();
    pp::signal_reload();
    EXPECT_FALSE(pp::service_active()) << state;
    EXPECT_EQ(systemctl().size(), 2u) << state;  // the two probes, no signal
  }
  set_unit("active");
  forget_calls();
  pp::signal_reload();
  EXPECT_EQ(systemctl(), (Calls{{"systemctl", "is-active", "taluvex-pppoe"},
                                {"systemctl", "kill", "--kill-whom=main", "-s", "HUP",
                                 "taluvex-pppoe"}}));
}
