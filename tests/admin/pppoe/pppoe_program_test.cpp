// The PPPoE page through the real admin over HTTP, beside the real PPPoE supervisor with the
// fake pppoe-server and sleeping stand-ins for the sessions' pppd. The fake systemctl keeps the
// unit's state in files and delivers `kill` as the unit manager would: to the supervisor only
// with --kill-whom=main, to every process of the unit otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/password.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "fake_nm.hpp"
#include "lan_box.hpp"
#include "pppoe/pppoe_support.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

namespace sa = subscriber_accounts;
namespace sl = subscriber_link;
namespace fs = std::filesystem;
using taluvex::pppoe::testing::FakeServer;
using taluvex::pppoe::testing::NamedProcess;
using taluvex::testing::config_rows;
using taluvex::testing::put_config;
using taluvex::testing::read_file;
using taluvex::testing::write_file;
using Argv = std::vector<std::string>;

constexpr const char* PASSWORD_FORM = "password=owner+pass+1";
const std::string ALICE_PW = "Alice-Pass-7731";
const std::string BOB_PW = "Bob-Pass-5528";
const std::string ROUTER_PW = "Router-Pass-4419";
const Argv RELOAD = {"systemctl", "kill", "--kill-whom=main", "-s", "HUP", "taluvex-pppoe"};

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The unit taluvex-pppoe in files: unit-state (is-active), unit-enabled, main-pid and
// unit-pids (who a kill reaches). A start waits while start.wait exists, until start.go does.
// Other units' commands (the portal's and dnsmasq's restarts) succeed.
constexpr const char* SYSTEMCTL = R"sh(d=$TALUVEX_FAKE_DIR
[ "$2" = taluvex-pppoe ] || [ "$1" = kill ] || exit 0
case "$1" in
  is-active) s=$(cat "$d/unit-state" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = active ];;
  start)
    if [ -f "$d/start.wait" ]; then
      for _ in $(seq 600); do [ -f "$d/start.go" ] && break; sleep 0.05; done
    fi
    echo active > "$d/unit-state";;
  restart) echo active > "$d/unit-state";;
  stop) echo inactive > "$d/unit-state";;
  enable) echo enabled > "$d/unit-enabled";;
  disable) echo disabled > "$d/unit-enabled";;
  kill)
    whom=all sig=TERM
    while [ $# -gt 0 ]; do
      case "$1" in --kill-whom=main) whom=main;; -s) sig=$2; shift;; esac
      shift
    done
    if [ "$whom" = main ]; then pids=$(cat "$d/main-pid"); else pids=$(cat "$d/unit-pids"); fi
    kill -s "$sig" $pids;;
esac
exit 0
)sh";

class PppoeProgram : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    address_reservations::init();
    remote_vendos::init();
    audit::init_audit_log();
    sa::init();
    fs::remove_all(sl::SESSION_DIR);
    fs::remove(sa::SECRETS_PATH);
    taluvex::testing::add_link("eth0");
    nm_.reset();
    taluvex::testing::deploy_lan_files(nm_);
    set_up_box(password::hash_password("owner pass 1"));
    fake_.script("systemctl", SYSTEMCTL);
  }

  void unit(const std::string& file, const std::string& content) {
    write_file(fake_.dir() / file, content + "\n");
  }
  std::string unit(const std::string& file) const {
    const fs::path path = fake_.dir() / file;
    return fs::exists(path) ? std::string(text::strip(read_file(path))) : "";
  }

  std::string signed_in() {
    start();
    return sign_in(PASSWORD_FORM);
  }

  // The post's Location, waited for up to 60 s (an enable can wait on the unit's start and on
  // the network lock).
  std::string slow_post(const std::string& target, const std::string& form,
                        const std::string& cookie) const {
    return ask(post(target, form, with_cookie(cookie)), CLIENT, false, 60s).location();
  }

  bool called(const Argv& argv) const {
    for (const auto& call : fake_.calls()) {
      if (call == argv) return true;
    }
    return false;
  }

  std::vector<std::string> locations_;
  std::string post_and_keep(const std::string& target, const std::string& form,
                            const std::string& cookie) {
    const Answer answer = ask(post(target, form, with_cookie(cookie)));
    locations_.push_back(answer.location());
    return answer.location();
  }

  taluvex::testing::FakeNetworkManager nm_{fake_};
};

std::string config_form(const std::string& enabled) {
  return "pppoe_enabled=" + enabled +
         "&pppoe_vlan_id=100&pppoe_subnet=10.0.100.0%2F24&pppoe_max_sessions=30&pppoe_dns=";
}

TEST_F(PppoeProgram, AccountChangesReloadOnlyTheSupervisorAndNoSecretLeaks) {
  put_config("pppoe_enabled", "True");
  FakeServer server(fake_);
  const auto supervisor = taluvex::pppoe::testing::start_supervising();
  unit("unit-state", "active");
  unit("main-pid", std::to_string(supervisor->pid()));
  const std::string cookie = signed_in();

  EXPECT_EQ(post_and_keep("/pppoe/account/add",
                          "username=alice&password=" + ALICE_PW + "&down_mbps=5&up_mbps=1.5",
                          cookie),
            "/pppoe?flash=account_added");
  EXPECT_EQ(post_and_keep("/pppoe/account/add",
                          "username=bob&password=" + BOB_PW + "&expires_date=2099-12-31", cookie),
            "/pppoe?flash=account_added");
  ASSERT_TRUE(eventually([] { return has(read_file(sa::SECRETS_PATH), "\"bob\""); }))
      << supervisor->output();

  NamedProcess alice_pppd("pppd");
  NamedProcess bob_pppd("pppd");
  sl::write_session("ppp0", "alice", alice_pppd.pid(), sl::process_start(alice_pppd.pid()));
  sl::write_session("ppp1", "bob", bob_pppd.pid(), sl::process_start(bob_pppd.pid()));
  unit("unit-pids", std::to_string(supervisor->pid()) + " " + std::to_string(server.pid()) + " " +
                        std::to_string(alice_pppd.pid()) + " " + std::to_string(bob_pppd.pid()));
  const std::int64_t bob = sa::get_account("bob")->id;
  const std::int64_t alice = sa::get_account("alice")->id;

  // Suspending bob ends bob's session only.
  EXPECT_EQ(post_and_keep("/pppoe/account/" + std::to_string(bob) + "/toggle", "", cookie),
            "/pppoe?flash=account_suspended");
  EXPECT_EQ(fake_.calls("systemctl").back(), RELOAD);
  EXPECT_TRUE(bob_pppd.ends_within(30s)) << supervisor->output();
  EXPECT_TRUE(alice_pppd.running());
  EXPECT_TRUE(eventually([] { return !has(read_file(sa::SECRETS_PATH), "\"bob\""); }));
  EXPECT_TRUE(has(read_file(sa::SECRETS_PATH), "\"alice\""));

  EXPECT_EQ(post_and_keep("/pppoe/account/" + std::to_string(alice) + "/edit",
                          "password=&down_mbps=2&up_mbps=0&expires_date=2099-1-2", cookie),
            "/pppoe?flash=account_updated");
  EXPECT_EQ(sa::get_by_id(alice)->password, ALICE_PW);
  EXPECT_EQ(post_and_keep("/pppoe/account/" + std::to_string(bob) + "/toggle", "", cookie),
            "/pppoe?flash=account_activated");
  EXPECT_EQ(post_and_keep("/pppoe/account/add", "username=carol&password=bad+space", cookie),
            "/pppoe?error=password_invalid&src=add");
  EXPECT_EQ(post_and_keep("/pppoe/account/" + std::to_string(alice) + "/edit",
                          "password=bad+space", cookie),
            "/pppoe?error=password_invalid");
  EXPECT_EQ(ask(post("/pppoe/account/abc/toggle", "", with_cookie(cookie))).status, 422);

  const Answer page = ask(get("/pppoe?error=&src=add", with_cookie(cookie)));
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_TRUE(has(page.body, "<td class=\"username\">alice</td>"));
  EXPECT_TRUE(has(page.body, "2 Mbps"));
  EXPECT_TRUE(has(page.body, "2099-01-02"));
  EXPECT_TRUE(has(page.body, "id=\"add-account\" open"));
  EXPECT_TRUE(has(page.body, "id=\"pppoe-state\">running<"));

  EXPECT_EQ(post_and_keep("/network/api-credentials", "api_user=board&api_pass=" + ROUTER_PW,
                          cookie),
            "/network?flash=api_creds_saved");
  EXPECT_EQ(config_rows().at("rosapi_pass"), ROUTER_PW);
  const Answer network = ask(get("/network", with_cookie(cookie)));
  EXPECT_EQ(network.status, 200);

  EXPECT_EQ(post_and_keep("/pppoe/account/" + std::to_string(bob) + "/delete", "", cookie),
            "/pppoe?flash=account_deleted");
  EXPECT_EQ(post_and_keep("/pppoe/account/" + std::to_string(bob) + "/delete", "", cookie),
            "/pppoe?error=not_found");

  // Not one password anywhere but in the store.
  std::vector<std::string> places = {page.body, network.body, admin_->output(),
                                     supervisor->output()};
  places.insert(places.end(), locations_.begin(), locations_.end());
  for (const auto& row : audit_rows()) places.push_back(row);
  for (const auto& call : fake_.calls()) places.push_back(text::join(call, " "));
  for (const std::string& secret : {ALICE_PW, BOB_PW, ROUTER_PW}) {
    for (const std::string& place : places) EXPECT_FALSE(has(place, secret)) << place;
  }

  // What the signal to the whole unit would have done: alice's link ends too.
  unit("unit-pids", std::to_string(alice_pppd.pid()));
  EXPECT_TRUE(command::run({"systemctl", "kill", "-s", "HUP", "taluvex-pppoe"}).ok());
  EXPECT_TRUE(alice_pppd.ends_within(10s));
}

// pppd reads a secret "@/path" as the name of a file holding the secret: such a password is
// refused on both forms; an "@" further in is an ordinary character.
TEST_F(PppoeProgram, APasswordPppdWouldTakeForAFileIsRefused) {
  const std::string cookie = signed_in();
  EXPECT_EQ(post_and_keep("/pppoe/account/add", "username=carol&password=%40%2Fetc%2Fshadow",
                          cookie),
            "/pppoe?error=password_invalid&src=add");
  EXPECT_FALSE(sa::get_account("carol"));
  EXPECT_EQ(post_and_keep("/pppoe/account/add", "username=dave&password=p%40ss-word", cookie),
            "/pppoe?flash=account_added");
  const std::int64_t dave = sa::get_account("dave")->id;
  EXPECT_EQ(post_and_keep("/pppoe/account/" + std::to_string(dave) + "/edit", "password=%40x",
                          cookie),
            "/pppoe?error=password_invalid");
  EXPECT_EQ(sa::get_account("dave")->password, "p@ss-word");
}

// A walled-garden domain taken off the list stops being free at once, as when the garden is
// switched off: its addresses leave the set with any change of the list, and the set is kept
// for a save that changes nothing.
TEST_F(PppoeProgram, AChangedWalledGardenListEmptiesItsSet) {
  ASSERT_TRUE(nft_ruleset::write_and_reload().ok);
  const std::string cookie = signed_in();
  const auto save = [&](const std::string& domains) {
    return post_and_keep("/network/walled-garden",
                         "walled_garden_enabled=1&walled_garden_domains=" + domains, cookie);
  };
  const auto garden = [] {
    return command::run({nft::NFT_BIN, "list", "set", "inet", "taluvex", "walled_garden"}).out;
  };
  const auto resolved = [] {
    taluvex::testing::run_ok({nft::NFT_BIN, "add", "element", "inet", "taluvex", "walled_garden",
                              "{ 203.0.113.7 }"});
  };
  const std::string saved = "/network?flash=walled_garden_saved";
  ASSERT_EQ(save("example.com"), saved);
  resolved();
  EXPECT_EQ(save("+Example.COM.+"), saved);  // the same list, written otherwise
  EXPECT_TRUE(has(garden(), "203.0.113.7")) << garden();
  EXPECT_EQ(save("example.com%2C+news.site"), saved);
  EXPECT_FALSE(has(garden(), "203.0.113.7")) << garden();
  resolved();
  EXPECT_EQ(save("news.site"), saved);
  EXPECT_FALSE(has(garden(), "203.0.113.7")) << garden();
}

TEST_F(PppoeProgram, AnEnableWaitingOnTheUnitHoldsNoOtherPageAndTheLastSaveWins) {
  unit("start.wait", "");
  const std::string cookie = signed_in();

  std::atomic<bool> enabled_done{false};
  std::string enabled;
  std::thread enabling([&] {
    enabled = slow_post("/pppoe/config", config_form("on"), cookie);
    enabled_done = true;
  });
  ASSERT_TRUE(eventually([&] { return called({"systemctl", "start", "taluvex-pppoe"}); }));
  EXPECT_TRUE(has(command::run({"nft", "list", "ruleset"}).out, "iifname \"ppp*\""));

  // The unit is still starting: another page answers meanwhile.
  const auto asked = std::chrono::steady_clock::now();
  const Answer page = ask(get("/pppoe", with_cookie(cookie)));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "id=\"pppoe-enabled\" checked"));
  EXPECT_FALSE(enabled_done.load());
  std::cout << "another page answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
            << " ms while the unit was starting\n";

  // Off, sent while the enable still runs: stored at once, applied after it.
  std::string disabled;
  std::thread disabling([&] { disabled = slow_post("/pppoe/config", config_form(""), cookie); });
  ASSERT_TRUE(eventually([] { return config_rows().at("pppoe_enabled") == "False"; }));
  EXPECT_FALSE(enabled_done.load());
  unit("start.go", "");
  enabling.join();
  disabling.join();

  EXPECT_EQ(enabled, "/pppoe?flash=enabled");
  EXPECT_EQ(disabled, "/pppoe?flash=disabled");
  EXPECT_EQ(unit("unit-state"), "inactive");
  EXPECT_EQ(unit("unit-enabled"), "disabled");
  EXPECT_EQ(config_rows().at("pppoe_enabled"), "False");
  EXPECT_FALSE(has(command::run({"nft", "list", "ruleset"}).out, "ppp*"));
  const std::vector<Argv> expected = {
      {"systemctl", "restart", "taluvex-portal"}, {"systemctl", "enable", "taluvex-pppoe"},
      {"systemctl", "is-active", "taluvex-pppoe"}, {"systemctl", "start", "taluvex-pppoe"},
      {"systemctl", "is-active", "taluvex-pppoe"},  // the page's probe
      {"systemctl", "disable", "taluvex-pppoe"},   {"systemctl", "stop", "taluvex-pppoe"},
      {"systemctl", "restart", "taluvex-portal"}};
  std::vector<Argv> pppoe_calls;
  for (const Argv& call : fake_.calls("systemctl")) {
    if (call.size() > 2 && (call.back() == "taluvex-pppoe" || call.back() == "taluvex-portal")) {
      pppoe_calls.push_back(call);
    }
  }
  EXPECT_EQ(pppoe_calls, expected);
  std::size_t saves = 0;
  for (const std::string& row : audit_rows()) saves += row.starts_with("pppoe.config|") ? 1 : 0;
  EXPECT_EQ(saves, 2u);
}

// Switched on while systemd will not enable the unit: not served after the next reboot, so the
// answer is a failure with systemd's words, and the unit is not started as if all were well.
TEST_F(PppoeProgram, AnEnableSystemdRefusesIsAFailure) {
  fake_.script("systemctl",
               std::string("[ \"$1\" = enable ] && { echo 'Failed to enable unit: Access denied' "
                           ">&2; exit 1; }\n") +
                   SYSTEMCTL);
  const std::string cookie = signed_in();
  const std::string location = slow_post("/pppoe/config", config_form("on"), cookie);
  EXPECT_EQ(location,
            "/pppoe?error=apply_failed&detail=service+enable%3A+Failed+to+enable+unit%3A+Access+"
            "denied");
  EXPECT_NE(unit("unit-enabled"), "enabled");
  EXPECT_NE(unit("unit-state"), "active");
  EXPECT_FALSE(called({"systemctl", "start", "taluvex-pppoe"}));
}

}  // namespace
}  // namespace taluvex::admin::testing
