// The network page group through the real admin over HTTP from a LAN client: the page and
// its error placement, the password that only a post of its own reveals, a pool change and
// its refusals, and the gate that a slow segment change does not hold.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/audit.hpp"
#include "admin/frame/password.hpp"
#include "common/base/clock.hpp"
#include "common/base/fmt.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/remote_vendos.hpp"
#include "fake_nm.hpp"
#include "lan_box.hpp"
#include "links.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using taluvex::testing::config_rows;
using taluvex::testing::put_config;

constexpr const char* PASSWORD_FORM = "password=owner+pass+1";

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The location of a post's answer, waited for up to 40 s (a segment change waits on the
// portal's restart, and on the network lock while another change holds it).
std::string slow_post(const std::string& target, const std::string& form,
                      const std::string& cookie) {
  std::string location;
  taluvex::testing::in_namespace("lan", [&] {
    web::testing::RawConnection connection(PORT, CLIENT, BOX);
    if (!connection.send(post(target, form, with_cookie(cookie)))) return;
    const auto reply = connection.read_reply(false, std::chrono::seconds(40));
    if (!reply) return;
    Answer answer;
    answer.head = reply->head;
    location = answer.location();
  });
  return location;
}

class NetworkProgram : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    address_reservations::init();
    remote_vendos::init();
    audit::init_audit_log();
    taluvex::testing::add_link("eth0");
    nm_.reset();
    taluvex::testing::deploy_lan_files(nm_);
    taluvex::testing::segment_up_makes_its_vlan(nm_);
    set_up_box(password::hash_password("owner pass 1"));
  }

  std::string signed_in() {
    start();
    std::string cookie = sign_in(PASSWORD_FORM);
    nm_.forget_calls();
    return cookie;
  }

  std::vector<std::vector<std::string>> systemctl_calls() const { return fake_.calls("systemctl"); }

  taluvex::testing::FakeNetworkManager nm_{fake_};
};

TEST_F(NetworkProgram, ThePageShowsItsBlocksAndNeverThePassword) {
  put_config("rosapi_pass", "s3cret-pass");
  const std::string cookie = signed_in();

  const Answer page = ask(get("/network", with_cookie(cookie)));
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_TRUE(has(page.body, "id=\"lan-subnet\">10.0.10.0/24<"));
  EXPECT_FALSE(has(page.body, "s3cret-pass"));
  {
    // Addresses the kernel will not list are no claim that the box lacks its own.
    const taluvex::testing::ScopedMount ip = taluvex::testing::stand_in("/usr/bin/ip");
    fake_.answer("ip", "", 1, "RTNETLINK answers: Operation not permitted");
    const Answer unlisted = ask(get("/network", with_cookie(cookie)));
    EXPECT_TRUE(has(unlisted.body, "id=\"lan-subnet\">10.0.10.0/24<")) << unlisted.body;
  }

  // An error beside its form; an unknown key shows nothing, anywhere.
  const Answer placed = ask(get("/network?error=res_invalid_mac", with_cookie(cookie)));
  EXPECT_TRUE(has(placed.body, "id=\"error-reservation\""));
  EXPECT_FALSE(has(placed.body, "id=\"network-error\""));
  const Answer unknown = ask(get("/network?error=%3Cscript%3E", with_cookie(cookie)));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_FALSE(has(unknown.body, "<script>"));
  EXPECT_FALSE(has(unknown.body, "role=\"alert\""));
  const Answer flashed = ask(get("/network?flash=lan_subnet_confirmed", with_cookie(cookie)));
  EXPECT_TRUE(has(flashed.body, "id=\"network-flash\""));

  // Without a session: the login page, and the password stays where it is.
  EXPECT_EQ(ask(get("/network?flash=x")).location(), "/login");
  const Answer refused = ask(post("/api/network/rosapi-password"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(has(refused.body, "s3cret-pass"));

  const Answer revealed = ask(post("/api/network/rosapi-password", "", with_cookie(cookie)));
  ASSERT_EQ(revealed.status, 200) << revealed.head;
  EXPECT_EQ(revealed.json(), (nlohmann::json{{"ok", true}, {"password", "s3cret-pass"}}));
  EXPECT_EQ(revealed.header("Cache-Control"), "no-store");
  EXPECT_EQ(audit_rows().back().substr(0, audit_rows().back().find('|')),
            "network.api-credentials.reveal");
}

TEST_F(NetworkProgram, TheShippedRouterPasswordIsCalledOutUntilChanged) {
  const std::string cookie = signed_in();
  for (const char* page : {"/network", "/dashboard"}) {
    EXPECT_TRUE(has(ask(get(page, with_cookie(cookie))).body, "id=\"rosapi-pass-shipped\""))
        << page;
  }
  const Answer saved =
      ask(post("/network/api-credentials", "api_user=taluvex&api_pass=board-pass-2", with_cookie(cookie)));
  EXPECT_EQ(saved.status, 303) << saved.head;
  for (const char* page : {"/network", "/dashboard"}) {
    EXPECT_FALSE(has(ask(get(page, with_cookie(cookie))).body, "id=\"rosapi-pass-shipped\""))
        << page;
  }
}

// The operator reads each segment's board and the devices refused as its board, and acts on
// them with forms of the page's own, which name the device the page showed (address and MAC):
// a refused device on the pool is not offered while the board is kept outside it; one outside
// it is taken at once, and the one the page showed is taken, not another that tried at its
// address since; the board is forgotten, after which no device that logs in is taken until
// the operator takes one. A post of another site, or for a device the record no longer shows,
// changes nothing.
TEST_F(NetworkProgram, TheOperatorTakesARefusedDeviceAsTheBoardOrForgetsIt) {
  const auto board_row = [] {
    return std::make_pair(remote_vendos::get(12)->esp_ip, remote_vendos::get(12)->esp_mac);
  };
  const auto board_is = [](const char* ip, const char* mac) {
    return std::make_pair(std::optional<std::string>(ip), std::optional<std::string>(mac));
  };
  remote_vendos::insert_row(12);
  taluvex::testing::record_board(12, "10.0.12.253", "02:00:00:00:0b:01");
  taluvex::testing::record_board(12, "10.0.12.120", "02:00:00:00:0b:02");
  const std::string cookie = signed_in();
  Answer page = ask(get("/network", with_cookie(cookie)));
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_TRUE(has(page.body, "Its board is at 10.0.12.253 (02:00:00:00:0b:01), last seen "))
      << page.body;
  EXPECT_TRUE(has(page.body, "action=\"/network/segment/12/board/forget\"")) << page.body;
  EXPECT_TRUE(has(page.body, "name=\"board_mac\" value=\"02:00:00:00:0b:01\"")) << page.body;
  EXPECT_TRUE(has(page.body, "id=\"board-refused-12\""));
  EXPECT_TRUE(has(page.body,
                  "These devices tried to log in to the router API over this segment "
                  "and were refused"));
  EXPECT_TRUE(has(page.body, "10.0.12.120 (02:00:00:00:0b:02), last tried "));
  EXPECT_FALSE(has(page.body, "/network/segment/12/board/take")) << "a pool address";

  // Drawn with the device at .252; another device tries at that address afterwards.
  taluvex::testing::record_board(12, "10.0.12.252", "02:00:00:00:0b:03");
  page = ask(get("/network", with_cookie(cookie)));
  EXPECT_TRUE(has(page.body, "action=\"/network/segment/12/board/take\"")) << page.body;
  EXPECT_TRUE(has(page.body, "name=\"refused_ip\" value=\"10.0.12.252\"")) << page.body;
  EXPECT_TRUE(has(page.body, "name=\"refused_mac\" value=\"02:00:00:00:0b:03\"")) << page.body;
  taluvex::testing::record_board(12, "10.0.12.252", "02:00:00:00:0b:04");

  const std::string take = "refused_ip=10.0.12.252&refused_mac=02%3A00%3A00%3A00%3A0b%3A03";
  EXPECT_EQ(ask(post("/network/segment/12/board/take", take)).location(), "/login");
  const Answer cross_site = ask(post("/network/segment/12/board/take", take,
                                     "Origin: http://evil.example\r\n" + with_cookie(cookie)));
  EXPECT_EQ(cross_site.status, 403) << cross_site.head;
  const std::string same_site = "Origin: http://10.0.10.1:8080\r\n" + with_cookie(cookie);
  EXPECT_NE(
      ask(post("/network/segment/12/board/take", "refused_ip=10.0.12.252", same_site)).location(),
      "/network?flash=seg_board_taken")
      << "a take that names no device";
  EXPECT_EQ(ask(post("/network/segment/12/board/take",
                     "refused_ip=10.0.12.252&refused_mac=02%3A00%3A00%3A00%3A0b%3A09", same_site))
                .location(),
            "/network?error=seg_board_changed");
  EXPECT_EQ(board_row(), board_is("10.0.12.253", "02:00:00:00:0b:01"));

  EXPECT_EQ(ask(post("/network/segment/12/board/take", take, same_site)).location(),
            "/network?flash=seg_board_taken");
  EXPECT_EQ(board_row(), board_is("10.0.12.252", "02:00:00:00:0b:03"));
  EXPECT_TRUE(
      has(audit_rows().back(),
          R"(network.segment.board.take|{"board": "10.0.12.252", "mac": "02:00:00:00:0b:03"}|)"))
      << audit_rows().back();
  page = ask(get("/network?flash=seg_board_taken", with_cookie(cookie)));
  EXPECT_TRUE(has(page.body, "Its board is at 10.0.12.252 (02:00:00:00:0b:03)")) << page.body;
  EXPECT_TRUE(has(page.body, "id=\"network-flash\""));
  EXPECT_FALSE(has(page.body, "name=\"refused_mac\" value=\"02:00:00:00:0b:03\"")) << page.body;
  EXPECT_TRUE(has(page.body, "10.0.12.252 (02:00:00:00:0b:04), last tried ")) << page.body;
  EXPECT_EQ(ask(post("/network/segment/12/board/take", take, same_site)).location(),
            "/network?error=seg_board_changed");

  // A forget that names another device than the board changes nothing.
  for (const char* stale :
       {"board_ip=10.0.12.253&board_mac=02%3A00%3A00%3A00%3A0b%3A03",
        "board_ip=10.0.12.252&board_mac=02%3A00%3A00%3A00%3A0b%3A04", "board_ip=10.0.12.252"}) {
    EXPECT_EQ(ask(post("/network/segment/12/board/forget", stale, same_site)).location(),
              "/network?error=seg_board_changed")
        << stale;
  }
  EXPECT_EQ(board_row(), board_is("10.0.12.252", "02:00:00:00:0b:03"));
  EXPECT_EQ(ask(post("/network/segment/12/board/forget",
                     "board_ip=10.0.12.252&board_mac=02%3A00%3A00%3A00%3A0b%3A03", same_site))
                .location(),
            "/network?flash=seg_board_forgotten");
  EXPECT_TRUE(
      has(audit_rows().back(),
          R"(network.segment.board.forget|{"board": "10.0.12.252", "mac": "02:00:00:00:0b:03"}|)"))
      << audit_rows().back();
  EXPECT_EQ(board_row(),
            std::make_pair(std::optional<std::string>(), std::optional<std::string>()));

  // Forgotten: the old board logs in again and is listed, not taken; the operator takes it.
  taluvex::testing::record_board(12, "10.0.12.252", "02:00:00:00:0b:03");
  EXPECT_EQ(board_row(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  page = ask(get("/network", with_cookie(cookie)));
  EXPECT_TRUE(has(page.body, "Its board was forgotten (")) << page.body;
  EXPECT_FALSE(has(page.body, "No board has logged in")) << page.body;
  EXPECT_TRUE(has(page.body, "name=\"refused_mac\" value=\"02:00:00:00:0b:03\"")) << page.body;
  EXPECT_EQ(ask(post("/network/segment/12/board/take", take, same_site)).location(),
            "/network?flash=seg_board_taken");
  EXPECT_EQ(board_row(), board_is("10.0.12.252", "02:00:00:00:0b:03"));
}

// After a Forget, devices that keep trying with the router-API password fill the segment's
// list of refused devices, and the board finds no place on it: the card says so, and that new
// credentials end it (a list with room, or one whose devices have stopped trying, says nothing
// of it). The operator saves a new password: every segment's list is emptied, the flash says
// so, and the board, trying with the new password, is listed at its next try.
TEST_F(NetworkProgram, ANewRouterPasswordLetsTheBoardPastAFullRefusedList) {
  using taluvex::testing::record_board;
  const std::string board_mac = "02:00:00:00:0b:01";
  remote_vendos::insert_row(12);
  remote_vendos::insert_row(13);
  record_board(12, "10.0.12.253", board_mac);
  ASSERT_EQ(remote_vendos::forget_board(12, "10.0.12.253", board_mac, taluvex::clock::now_unix()),
            remote_vendos::BoardChange::done);
  for (std::size_t i = 0; i < remote_vendos::REFUSALS_KEPT; ++i) {
    record_board(12, "10.0.12." + std::to_string(100 + i), fmt::format("02:00:00:00:0c:{:02x}", i));
  }
  record_board(13, "10.0.13.253", "02:00:00:00:0d:01");
  record_board(13, "10.0.13.100", "02:00:00:00:0d:02");
  const auto board_listed = [&] {
    for (const remote_vendos::Refusal& refused : remote_vendos::read_refusals()) {
      if (refused.vlan == 12 && refused.mac == board_mac) return true;
    }
    return false;
  };
  record_board(12, "10.0.12.253", board_mac);
  ASSERT_FALSE(board_listed()) << "the list was not full";

  const std::string cookie = signed_in();
  // All eight silent for 23 minutes: the board's next try takes a place at once.
  taluvex::testing::exec_sql("UPDATE board_refusals SET at = at - 1380 WHERE vlan = 12");
  Answer page = ask(get("/network", with_cookie(cookie)));
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_TRUE(has(page.body, "id=\"board-refused-12\"")) << page.body;
  EXPECT_FALSE(has(page.body, "board-crowded-")) << page.body;
  taluvex::testing::exec_sql("UPDATE board_refusals SET at = at + 1380 WHERE vlan = 12");

  page = ask(get("/network", with_cookie(cookie)));
  EXPECT_TRUE(has(page.body, "id=\"board-crowded-12\"")) << page.body;
  EXPECT_TRUE(has(page.body, "the board may be crowded out. New router-API credentials end it"))
      << page.body;
  EXPECT_TRUE(has(page.body, "id=\"board-refused-13\"")) << page.body;
  EXPECT_FALSE(has(page.body, "id=\"board-crowded-13\"")) << page.body;

  const Answer saved =
      ask(post("/network/api-credentials", "api_user=taluvex&api_pass=board-pass-3",
               "Origin: http://10.0.10.1:8080\r\n" + with_cookie(cookie)));
  EXPECT_EQ(saved.location(), "/network?flash=api_creds_saved_unlisted") << saved.head;
  EXPECT_EQ(remote_vendos::read_refusals(), std::vector<remote_vendos::Refusal>{});
  page = ask(get(saved.location(), with_cookie(cookie)));
  EXPECT_TRUE(has(page.body, "The devices refused as boards were taken off the segments"))
      << page.body;
  EXPECT_FALSE(has(page.body, "id=\"board-refused-12\"")) << page.body;
  EXPECT_FALSE(has(page.body, "board-crowded-")) << page.body;

  record_board(12, "10.0.12.253", board_mac);
  EXPECT_TRUE(board_listed());
}

// What the page says of a board and of the devices refused as it, as the store holds them: a
// board without a sighting is "not seen yet"; another MAC on the board's own address is
// listed with its MAC and can be taken; a refusal stored before MACs were kept names no
// device and is not offered.
TEST_F(NetworkProgram, TheBoardAndTheRefusedDevicesAsThePageTellsThem) {
  remote_vendos::insert_row(12);
  remote_vendos::insert_row(13);
  taluvex::testing::record_board(12, "10.0.12.253", "02:00:00:00:0b:01");
  taluvex::testing::record_board(12, "10.0.12.253", "02:00:00:00:0b:05");
  taluvex::testing::record_board(13, "10.0.13.253", "02:00:00:00:0c:01");
  taluvex::testing::exec_sql(
      "UPDATE remote_vendos SET esp_seen_at = NULL, esp_refused_ip = '10.0.13.99', "
      "esp_refused_at = 1779000000 WHERE vlan = 13");
  const std::string cookie = signed_in();
  const Answer page = ask(get("/network", with_cookie(cookie)));
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_TRUE(has(page.body, "10.0.12.253 (02:00:00:00:0b:05), last tried ")) << page.body;
  EXPECT_TRUE(has(page.body, "name=\"refused_mac\" value=\"02:00:00:00:0b:05\"")) << page.body;
  EXPECT_TRUE(has(page.body, "Its board is at 10.0.13.253 (02:00:00:00:0c:01), not seen yet."))
      << page.body;
  EXPECT_FALSE(has(page.body, "last seen .")) << page.body;
  EXPECT_FALSE(has(page.body, "10.0.13.99")) << page.body;
  EXPECT_FALSE(has(page.body, "/network/segment/13/board/take")) << page.body;
}

TEST_F(NetworkProgram, APoolChangeIsAppliedWholeOrNotAtAll) {
  const std::string cookie = signed_in();
  const std::string good = "pool_start=10.0.10.50&pool_end=10.0.10.60&lease_hours=24";

  // Without a session nothing changes.
  EXPECT_EQ(ask(post("/system/dhcp-pool", good)).location(), "/login");
  EXPECT_EQ(config_rows().count("lan_dhcp_pool_start"), 0u);

  // A bad lease time keeps the stored pool.
  const Answer bad =
      ask(post("/system/dhcp-pool", "pool_start=10.0.10.50&pool_end=10.0.10.60&lease_hours=0",
               with_cookie(cookie)));
  EXPECT_EQ(bad.status, 303);
  EXPECT_EQ(bad.location(), "/network?error=dhcp_lease_invalid");
  EXPECT_EQ(config_rows().count("lan_dhcp_pool_start"), 0u);
  EXPECT_TRUE(systemctl_calls().empty());

  const Answer applied = ask(post("/system/dhcp-pool", good, with_cookie(cookie)));
  EXPECT_EQ(applied.location(), "/network?flash=dhcp_pool_applied");
  EXPECT_EQ(config_rows().at("lan_dhcp_pool_start"), "10.0.10.50");
  EXPECT_EQ(config_rows().at("lan_dhcp_lease_hours"), "24");
  EXPECT_TRUE(has(taluvex::testing::read_file(dnsmasq_render::MANAGED_PATH),
                  "dhcp-range=10.0.10.50,10.0.10.60"));
  EXPECT_EQ(systemctl_calls(),
            (std::vector<std::vector<std::string>>{{"systemctl", "restart", "dnsmasq"}}));
  EXPECT_TRUE(has(audit_rows().back(), "\"size\": 11"));
}

TEST_F(NetworkProgram, ASegmentWithUncollectedTakingsIsKeptAndThePageNamesTheSum) {
  remote_vendos::insert_row(12);
  for (const char* n : {"1", "2"}) {
    taluvex::testing::exec_sql(
        std::string("INSERT INTO guest_grants(vlan, ros_id, name, mac, status, comment, "
                    "created_at, updated_at) VALUES (12, '*") +
        n + "', 'esp-12-" + n + "', 'aa:bb:cc:00:00:0" + n + "', 'active', '60m|25|esp-12|60m', 1, 1)");
  }
  const std::string cookie = signed_in();
  const std::string refused = slow_post("/network/segment/12/delete", "", cookie);
  EXPECT_TRUE(refused.starts_with("/network?error=seg_uncollected&detail=")) << refused;
  EXPECT_TRUE(remote_vendos::find(12));
  EXPECT_TRUE(systemctl_calls().empty());

  const Answer page = ask(get(refused, with_cookie(cookie)));
  EXPECT_TRUE(has(page.body, "id=\"error-segment\""));
  EXPECT_TRUE(has(page.body, "still holds uncollected takings"));
  EXPECT_TRUE(has(page.body, "\u20b150"));
}

// A segment saved whose interface does not come up is told as a failure, with NetworkManager's
// cause as text; a segment that serves is told as a success.
TEST_F(NetworkProgram, ASegmentWithoutItsInterfaceIsToldAsAFailureWithItsCause) {
  taluvex::testing::segment_up_fails(nm_, 14, "Error: <b>no trunk</b>");
  const std::string cookie = signed_in();
  const std::string down = slow_post("/network/segment/add", "vlan_id=14", cookie);
  EXPECT_TRUE(down.starts_with("/network?flash=seg_added_iface_down&detail=")) << down;
  const Answer failed = ask(get(down, with_cookie(cookie)));
  EXPECT_TRUE(has(failed.body, "<p class=\"message error\" id=\"network-flash\" role=\"alert\">"))
      << failed.body;
  EXPECT_TRUE(
      has(failed.body, "<strong class=\"error-detail\">Error: &lt;b&gt;no trunk&lt;/b&gt;"));
  EXPECT_FALSE(has(failed.body, "<b>no trunk"));

  const std::string up = slow_post("/network/segment/add", "vlan_id=15", cookie);
  EXPECT_EQ(up, "/network?flash=seg_added");
  const Answer added = ask(get(up, with_cookie(cookie)));
  EXPECT_TRUE(has(added.body, "<p class=\"message\" id=\"network-flash\" role=\"status\">"));
}

TEST_F(NetworkProgram, APortalRestartHoldsNeitherThePageNorItsOwnTurn) {
  // The portal takes 8 s to restart.
  fake_.script("systemctl", "[ \"$*\" = \"restart taluvex-portal\" ] && sleep 8\nexit 0\n");
  const std::string cookie = signed_in();

  std::atomic<bool> added{false};
  std::string first;
  std::thread adding([&] {
    first = slow_post("/network/segment/add", "vlan_id=12", cookie);
    added = true;
  });
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : systemctl_calls()) {
      if (call == std::vector<std::string>{"systemctl", "restart", "taluvex-portal"}) return true;
    }
    return false;
  }));
  // The add waits on the portal now; the page still answers.
  const Answer page = ask(get("/network", with_cookie(cookie)));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "id=\"segment-12\""));
  EXPECT_FALSE(added.load());

  // A second add waits for the network lock: its rebuild follows the first one's restart.
  const std::string second = slow_post("/network/segment/add", "vlan_id=13", cookie);
  adding.join();
  EXPECT_EQ(first, "/network?flash=seg_added");
  EXPECT_EQ(second, "/network?flash=seg_added");
  EXPECT_TRUE(remote_vendos::find(12));
  EXPECT_TRUE(remote_vendos::find(13));
  const std::vector<std::vector<std::string>> expected{{"systemctl", "restart", "dnsmasq"},
                                                       {"systemctl", "restart", "taluvex-portal"},
                                                       {"systemctl", "restart", "dnsmasq"},
                                                       {"systemctl", "restart", "taluvex-portal"}};
  EXPECT_EQ(systemctl_calls(), expected);
}

}  // namespace
}  // namespace taluvex::admin::testing
