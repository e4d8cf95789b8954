// One count across the coin path: every coin dropped into the acceptor (the coin daemon's test
// build, its chip a scripted one) is sold, or still held by an open session, through a kill -9
// of the portal mid-purchase, a stop of the coin daemon with coins on their way and a purchase
// of more coins than one voucher is priced from. The real portal, over HTTP from a customer's
// namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "program.hpp"

namespace taluvex::portal::testing {
namespace {

namespace fake_gpio = taluvex::coin::fake_gpio;
using taluvex::coin::testing::coin_rows;
using taluvex::coin::testing::every;

constexpr std::int64_t MS = 1'000'000;

class CoinCount : public PortalProgram {
 protected:
  // n coins into the acceptor, a little over a second apart as a customer drops them, the
  // page's status poll after every few; back once the coin daemon has stored them and the
  // page has polled once more, as it keeps doing (the portal sees coins only in a poll).
  void drop(int n) {
    const std::vector<std::int64_t> edges = next_edges(n);
    for (std::size_t at = 0; at < edges.size(); at += 16) {
      fake_gpio::feed({edges.begin() + static_cast<long>(at),
                       edges.begin() + static_cast<long>(std::min(at + 16, edges.size()))});
      lan_get("/api/status");
    }
    ASSERT_TRUE(eventually([&] { return stored() == dropped_; })) << coin_->output();
    lan_get("/api/status");
  }

  std::vector<std::int64_t> next_edges(int n) {
    const std::vector<std::int64_t> edges = every(next_edge_, 1100 * MS, n);
    next_edge_ += 1100 * MS * n;
    dropped_ += n;
    return edges;
  }

  static std::int64_t stored() { return static_cast<std::int64_t>(coin_rows().size()); }

  std::int64_t dropped_ = 0;
  std::int64_t next_edge_ = 5'000'000 * MS;
};

TEST_F(CoinCount, EveryCoinDroppedIsSoldOrHeld) {
  // A purchase of 7 coins open when the portal is killed: its next start sells them to the
  // device before it serves, and the device is shown the code.
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  drop(7);
  portal_->signal(SIGKILL);
  portal_->wait_exit();
  start_portal();
  ASSERT_TRUE(portal_->wait_for("paying session of 10.0.10.50 settled at start with 7 coins"))
      << portal_->output();
  const std::string code = text_of("SELECT code FROM vouchers WHERE paid_coins = 7");
  EXPECT_NE(portal_->output().find("voucher " + code + " created"), std::string::npos);
  EXPECT_NE(lan_get("/login").body.find("data-code=\"" + code + "\""), std::string::npos);
  EXPECT_EQ(lan_get("/api/status").json()["unused_vouchers"][0]["code"], code);

  // The coin daemon stopped with two coins still on their way as its slot goes off: it
  // counts them before it lets the line go, and the session's Done sells all four.
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  drop(2);
  fake_gpio::inject_at_next_set(next_edges(2));
  coin_->signal(SIGTERM);
  EXPECT_EQ(coin_->wait_exit(), 0) << coin_->output();
  EXPECT_EQ(stored(), dropped_) << coin_->output();
  fake_gpio::reset();
  coin_ = coin::testing::start_watching({{"TALUVEX_LOG_LEVEL", "DEBUG"}});
  const Reply four = lan_post("/api/insert-coin/done");
  ASSERT_EQ(four.status, 200) << four.body;
  EXPECT_EQ(four.json()["voucher"]["coins_used"], 4);

  // 60 coins: the slot goes off at the 50 one voucher is priced from, and the coins that come
  // in as it switches make a voucher of their own.
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  drop(50);
  EXPECT_EQ(slot_level(), "0");
  drop(10);
  const Reply sixty = lan_post("/api/insert-coin/done");
  ASSERT_EQ(sixty.status, 200) << sixty.body;
  EXPECT_EQ(sixty.json()["voucher"]["coins_used"], 50);
  EXPECT_EQ(sixty.json()["more_vouchers"][0]["coins_used"], 10);
  EXPECT_EQ(text_of("SELECT group_concat(c, ' ') FROM (SELECT c FROM sale_records ORDER BY rowid)"),
            "7 4 50 10");

  // Three coins in a purchase still open.
  ASSERT_EQ(lan_post("/api/insert-coin/start").status, 200);
  drop(3);

  const std::int64_t sold = scalar("SELECT ifnull(SUM(c), 0) FROM sale_records");
  const std::int64_t held = scalar(
      "SELECT ifnull(SUM((SELECT COUNT(*) FROM coin_events) - baseline_event_count), 0) FROM "
      "coin_sessions");
  EXPECT_EQ(held, 3);
  EXPECT_EQ(sold + held, dropped_);
  EXPECT_EQ(stored(), dropped_);
}

}  // namespace
}  // namespace taluvex::portal::testing
