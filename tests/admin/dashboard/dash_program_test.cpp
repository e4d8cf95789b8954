// The dashboard's, traffic's and ESP Vouchers' routes of the real program over HTTP with a
// signed-in client: what each page and poll answers, and the grant actions as a hostile or
// careless operator's browser would post them, with the real authorized set.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/password.hpp"
#include "common/firewall/nft_fixture.hpp"
#include "program.hpp"

namespace {

using namespace taluvex::admin::testing;
namespace nf = taluvex::testing::nft_fixture;
using taluvex::testing::exec_sql;
using taluvex::testing::put_config;

constexpr const char* SAME_SITE = "Origin: http://10.0.10.1:8080\r\n";

class DashProgram : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    set_up_box(taluvex::admin::password::hash_password("owner pass 1"));
  }
  void sign_in_and_start(const std::map<std::string, std::string>& env = {}) {
    start(env);
    cookie_ = sign_in("password=owner+pass+1");
  }
  Answer get_signed(const std::string& target) { return ask(get(target, with_cookie(cookie_))); }
  Answer post_signed(const std::string& target, const std::string& form) {
    return ask(post(target, form, SAME_SITE + with_cookie(cookie_)));
  }
  std::string cookie_;
};

void grant(std::int64_t vlan, const std::string& name, const std::string& status,
           const std::string& mac = "", const std::string& ip = "", std::int64_t created_at = 1) {
  exec_sql(
      "INSERT INTO guest_grants(vlan, ros_id, name, mac, client_ip, status, created_at, "
      "updated_at) VALUES (" +
      std::to_string(vlan) + ", '*" + name + "', '" + name + "', '" + mac + "', '" + ip + "', '" +
      status + "', " + std::to_string(created_at) + ", 1)");
}

std::string grant_status(const std::string& name) {
  SQLite::Database conn = taluvex::db::open_db(true);
  SQLite::Statement q(conn, "SELECT status FROM guest_grants WHERE name = ?");
  q.bind(1, name);
  return q.executeStep() ? q.getColumn(0).getString() : "";
}

bool authorized(const std::string& mac) {
  const auto r = nf::host({"nft", "list", "set", "inet", "taluvex", "authorized_macs"});
  return r.out.find(mac) != std::string::npos;
}

// esp-13's device is out of the authorized set and only the other address's mark is left.
void expect_torn_down() {
  EXPECT_FALSE(authorized("aa:bb:cc:00:00:13"));
  const std::vector<std::string> marks = nf::client_elements(taluvex::nft::CLIENT_MARK_MAP);
  ASSERT_EQ(marks.size(), 1U) << testing::PrintToString(marks);
  EXPECT_NE(marks[0].find("10.0.13.151"), std::string::npos) << marks[0];
}

// Grant esp-13 active on VLAN 13 at 10.0.13.150, its device authorized and marked, beside the
// mark of another address.
void active_grant_on_13() {
  nf::load_ruleset(nf::kSets);
  nf::host_ok(
      {"nft", "add", "element", "inet", "taluvex", "authorized_macs", "{ aa:bb:cc:00:00:13 }"});
  taluvex::nft::reset_client_mark_chain();
  taluvex::nft::add_client_mark("10.0.13.150", 0x305);
  taluvex::nft::add_client_mark("10.0.13.151", 0x306);
  grant(13, "esp-13", "active", "aa:bb:cc:00:00:13", "10.0.13.150");
}

TEST_F(DashProgram, PagesRenderWithTheirTitles) {
  sign_in_and_start();
  for (const auto& [path, title] : std::vector<std::pair<std::string, std::string>>{
           {"/dashboard", "Dashboard \u2014 Taluvex Admin"},
           {"/traffic", "Traffic \u2014 Taluvex Admin"},
           {"/esp-vouchers", "Sub-vendo vouchers \u2014 Taluvex Admin"}}) {
    const Answer page = get_signed(path);
    ASSERT_EQ(page.status, 200) << path << page.head << admin_->output();
    EXPECT_NE(page.body.find("<title>" + title + "</title>"), std::string::npos) << page.body;
  }
  put_config("wizard_completed", "0");
  EXPECT_EQ(get_signed("/dashboard").location(), "/wizard");
}

TEST_F(DashProgram, PollsAnswerTheirRecords) {
  sign_in_and_start();
  const struct Case {
    const char* target;
    std::vector<std::string> keys;
  } cases[] = {
      {"/api/network-status", {}},
      {"/api/wan-throughput",
       {"down_kbps", "up_kbps", "down_cap_kbps", "up_cap_kbps", "down_pct", "up_pct"}},
      {"/api/traffic", {"clients"}},
      {"/api/network/devices", {"devices"}},
      {"/api/network/sub-vendos", {"remote_vendos"}},
      {"/api/history", {}},
      {"/api/stats?range=1y", {}},
  };
  for (const Case& c : cases) {
    const Answer answer = get_signed(c.target);
    ASSERT_EQ(answer.status, 200) << c.target << answer.head;
    EXPECT_NE(answer.header("Content-Type").find("application/json"), std::string::npos);
    const nlohmann::ordered_json body = nlohmann::ordered_json::parse(answer.body);
    if (c.keys.empty()) continue;
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.target;
  }
  EXPECT_EQ(get_signed("/api/network/sub-vendos").json(),
            nlohmann::json::parse(R"({"remote_vendos": []})"));
  EXPECT_EQ(get_signed("/api/stats?range=1y").json()["range"], "1y");
  EXPECT_EQ(get_signed("/api/stats?range=1y").json()["by_day"], true);
  EXPECT_EQ(get_signed("/api/history").json()["range"], "1h");
  EXPECT_TRUE(get_signed("/api/network-status").json().contains("connected_clients"));
}

std::string text_between(const std::string& body, const std::string& before,
                         const std::string& after) {
  const std::size_t start = body.find(before);
  if (start == std::string::npos) return "";
  const std::size_t from = start + before.size();
  return body.substr(from, body.find(after, from) - from);
}

// A voucher sold a second before midnight for 11 and extended for 13 at midnight, and one sold
// today for 5: today holds the 13 and the 5, yesterday the 11, as the outbox does; the lifetime
// is every voucher's paid_pesos.
TEST_F(DashProgram, MoneyCountsOnTheDayItWasPaid) {
  const std::int64_t now = time(nullptr);
  const std::int64_t midnight = (now + 8 * 3600) / 86400 * 86400 - 8 * 3600;  // Manila, UTC+8
  exec_sql("INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
           "expires_at, status, source, paid_pesos, paid_coins) VALUES "
           "('LASTNITE', 'aa:bb:cc:00:00:01', 150, 150, " + std::to_string(midnight - 1) +
           ", 4000000000, 'active', 'vend', 24, 24), "
           "('TODAY001', 'aa:bb:cc:00:00:02', 50, 50, " + std::to_string(midnight) +
           ", 4000000000, 'pending', 'vend', 5, 5)");
  exec_sql("INSERT INTO sale_records(tlx_id, event_id, ts_unix, code, c, m, k) VALUES "
           "('T', 1, " + std::to_string(midnight - 1) + ", 'LASTNITE', 11, 60, 'vend'), "
           "('T', 2, " + std::to_string(midnight) + ", 'LASTNITE', 13, 90, 'extend'), "
           "('T', 3, " + std::to_string(midnight) + ", 'TODAY001', 5, 50, 'vend')");
  sign_in_and_start({{"TZ", "Asia/Manila"}});

  const Answer dashboard = get_signed("/dashboard");
  EXPECT_EQ(text_between(dashboard.body, "id=\"sales-today-count\">", "<"), "1");
  EXPECT_EQ(text_between(dashboard.body, "id=\"sales-today-pesos\">", "<"), "18");
  EXPECT_EQ(text_between(dashboard.body, "id=\"sales-lifetime-count\">", "<"), "2");
  EXPECT_EQ(text_between(dashboard.body, "id=\"sales-lifetime-pesos\">", "<"), "29");
  const Answer sales = get_signed("/sales?range=today");
  EXPECT_EQ(text_between(sales.body, "id=\"sales-count\">", "<"), "1");
  EXPECT_EQ(text_between(sales.body, "id=\"sales-pesos\">", "<"), "18");
  EXPECT_EQ(text_between(sales.body, "id=\"sales-minutes\">", "<"), "140");

  for (const auto& [range, bucket] :
       std::vector<std::pair<std::string, std::int64_t>>{{"24h", 3600}, {"7d", 86400}}) {
    nlohmann::json outbox = nlohmann::json::array();
    SQLite::Database conn = taluvex::db::open_db(true);
    SQLite::Statement q(conn, "SELECT ((ts_unix + 28800) / ?) * ? - 28800 AS b, SUM(c) "
                              "FROM sale_records GROUP BY b ORDER BY b");
    q.bind(1, bucket);
    q.bind(2, bucket);
    while (q.executeStep()) {
      outbox.push_back({{"ts", q.getColumn(0).getInt64()}, {"pesos", q.getColumn(1).getInt64()}});
    }
    const nlohmann::json stats = get_signed("/api/stats?range=" + range).json();
    nlohmann::json revenue = nlohmann::json::array();
    for (const auto& b : stats["revenue"]) revenue.push_back({{"ts", b["ts"]}, {"pesos", b["pesos"]}});
    EXPECT_EQ(revenue, outbox) << range;
    EXPECT_EQ(stats["total_pesos"], 29) << range;
  }
}

// The newest vouchers say what each was paid with the coins' count in words: an operator's
// voucher took none.
TEST_F(DashProgram, TheNewestVouchersSayWhatEachWasPaid) {
  exec_sql("INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
           "expires_at, status, source, paid_pesos, paid_coins) VALUES "
           "('OPER0001', '', 60, 60, 1, 4000000000, 'pending', 'custom', 10, 0), "
           "('COIN0001', '', 60, 60, 2, 4000000000, 'pending', 'vend', 1, 1), "
           "('COIN0002', '', 60, 60, 3, 4000000000, 'pending', 'vend', 20, 4)");
  sign_in_and_start();
  const std::string body = get_signed("/dashboard").body;
  for (const char* paid : {"<td>\u20b110 (no coins)</td>", "<td>\u20b11 (1 coin)</td>",
                           "<td>\u20b120 (4 coins)</td>"}) {
    EXPECT_NE(body.find(paid), std::string::npos) << paid << "\n" << body;
  }
  EXPECT_EQ(body.find("(0 coins)"), std::string::npos);
  EXPECT_EQ(body.find("(1 coins)"), std::string::npos);
}

// nft cannot list the authorized set: the count is unknown (null), not 0 beside a session.
TEST_F(DashProgram, AnUnreadableAuthorizedSetIsAnUnknownCount) {
  exec_sql("INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
           "expires_at, status, source, paid_pesos, paid_coins) VALUES ('PAID0001', "
           "'aa:bb:cc:00:00:01', 60, 60, 1, 4000000000, 'active', 'vend', 5, 5)");
  nf::NftStandIn nft(fake_, "echo 'Error: Could not process rule: No such file or directory' >&2\nexit 1");
  sign_in_and_start();
  const nlohmann::json status = get_signed("/api/network-status").json();
  ASSERT_TRUE(status.contains("connected_clients")) << status.dump();
  EXPECT_TRUE(status["connected_clients"].is_null()) << status.dump();
}

// The dashboard is told when the box's firewall table is missing (a ruleset that did not
// load at boot), and no longer once it is there (the page's warning: dash_browser_test).
TEST_F(DashProgram, SaysWhenTheFirewallTableIsMissing) {
  nf::host_ok({"nft", "flush", "ruleset"});
  sign_in_and_start();
  EXPECT_EQ(get_signed("/api/network-status").json()["firewall_loaded"], false);
  nf::load_ruleset(nf::kSets);
  EXPECT_TRUE(eventually([&] {
    return get_signed("/api/network-status").json()["firewall_loaded"] == true;
  }));
}

// Twenty pages polling at once share the authorized set's count and the clock: a reading is
// kept for a second and callers wait for the one in flight (dash_health_test shows exactly
// how). How many readings twenty polls span depends on how fast a loaded machine serves
// them, so this only asserts that they shared.
TEST_F(DashProgram, ConcurrentStatusPollsShareTheirCommands) {
  nf::load_ruleset(nf::kSets);
  nf::NftStandIn nft(fake_, "exec $REAL_NFT \"$@\"");
  sign_in_and_start();
  const std::size_t nft_before = fake_.calls("nft").size();
  const std::size_t clock_before = fake_.calls("timedatectl").size();
  std::vector<int> statuses(20, 0);
  std::vector<std::thread> pollers;
  pollers.reserve(statuses.size());
  for (int i = 0; i < 20; ++i) {
    // Half from each client: one address's connections are capped below twenty.
    pollers.emplace_back([&, i] {
      statuses[i] =
          ask(get("/api/network-status", with_cookie(cookie_)), i % 2 ? OTHER_CLIENT : CLIENT)
              .status;
    });
  }
  for (std::thread& t : pollers) t.join();
  EXPECT_EQ(statuses, std::vector<int>(20, 200));
  EXPECT_GE(fake_.calls("nft").size() - nft_before, 1U);
  EXPECT_LT(fake_.calls("nft").size() - nft_before, 20U);
  EXPECT_LT(fake_.calls("timedatectl").size() - clock_before, 20U);
}

// Without a session no poll reads the host: the frame refuses it before the handler runs.
TEST_F(DashProgram, PollsWithoutASessionRunNoCommand) {
  nf::load_ruleset(nf::kSets);
  nf::NftStandIn nft(fake_, "exec $REAL_NFT \"$@\"");
  start();
  const std::size_t nft_before = fake_.calls("nft").size();
  const std::size_t clock_before = fake_.calls("timedatectl").size();
  for (const char* target :
       {"/api/network-status", "/api/wan-throughput", "/api/traffic", "/api/network/devices",
        "/api/network/sub-vendos", "/api/history", "/api/stats"}) {
    const Answer refused = ask(get(target));
    EXPECT_EQ(refused.status, 403) << target;
  }
  EXPECT_EQ(ask(post("/network/grant/disconnect", "vlan=13&name=x", SAME_SITE)).location(),
            "/login");
  EXPECT_EQ(fake_.calls("nft").size(), nft_before);
  EXPECT_EQ(fake_.calls("timedatectl").size(), clock_before);
}

TEST_F(DashProgram, DisconnectRevokesAndDropsTheDeviceFromTheSet) {
  active_grant_on_13();
  sign_in_and_start();
  const Answer done = post_signed("/network/grant/disconnect", "vlan=13&name=esp-13");
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.location(), "/esp-vouchers?flash=grant_disconnected");
  EXPECT_EQ(grant_status("esp-13"), "revoked");
  expect_torn_down();
  const std::vector<std::string> audit = audit_rows();
  ASSERT_EQ(audit.size(), 2U);  // the sign-in, then the disconnect
  EXPECT_EQ(audit[1],
            R"(network.grant.disconnect|{"vlan": "13", "mac": "aa:bb:cc:00:00:13"}|10.0.10.50)");
  const Answer page = get_signed(done.location());
  EXPECT_NE(page.body.find("Customer disconnected and their ESP voucher revoked"),
            std::string::npos);
}

// Deleting an active grant whose device holds nothing else takes the device off as a
// disconnect does: out of the authorized set, its address's mark gone.
TEST_F(DashProgram, DeletingAnActiveGrantTearsItDown) {
  active_grant_on_13();
  sign_in_and_start();
  EXPECT_EQ(post_signed("/network/grant/delete", "vlan=13&name=esp-13").location(),
            "/esp-vouchers?flash=grant_deleted");
  EXPECT_EQ(grant_status("esp-13"), "");
  expect_torn_down();
}

// The device also holds a paid voucher: disconnecting or deleting its grant leaves it in the
// authorized set and its address's mark in place.
TEST_F(DashProgram, ATeardownSparesTheDevicesOtherSession) {
  nf::load_ruleset(nf::kSets);
  nf::host_ok(
      {"nft", "add", "element", "inet", "taluvex", "authorized_macs", "{ aa:bb:cc:00:00:13 }"});
  taluvex::nft::reset_client_mark_chain();
  taluvex::nft::add_client_mark("10.0.13.150", 0x305);
  exec_sql(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
      "expires_at, status, source, paid_pesos, paid_coins, client_ip) VALUES ('PAID', "
      "'AA:BB:CC:00:00:13', 60, 0, 1, 0, 'active', 'vend', 5, 1, '10.0.13.150')");
  grant(13, "esp-a", "active", "aa:bb:cc:00:00:13", "10.0.13.150");
  grant(13, "esp-b", "active", "aa:bb:cc:00:00:13", "10.0.13.150");
  sign_in_and_start();
  EXPECT_EQ(post_signed("/network/grant/disconnect", "vlan=13&name=esp-a").location(),
            "/esp-vouchers?flash=grant_disconnected");
  EXPECT_EQ(post_signed("/network/grant/delete", "vlan=13&name=esp-b").location(),
            "/esp-vouchers?flash=grant_deleted");
  EXPECT_EQ(grant_status("esp-a"), "revoked");
  EXPECT_EQ(grant_status("esp-b"), "");
  EXPECT_TRUE(authorized("aa:bb:cc:00:00:13"));
  EXPECT_EQ(nf::client_elements(taluvex::nft::CLIENT_MARK_MAP).size(), 1U);
}

TEST_F(DashProgram, GrantPostsRefuseWhatTheyCannotFind) {
  grant(13, "idle-13", "idle");
  grant(14, "paused-14", "paused", "aa:bb:cc:00:00:14", "10.0.14.150");
  grant(14, "active-14", "active");
  sign_in_and_start();
  const std::size_t before = audit_rows().size();
  for (const char* form : {"name=idle-13", "vlan=x&name=idle-13", "vlan=13"}) {
    EXPECT_EQ(post_signed("/network/grant/disconnect", form).status, 422) << form;
    EXPECT_EQ(post_signed("/network/grant/delete", form).status, 422) << form;
  }
  EXPECT_EQ(post_signed("/network/grant/disconnect", "vlan=14&name=idle-13").location(),
            "/esp-vouchers?error=grant_not_found");
  EXPECT_EQ(post_signed("/network/grant/delete", "vlan=99&name=nobody").location(),
            "/esp-vouchers?error=grant_not_found");
  EXPECT_EQ(audit_rows().size(), before);
  EXPECT_EQ(grant_status("idle-13"), "idle");

  EXPECT_EQ(post_signed("/network/grant/delete", "vlan=14&name=paused-14").location(),
            "/esp-vouchers?flash=grant_deleted");
  EXPECT_EQ(grant_status("paused-14"), "");
  EXPECT_EQ(post_signed("/network/grants/clear-inactive", "").location(),
            "/esp-vouchers?flash=grants_cleared");
  EXPECT_EQ(grant_status("idle-13"), "");
  EXPECT_EQ(grant_status("active-14"), "active");
  const std::vector<std::string> audit = audit_rows();
  EXPECT_EQ(audit.back(), R"(network.grants.clear-inactive|{"count": "1"}|10.0.10.50)");
}

// A grant says which device used it, and that none has yet.
TEST_F(DashProgram, TheGrantsPageNamesEachGrantsDevice) {
  grant(13, "unused-13", "idle");
  grant(14, "used-14", "active", "aa:bb:cc:00:00:14", "10.0.14.150");
  sign_in_and_start();
  const Answer page = get_signed("/esp-vouchers");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<td class=\"device\">not used yet</td>"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<td class=\"device\">aa:bb:cc:00:00:14 (10.0.14.150)</td>"),
            std::string::npos);
}

TEST_F(DashProgram, TheGrantsPageFiltersSearchesAndPages) {
  for (int i = 0; i < 120; ++i) {
    grant(13, "g" + std::to_string(1000 + i), i % 2 ? "paused" : "expired", "", "", 1000 + i);
  }
  grant(14, "<img src=x onerror=alert(1)>", "idle", "", "", 5000);
  sign_in_and_start();
  const Answer last = get_signed("/esp-vouchers?status=PAUSED&offset=500");
  EXPECT_EQ(last.status, 200);
  // 60 paused grants: the last page starts at 50 and holds the 10 oldest.
  EXPECT_NE(last.body.find("g1019"), std::string::npos);
  EXPECT_EQ(last.body.find("g1119"), std::string::npos);
  const Answer all = get_signed("/esp-vouchers?offset=500");
  EXPECT_NE(all.body.find("g1000"), std::string::npos);  // offset 100 of 121: the oldest 21
  EXPECT_EQ(all.body.find("g1099"), std::string::npos);
  EXPECT_EQ(all.body.find("<img src=x"), std::string::npos);
  const Answer first = get_signed("/esp-vouchers");
  EXPECT_NE(first.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(first.body.find("<img src=x"), std::string::npos);
  const Answer searched = get_signed("/esp-vouchers?q=" + std::string(40, 'g'));
  EXPECT_NE(searched.body.find("value=\"" + std::string(32, 'g') + "\""), std::string::npos);
}

}  // namespace
