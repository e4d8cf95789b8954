// The contexts of the status and Session Paused pages on the real state database, the
// client's MAC given: where a customer extends, the rates and the operator's look; the paused
// page's query read as it should be, and the device's own paused session without one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/version.hpp"
#include "common/config/branding.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/web/app.hpp"
#include "portal/pages.hpp"
#include "built.hpp"
#include "portal_fixture.hpp"
#include "support.hpp"

namespace taluvex::portal {
namespace {

using pages::Json;

// The clock is pinned to this second, 15 January 2027, 08:00 UTC. The dates expected in the logout
// test are worked out from it.
constexpr std::int64_t T = 1'800'000'000;
const std::string MAC = "aa:bb:cc:dd:ee:50";

// Starts each test from an empty config, so the look is the built-in one until a test sets
// something. The rates cover three kinds: inactive but locked (1), inactive and not locked (5) and
// active (10). The branding directory is on disk, not in the database, so it is cleared before and
// after: a banner left there would show up in the next context.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::setup());
    taluvex::testing::fresh_db();
    taluvex::testing::exec_sql(
        "DELETE FROM config; DELETE FROM rates; INSERT INTO rates (coins, minutes, "
        "validity_minutes, name, active, locked, created_at, updated_at) VALUES "
        "(1, 5, 18, 'P1', 0, 1, 0, 0), (5, 30, 60, 'P5', 0, 0, 0, 0), "
        "(10, 90, 360, 'P10', 1, 0, 0, 0)");
    std::filesystem::remove_all(branding::BRANDING_DIR);
    clock::pin(static_cast<double>(T));
  }
  void TearDown() override {
    clock::unpin();
    std::filesystem::remove_all(branding::BRANDING_DIR);
  }
};

// The 5-coin rate is missing because it is neither active nor locked. The text beside the number
// is singular for 1 coin and plural for 10.
const Json LAN_RATES = Json::parse(
    R"([{"coins":1,"coins_text":"1 coin","minutes":5,"validity_minutes":18,"name":"P1"},)"
    R"({"coins":10,"coins_text":"10 coins","minutes":90,"validity_minutes":360,"name":"P10"}])");

// Tells apart who gets the box's rates and who is sent to a sub-vendo. A client of a segment with
// a row gets an empty rate list, and sub_esp_ready turns true once a board address is recorded.
// The second half changes settings and looks for them in the next context.
TEST_F(Pages, StatusContext) {
  struct Case {
    const char* name;
    std::function<void()> given;
    std::string ip;
    Json rates;
    bool sub, ready;
    // Null unless a case says otherwise, so only the banner case has to name it.
    Json banner = nullptr;
  };
  const Case cases[] = {
      {"primary LAN: the rates, an inactive locked one too", [] {}, "10.0.10.50", LAN_RATES,
       false, false},
      {"segment without a row: a LAN client here", [] {}, "10.0.13.50", LAN_RATES, false, false},
      {"segment, no board address yet", [] { remote_vendos::insert_row(12); }, "10.0.12.50",
       Json::array(), true, false},
      {"segment with its board",
       [] {
         remote_vendos::insert_row(12);
         taluvex::testing::record_board(12, "10.0.12.2");
       },
       "10.0.12.50", Json::array(), true, true},
      {"no peer", [] {}, "unknown", LAN_RATES, false, false},
      {"banner",
       [] {
         std::filesystem::create_directories(branding::BRANDING_DIR);
         taluvex::testing::write_file(std::string(branding::BRANDING_DIR) + "/banner.png", "x");
       },
       "10.0.10.50", LAN_RATES, false, false, "/branding/banner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases insert a row for segment 12 and another needs a segment without one, so the table,
    // the banner and the role are reset before given() sets up its case.
    taluvex::testing::exec_sql("DELETE FROM remote_vendos");
    std::filesystem::remove_all(branding::BRANDING_DIR);
    taluvex::testing::put_config("device_role", "vendo");
    c.given();
    Client client(c.ip, MAC);
    const Json context = pages::status_context(client);
    const Json expected{{"rates", c.rates},
                        {"is_sub_vendo", c.sub},
                        {"sub_esp_ready", c.ready},
                        {"show_own_coin", true},
                        {"title", "Taluvex WiFi"},
                        {"banner_url", c.banner},
                        {"theme_color", "#38bdf8"},
                        {"bg_color", "#0a0f1c"},
                        {"card_color", "#111827"},
                        {"text_color", "#e2e8f0"},
                        {"card_border_color", "#1e2d4a"},
                        {"coin_countdown_secs", 30}};
    // The whole context is compared, so a key that is missing, added or changed fails the case,
    // not just one of those that vary.
    EXPECT_EQ(context.dump(), expected.dump());
  }
  taluvex::testing::put_config("portal_business_name", "Corner WiFi");
  taluvex::testing::put_config("portal_theme_color", "#ff0000");
  taluvex::testing::put_config("portal_coin_countdown_secs", "45");
  Client client("10.0.10.50", MAC);
  const Json context = pages::status_context(client);
  EXPECT_EQ(context["title"], "Corner WiFi");
  EXPECT_EQ(context["theme_color"], "#ff0000");
  // The setting is stored as the text 45 but must reach the page as a number.
  EXPECT_EQ(context["coin_countdown_secs"], 45);
  // A box without a coin slot offers its own slot to nobody.
  taluvex::testing::put_config("device_role", "server");
  // The Client is the one used above, so the role is read for each context and not kept with the
  // client.
  EXPECT_EQ(pages::status_context(client)["show_own_coin"], false);
}

// The box's zone for one test, the process's own back after it.
class BoxZone {
 public:
  // tzset makes the C library take up the new TZ: changing the variable alone need not affect a
  // later conversion to local time.
  explicit BoxZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~BoxZone() {
    unsetenv("TZ");
    tzset();
  }
  // A copy would run the destructor too and drop the zone while the first object still needs it.
  BoxZone(const BoxZone&) = delete;
  BoxZone& operator=(const BoxZone&) = delete;
};

// Adds a voucher of 60 minutes that the customer paused, so the minutes left are 60 less those
// used. Unless told otherwise it expires an hour after the pinned time.
void paused(const std::string& code, std::int64_t used, std::int64_t last_seen_at,
            std::int64_t expires_at = T + 3600) {
  db::exec(
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
      "created_at, last_seen_at, expires_at, status, source, paid_pesos, paid_coins, "
      "manual_pause) VALUES (?, ?, 60, ?, 120, 1, ?, ?, 'paused', 'vend', 5, 5, 1)",
      code, MAC, used, last_seen_at, expires_at);
}

// Three paused vouchers compete when the query names no code. LAPSED22 was seen last, but it
// expired a second ago and must be passed over, which leaves NEWER222, seen 30 s ago, ahead of
// OLDER222.
TEST_F(Pages, LogoutContext) {
  paused("OLDER222", 10, T - 300);
  paused("NEWER222", 20, T - 30);
  paused("LAPSED22", 0, T, T - 1);
  struct Case {
    const char* name;
    // The fields are raw query text in the order code, used, left, total and end of validity; an
    // empty brace stands for a parameter that was not sent.
    pages::LogoutQuery query;
    std::string ip;
    // Json rather than strings and numbers, because a value that is absent or unreadable must come
    // out as null and not as 0 or an empty text.
    Json code, used, left, total, valid_until;
  };
  // The validity's end in the box's zone: a custom voucher's runs on while it is paused.
  const std::string until = std::to_string(T + 7200);
  // A code in the query is believed along with its numbers. Without one, the device's row replaces
  // them all: the query says 1, 2 and 3 minutes and 6 PM, but the page gets 20, 40 and 60 and 5 PM
  // from NEWER222. If no device can be told either, the query's numbers stand and the code is
  // null. Each number is read by itself, so a bad one becomes null without spoiling the others.
  const Case cases[] = {
      {"the query's code, trimmed and upper-cased; no look-up",
       {" ab12cd34 \t", "20", "40", "60", until}, "10.0.10.50", "AB12CD34", 20, 40, 60,
       "15 Jan 2027, 6:00 PM"},
      {"cut to 16", {"abcdefghijklmnopqrst", {}, {}, {}, {}}, "10.0.10.50", "ABCDEFGHIJKLMNOP",
       nullptr, nullptr, nullptr, nullptr},
      {"numbers that are not", {"X", "", "abc", " -5 ", "soon"}, "10.0.10.50", "X", nullptr,
       nullptr, -5, nullptr},
      {"no code: the newest paused voucher, with its validity", {{}, "1", "2", "3", until},
       "10.0.10.50", "NEWER222", 20, 40, 60, "15 Jan 2027, 5:00 PM"},
      {"blank code: the same", {"   ", {}, {}, {}, {}}, "10.0.10.50", "NEWER222", 20, 40, 60,
       "15 Jan 2027, 5:00 PM"},
      {"no peer: the query's numbers", {{}, "1", "2", "3", {}}, "unknown", nullptr, 1, 2, 3,
       nullptr},
      // An end the box's time_t cannot hold is none: a 32-bit one would wrap it.
      {"an end before 1970", {"X", {}, {}, {}, "-1"}, "10.0.10.50", "X", nullptr, nullptr,
       nullptr, nullptr},
      {"an end beyond any time_t", {"X", {}, {}, {}, "9223372036854775807"}, "10.0.10.50", "X",
       nullptr, nullptr, nullptr, nullptr},
  };
  // Must exist before the contexts are made, and it lasts to the end of the test. Manila is eight
  // hours ahead of UTC, so T + 7200, which is 10:00 UTC, reads 6:00 PM.
  const BoxZone zone("Asia/Manila");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.ip, MAC);
    const Json context = pages::logout_context(client, c.query);
    const Json expected{{"title", "Taluvex WiFi"},
                        {"voucher_code", c.code},
                        {"minutes_used", c.used},
                        {"minutes_remaining", c.left},
                        {"minutes_total", c.total},
                        {"valid_until", c.valid_until},
                        {"theme_color", "#38bdf8"},
                        {"bg_color", "#0a0f1c"},
                        {"card_color", "#111827"},
                        {"text_color", "#e2e8f0"},
                        {"card_border_color", "#1e2d4a"},
                        {"sbc_version", version::SBC_VERSION}};
    EXPECT_EQ(context.dump(), expected.dump());
  }

  // A grant right after its Pause, still active: its whole minutes.
  taluvex::testing::exec_sql("DELETE FROM vouchers");
  // The vouchers are gone, so the look-up has only this grant to find. Of its 3600 s, 900 are
  // used: 15 minutes used, 45 left, 60 in total. The ten minutes since its last update are not
  // added. It has no expires_at, hence the null validity at the end.
  db::exec(
      "INSERT INTO guest_grants (vlan, ros_id, name, mac, limit_uptime_s, used_s, status, "
      "created_at, updated_at) VALUES (12, '*1', 'G-1', ?, 3600, 900, 'active', ?, ?)",
      MAC, T - 600, T - 600);
  Client client("10.0.10.50", MAC);
  const Json grant = pages::logout_context(client, {});
  EXPECT_EQ(grant["voucher_code"], "G-1");
  EXPECT_EQ(grant["minutes_used"], 15);
  EXPECT_EQ(grant["minutes_remaining"], 45);
  EXPECT_EQ(grant["minutes_total"], 60);
  EXPECT_EQ(grant["valid_until"], nullptr);
}

// The login page of a device with nothing to resume, through its route: its reads go through
// the worker's kept read-only connection, so once warm it opens no connection at all, and it
// never opens a read-write one. What it keeps (the settings, the rates, the parsed page) gives
// way to a change made through another connection at the next page.
TEST_F(Pages, TheLoginPageOfAnUnknownDeviceOpensNoConnectionOnceWarm) {
  // Gives the address a MAC, so the page can look for that device's sessions. The database holds
  // none, which is what makes the device unknown here.
  testing::NeighbourTable table;
  table.neighbours("eth1", R"([{"dst": "10.0.10.50", "lladdr": ")" + MAC + R"("}])");
  web::App app(web::Settings{.logger_name = "taluvex-portal",
                             .access_logger_name = "taluvex-portal.access"});
  pages::add_login_route(app,
                         pages::renderer(taluvex::testing::in_source("services/portal/templates")));
  // Hands the request straight to the app, without a socket. The peer address has to be filled in
  // by hand, since the page tells the device by it.
  const auto login = [&app] {
    web::Request request;
    request.method = "GET";
    request.path = "/login";
    request.peer_address = "10.0.10.50";
    return app.handle(request);
  };
  // Taken before the first page, so the comparison further down covers the warm-up as well: even
  // the first page may not open a read-write connection.
  const std::uint64_t read_write = db::read_write_connections_opened();
  const web::Response first = login();
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("<title>Taluvex WiFi</title>"), std::string::npos);
  // Taken after the first page, which may open the connection that is then kept. The three pages
  // that follow must leave the count as it is.
  const std::uint64_t opened = db::connections_opened();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login().status, 200);
  EXPECT_EQ(db::connections_opened(), opened);
  EXPECT_EQ(db::read_write_connections_opened(), read_write);

  taluvex::testing::put_config("portal_business_name", "Kiosk 7");
  taluvex::testing::exec_sql("UPDATE rates SET name = 'P10 promo' WHERE coins = 10");
  // The two writes above open connections of their own, so the count is taken again after them.
  // What is compared at the end is then the changed page alone.
  const std::uint64_t written = db::read_write_connections_opened();
  const web::Response changed = login();
  // The very next page must show both changes: a kept title or rate list that outlived the write
  // would fail here.
  EXPECT_NE(changed.body.find("<title>Kiosk 7</title>"), std::string::npos);
  EXPECT_NE(changed.body.find("P10 promo"), std::string::npos);
  EXPECT_EQ(db::read_write_connections_opened(), written);
}

}  // namespace
}  // namespace taluvex::portal
