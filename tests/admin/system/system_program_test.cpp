// The System page through the real admin over HTTP from a LAN client: the page from the real
// /proc and the fakes (one is-active per load), its messages, a restart, the reboot page, the
// PPPoE password kept out of the page and the audit log, the gate that a slow timezone change
// does not hold, and the internet probe that no view waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "admin/dashboard/host_metrics.hpp"
#include "admin/frame/audit.hpp"
#include "admin/frame/password.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/remote_vendos.hpp"
#include "fake_nm.hpp"
#include "lan_box.hpp"
#include "links.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using taluvex::testing::put_config;
using Calls = std::vector<std::vector<std::string>>;

constexpr const char* PASSWORD_FORM = "password=owner+pass+1";

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class SystemProgram : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    address_reservations::init();
    remote_vendos::init();
    audit::init_audit_log();
    taluvex::testing::add_link("eth0");
    nm_.reset();
    taluvex::testing::deploy_lan_files(nm_);
    set_up_box(password::hash_password("owner pass 1"));
    // The WAN from the modem, inside the customers' own range.
    nm_.rule("say", "-t -f NAME,DEVICE connection show --active", "taluvex-wan-dhcp:eth0\n");
    nm_.rule("say", "-g IP4.ADDRESS,IP4.GATEWAY,IP4.DNS device show eth0",
             "10.0.10.77/24\n10.0.10.254\n8.8.8.8\n");
    nm_.rule("say", "-g IP4.ADDRESS device show eth0", "10.0.10.77/24\n");
    fake_.script("systemctl",
                 "[ \"$1\" = is-active ] && { printf 'active\\nactive\\nactive\\ninactive\\n"
                 "active\\n'; exit 3; }\nexit 0\n");
    put_config("pulse_line", "42");
  }

  std::string signed_in(const std::string& from = CLIENT) {
    if (!admin_) start();
    return sign_in(PASSWORD_FORM, from);
  }
  void forget_calls() { taluvex::testing::write_file(fake_.dir() / "calls.log", ""); }
  std::size_t calls_of(const std::string& name, const std::string& first_arg = "") const {
    std::size_t n = 0;
    for (const auto& call : fake_.calls(name)) {
      n += first_arg.empty() || (call.size() > 1 && call[1] == first_arg) ? 1 : 0;
    }
    return n;
  }

  taluvex::testing::FakeNetworkManager nm_{fake_};
};

TEST_F(SystemProgram, ThePageShowsTheBoxAndItsMessages) {
  const std::string cookie = signed_in();
  forget_calls();
  // Without a session: the login page, and nothing is asked of the host.
  EXPECT_EQ(ask(get("/system")).location(), "/login");
  EXPECT_TRUE(fake_.calls().empty());

  const Answer page = ask(get("/system", with_cookie(cookie)));
  ASSERT_EQ(page.status, 200) << page.head;
  const std::string& body = page.body;
  EXPECT_TRUE(has(body, "id=\"kernel\">Linux ")) << body;
  EXPECT_TRUE(has(body, host_metrics::fmt_bytes(host_metrics::read_meminfo().total)));
  EXPECT_TRUE(has(body, "id=\"uptime\">"));
  // The units from one is-active, the WAN from nmcli, the collision with the LAN.
  EXPECT_EQ(calls_of("systemctl", "is-active"), 1u);
  EXPECT_EQ(calls_of("ping"), 1u);
  EXPECT_TRUE(has(body, "<td>taluvex-api</td>\n        <td class=\"unit-state\">inactive</td>"));
  EXPECT_TRUE(has(body, "<td>taluvex-admin</td>\n        <td class=\"unit-state\">active</td>"));
  EXPECT_TRUE(has(body, "id=\"wan-mode\">DHCP (from the modem)<"));
  EXPECT_TRUE(has(body, "id=\"wan-gateway\">10.0.10.254<"));
  EXPECT_TRUE(has(body, "id=\"wan-collision\""));
  EXPECT_TRUE(has(body, "id=\"collision-wan-ip\">10.0.10.77<"));
  EXPECT_TRUE(has(body, "your customer network: 10.0.10.0/24"));
  // The coin lines with the stored one off the header, and the update state.
  EXPECT_TRUE(has(body, "<option value=\"42\" selected>(custom: line 42)</option>"));
  EXPECT_TRUE(has(body, "id=\"ota-result\">not checked yet<"));
  EXPECT_TRUE(has(body, "id=\"ota-checked\">never<"));
  EXPECT_FALSE(has(body, "id=\"ota-error\"")) << "no error, no error bar";
  EXPECT_FALSE(has(body, "id=\"ota-available\"")) << "no version, no version row";
  EXPECT_TRUE(has(body, "id=\"current-version\">1.6.16<"));
  EXPECT_FALSE(has(body, "id=\"install-update\""));
  // The WAN profiles not made yet are no fault of the box.
  EXPECT_FALSE(has(admin_->output(), "no such connection profile")) << admin_->output();

  // A failed check: its state in words, its reason, and no empty version.
  taluvex::testing::put_config("ota_result", "error");
  taluvex::testing::put_config("ota_error", "the repository did not answer");
  taluvex::testing::put_config("ota_last_check_at", "1700000000");
  const Answer failed = ask(get("/system", with_cookie(cookie)));
  EXPECT_TRUE(has(failed.body, "id=\"ota-result\">the last check failed<")) << failed.body;
  EXPECT_TRUE(has(failed.body, "id=\"ota-error\">the repository did not answer<"));
  EXPECT_FALSE(has(failed.body, ">error<"));
  EXPECT_FALSE(has(failed.body, "id=\"ota-available\""));

  // Messages from the query: a unit only beside its flash, and unknown keys show nothing.
  const Answer restarted =
      ask(get("/system?flash=service_restarted&unit=%3Cb%3Etaluvex-portal", with_cookie(cookie)));
  EXPECT_TRUE(has(restarted.body, "Service restarted."));
  EXPECT_TRUE(has(restarted.body, "id=\"flash-unit\">&lt;b&gt;taluvex-portal<"));
  const Answer zone =
      ask(get("/system?flash=timezone_applied&unit=taluvex-portal", with_cookie(cookie)));
  EXPECT_TRUE(has(zone.body, "Time zone set. Times on every page"));
  EXPECT_FALSE(has(zone.body, "flash-unit"));
  const Answer unknown = ask(get("/system?flash=nope&error=%3Cscript%3E", with_cookie(cookie)));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_FALSE(has(unknown.body, "id=\"flash\""));
  EXPECT_FALSE(has(unknown.body, "id=\"error\""));
  EXPECT_FALSE(has(unknown.body, "<script>"));
}

TEST_F(SystemProgram, RestartRebootAndThePppoePassword) {
  const std::string cookie = signed_in();
  forget_calls();
  EXPECT_EQ(ask(post("/system/restart-service/taluvex-portal")).location(), "/login");
  EXPECT_EQ(ask(post("/system/restart-service/taluvex-portal", "", with_cookie(cookie))).location(),
            "/system?flash=service_restarted&unit=taluvex-portal");
  EXPECT_EQ(ask(post("/system/restart-service/taluvex-portal%3Breboot", "", with_cookie(cookie)))
                .location(),
            "/system?error=unknown_service");
  EXPECT_EQ(fake_.calls(), (Calls{{"systemctl", "restart", "taluvex-portal"}}));
  std::vector<std::string> restarts;
  for (const std::string& row : audit_rows()) {
    if (row.starts_with("system.service-restart")) restarts.push_back(row);
  }
  EXPECT_EQ(restarts, std::vector<std::string>{"system.service-restart||10.0.10.50"});

  // The password goes to NetworkManager only.
  EXPECT_EQ(ask(post("/system/wan", "mode=pppoe&username=isp-user&password=s3cret%20pw",
                     with_cookie(cookie)))
                .location(),
            "/system?flash=wan_applied");
  nm_.rule("say", "-g pppoe.username connection show taluvex-wan-pppoe", "isp-user\n");
  const Answer page = ask(get("/system?flash=wan_applied", with_cookie(cookie)));
  EXPECT_TRUE(has(page.body, "value=\"isp-user\""));
  EXPECT_FALSE(has(page.body, "s3cret"));
  for (const std::string& row : audit_rows()) EXPECT_FALSE(has(row, "s3cret")) << row;
  EXPECT_FALSE(has(admin_->output(), "s3cret"));

  const Answer rebooting = ask(post("/system/reboot", "", with_cookie(cookie)));
  EXPECT_EQ(rebooting.status, 200);
  EXPECT_TRUE(has(rebooting.body, "<title>Rebooting \u2014 Taluvex Admin</title>"));
  EXPECT_TRUE(eventually([&] { return calls_of("systemctl", "reboot") == 1; }));
}

// The page after an action that has the admin restart itself carries its stylesheet and
// script, which the browser may ask for only once the admin has gone; a page whose address
// merely names such a message, before any, loads them as usual.
TEST_F(SystemProgram, ThePageCarriesItsAssetsOnceTheAdminRestartsItself) {
  const std::string cookie = signed_in();
  const Answer before = ask(get("/system?flash=timezone_applied", with_cookie(cookie)));
  EXPECT_EQ(before.status, 200);
  EXPECT_FALSE(has(before.body, "<style>"));
  EXPECT_TRUE(has(before.body, "/static/admin.css"));

  fake_.answer("timedatectl", "");
  EXPECT_EQ(ask(post("/system/timezone", "timezone=Asia/Tokyo", with_cookie(cookie))).location(),
            "/system?flash=timezone_applied");
  const Answer after = ask(get("/system?flash=timezone_applied", with_cookie(cookie)));
  EXPECT_TRUE(has(after.body, "<style>"));
  EXPECT_FALSE(has(after.body, "/static/admin.css"));
}

// Runs a request whose host command `name` the fake holds, and meanwhile asks another
// client's page, until that page is answered while the held command still runs: then the
// request kept nothing the page needs. A page answered only after the admin's own limit cut
// the command shows nothing either way, and the round is run again (five at most). The slow
// request is let go at the end of each round and answers as `answered` expects.
void answered_beside(taluvex::testing::FakeCommands& fake, const std::string& name,
                     const std::string& slow_request, const std::string& other_cookie,
                     const std::function<void(const Answer&)>& answered) {
  bool shown = false;
  for (int round = 0; round < 5 && !shown; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t calls_before = fake.calls(name).size();
    fake.hold(name);
    std::atomic<bool> done{false};
    Answer slow;
    std::thread asking([&] {
      slow = ask(slow_request, CLIENT, false, std::chrono::seconds(60));
      done = true;
    });
    const bool called = eventually([&] { return fake.calls(name).size() > calls_before; });
    const Answer other =
        called ? ask(get("/network", with_cookie(other_cookie)), OTHER_CLIENT) : Answer{};
    shown = fake.held_call_runs(name);
    const bool answered_meanwhile = done;
    fake.release(name);
    asking.join();
    ASSERT_TRUE(called) << name << " was never run";
    EXPECT_EQ(other.status, 200);
    if (shown) {
      EXPECT_FALSE(answered_meanwhile) << "answered while " << name << " still ran";
    }
    answered(slow);
  }
  EXPECT_TRUE(shown) << "another client's page was never answered while " << name << " ran";
}

// What the customers' lookups and the box's clock depend on, as form posts: an upstream that is
// no unicast host or is the box itself (every lookup would be REFUSED), and a name under the
// zone directory that is no zone of tzdata's list, are refused and change nothing.
TEST_F(SystemProgram, UpstreamsAndZonesTheBoxCannotUseAreRefused) {
  const std::string cookie = signed_in();
  const auto send = [&](const std::string& target, const std::string& form) {
    return ask(post(target, form, with_cookie(cookie))).location();
  };
  const std::string upstream = taluvex::testing::config_rows()["lan_dns_upstream"];
  for (const char* ips : {"0.0.0.0", "127.0.0.1", "127.1.2.3", "10.0.10.1", "255.255.255.255",
                          "224.0.0.1", "240.0.0.1", "1.1.1.1%2C10.0.10.1"}) {
    EXPECT_EQ(send("/system/dns", std::string("preset=custom&custom_ips=") + ips),
              "/network?error=dns_invalid_ips")
        << ips;
  }
  EXPECT_EQ(taluvex::testing::config_rows()["lan_dns_upstream"], upstream);
  EXPECT_EQ(send("/system/dns", "preset=custom&custom_ips=1.1.1.1%2C10.0.10.2"),
            "/network?flash=dns_applied");
  EXPECT_EQ(taluvex::testing::config_rows()["lan_dns_upstream"], "1.1.1.1, 10.0.10.2");

  fake_.answer("timedatectl", "");
  for (const char* zone : {"localtime", "posixrules", "Factory", "right/UTC", "posix/UTC",
                           "zone.tab", "tzdata.zi", "./Asia/Tokyo", "/Asia/Tokyo", "Asia"}) {
    EXPECT_EQ(send("/system/timezone", std::string("timezone=") + zone),
              "/system?error=timezone_invalid")
        << zone;
  }
  EXPECT_EQ(calls_of("timedatectl"), 0u);
  for (const char* zone : {"Asia/Tokyo", "Etc/GMT-8", "US/Pacific"}) {
    EXPECT_EQ(send("/system/timezone", std::string("timezone=") + zone),
              "/system?flash=timezone_applied")
        << zone;
  }
}

TEST_F(SystemProgram, SlowWorkHoldsNoOtherPage) {
  const std::string cookie = signed_in();
  const std::string other = signed_in(OTHER_CLIENT);
  // A timedatectl that runs until the test lets it go, and then fails.
  fake_.answer("timedatectl", "", 1, "Failed to set time zone\n");
  answered_beside(fake_, "timedatectl",
                  post("/system/timezone", "timezone=Asia/Tokyo", with_cookie(cookie)), other,
                  [](const Answer& slow) {
                    EXPECT_EQ(slow.location(), "/system?error=timezone_apply_failed");
                  });
}

// The page never waits on the internet: with the reachability probe held, a view answers at
// once, saying the answer is being taken, and a later view shows what the probe found. (A view
// that waited would show the probe's answer, cut at the admin's time-out.) That views share the
// probe in flight is shown where the clock can be held too: the System page's own test.
TEST_F(SystemProgram, AViewAnswersWhileTheInternetProbeIsHeld) {
  fake_.answer("ping", "", 1);  // nothing answers on the internet side
  fake_.hold("ping");
  const std::string cookie = signed_in();
  const Answer first = ask(get("/system", with_cookie(cookie)));
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(has(first.body, "id=\"internet\">being checked: reload the page for the answer<"))
      << first.body;
  EXPECT_TRUE(eventually([&] { return fake_.calls("ping").size() == 1; }));
  fake_.release("ping");
  EXPECT_TRUE(eventually([&] {
    return has(ask(get("/system", with_cookie(cookie))).body, "id=\"internet\">not reachable<");
  }));
}

// A switch to PPPoE whose session does not come up (a mistyped ISP password) keeps the DHCP
// WAN that worked: its autoconnect back on, the new profile's off, the DHCP profile up again,
// nothing deleted, and the answer says whether it came back.
TEST_F(SystemProgram, AWanSwitchThatFailsKeepsTheWanThatWorked) {
  nm_.add_profile("taluvex-wan-dhcp");
  nm_.rule("fail", "connection up taluvex-wan-pppoe", "Error: Connection activation failed");
  const std::string cookie = signed_in();
  const std::vector<std::string> pppoe_off = {"connection", "modify", "taluvex-wan-pppoe",
                                              "connection.autoconnect", "no"};
  const std::vector<std::string> dhcp_on = {"connection", "modify", "taluvex-wan-dhcp",
                                            "connection.autoconnect", "yes"};
  const std::vector<std::string> dhcp_up = {"connection", "up", "taluvex-wan-dhcp"};
  // The first switch creates the PPPoE profile; the second finds it there, flagged off.
  const struct {
    bool comes_back;
    const char* detail;
    Calls restored;
  } cases[] = {
      {true, "the+previous+WAN+connection+is+back", {pppoe_off, dhcp_on, dhcp_up}},
      {false,
       "the+previous+WAN+connection+did+not+come+back+either",
       {dhcp_on, pppoe_off, dhcp_up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    if (!c.comes_back) nm_.rule("fail", "connection up taluvex-wan-dhcp", "Error: no carrier");
    forget_calls();
    const std::string location =
        ask(post("/system/wan", "mode=pppoe&username=isp-user&password=mistyped",
                 with_cookie(cookie)))
            .location();
    EXPECT_EQ(location, std::string("/system?error=wan_apply_failed&detail=") + c.detail);
    const Calls calls = nm_.calls();
    const auto failed =
        std::find(calls.begin(), calls.end(),
                  std::vector<std::string>{"connection", "up", "taluvex-wan-pppoe"});
    ASSERT_NE(failed, calls.end());
    EXPECT_EQ(Calls(failed + 1, calls.end()), c.restored);
    EXPECT_TRUE(nm_.has_profile("taluvex-wan-dhcp"));
  }
  for (const std::string& row : audit_rows()) EXPECT_FALSE(has(row, "system.wan-mode")) << row;
}

}  // namespace
}  // namespace taluvex::admin::testing
