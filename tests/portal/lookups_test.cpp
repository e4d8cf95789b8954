// What the portal reads about a client and for it, on a real state database: whether it holds
// an active session, its active grant, the rate lists, and its abuse throttle.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../common/firewall/nft_fixture.hpp"
#include "common/access/rate_table.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "portal/abuse_use.hpp"
#include "portal/lookups.hpp"
#include "portal/rates.hpp"
#include "portal_fixture.hpp"
#include "support.hpp"

namespace portal = taluvex::portal;
namespace rate_table = taluvex::rate_table;
namespace rv = taluvex::remote_vendos;
using portal::testing::add_grant;
using portal::testing::add_voucher;
using portal::testing::NeighbourTable;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::ScopedVeth;

namespace {

constexpr const char* LAN_MAC = "aa:bb:cc:00:00:57";
constexpr const char* SEG_MAC = "aa:bb:cc:00:12:40";

// A device on the primary LAN and one on an isolated segment 12, both known to the kernel.
class Lookups : public ::testing::Test {
 protected:
  // The order matters: the row for segment 12 needs the fresh database, and the MACs can be
  // authorized only once the ruleset that holds their set is loaded. Both MACs stay authorized in
  // each test unless it takes one out, so the rows alone decide the answers.
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    rv::insert_row(12);
    ip.neighbours("eth1", "[{\"dst\":\"10.0.10.57\",\"lladdr\":\"" + std::string(LAN_MAC) +
                              "\",\"state\":[\"REACHABLE\"]}]");
    ip.neighbours("eth0.12", "[{\"dst\":\"10.0.12.140\",\"lladdr\":\"" + std::string(SEG_MAC) +
                                 "\",\"state\":[\"REACHABLE\"]}]");
    // Both devices online: a connected session is also an authorized MAC.
    taluvex::testing::nft_fixture::load_ruleset(taluvex::nft_ruleset::render());
    taluvex::nft::add_authorized_mac(LAN_MAC, 3600);
    taluvex::nft::add_authorized_mac(SEG_MAC, 3600);
  }
  // Only the lockout test pins the clock. Undoing it here also covers a test that a failed ASSERT
  // leaves early, so a pinned time cannot leak into the next one.
  void TearDown() override { taluvex::clock::unpin(); }

  ScopedVeth eth1{"eth1"};
  NeighbourTable ip;
};

// Builds a new Client for each call, so whatever a Client may have kept about its device cannot
// carry over from one case, or one change of the rows, to the next.
bool active(const std::string& ip) {
  portal::Client client(ip);
  return portal::has_active_voucher_for_client(client);
}

// Gives nullopt for a client without an active grant as well as for one whose device cannot be
// told. Like active(), it starts from a new Client.
std::optional<portal::ActiveGrant> grant(const std::string& ip) {
  portal::Client client(ip);
  return portal::active_grant_for_client(client);
}

}  // namespace

// Walks through combinations of rows and addresses, then changes what segment 12 shares. A central
// voucher does not count for a client of the isolated segment until the segment is set to
// centralize vouchers; its own grant counts without that.
TEST_F(Lookups, ActiveSessionsByStatusAndPool) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vouchers;  // mac, status
    std::vector<std::pair<std::string, std::string>> grants;
    std::string ip;
    bool active;
  };
  const std::vector<Case> cases = {
      {"active voucher", {{LAN_MAC, "active"}}, {}, "10.0.10.57", true},
      {"paused voucher", {{LAN_MAC, "paused"}}, {}, "10.0.10.57", false},
      {"pending voucher", {{LAN_MAC, "pending"}}, {}, "10.0.10.57", false},
      {"active grant", {}, {{LAN_MAC, "active"}}, "10.0.10.57", true},
      {"another device's voucher", {{SEG_MAC, "active"}}, {}, "10.0.10.57", false},
      {"isolated segment, central voucher", {{SEG_MAC, "active"}}, {}, "10.0.12.140", false},
      {"isolated segment, its grant",
       {{SEG_MAC, "active"}},
       {{SEG_MAC, "active"}},
       "10.0.12.140",
       true},
      {"unknown neighbour", {{LAN_MAC, "active"}}, {}, "10.0.10.99", false},
      {"no peer", {{LAN_MAC, "active"}}, {}, "unknown", false},
  };
  for (const Case& c : cases) {
    // Each case must see its own rows and no others: a voucher left active by the case before
    // would turn an expected false into true.
    exec_sql("DELETE FROM vouchers; DELETE FROM guest_grants");
    // One counter serves both loops, so names do not repeat within a case: the case with a voucher
    // and a grant makes V1 and g2. The grants are put on segment 12 even for the LAN device, which
    // is found by its MAC.
    int n = 0;
    for (const auto& [mac, status] : c.vouchers)
      add_voucher("V" + std::to_string(++n), mac, status);
    for (const auto& [mac, status] : c.grants)
      add_grant(12, "g" + std::to_string(++n), mac, status);
    EXPECT_EQ(active(c.ip), c.active) << c.name;
  }
  // The same kind of row that gave false in the loop, an active central voucher of the segment's
  // device, now gives true. Only the segment's setting differs.
  rv::set_centralize_vouchers(12, true);
  exec_sql("DELETE FROM vouchers; DELETE FROM guest_grants");
  add_voucher("V1", SEG_MAC);
  EXPECT_TRUE(active("10.0.12.140"));
  // An active row whose MAC is not authorized (the box restarted) is no connection.
  taluvex::nft::remove_authorized_mac(SEG_MAC);
  EXPECT_FALSE(active("10.0.12.140"));
}

// Of three grants for one MAC, the active one added last wins: the active one of segment 15 is
// older, and the one between them is paused. Before any row exists the answer is nullopt.
TEST_F(Lookups, TheNewestActiveGrantWhateverTheSegment) {
  EXPECT_EQ(grant("10.0.12.140"), std::nullopt);
  add_grant(15, "older", SEG_MAC);
  add_grant(12, "paused", SEG_MAC, "paused");
  add_grant(12, "newest", SEG_MAC);
  // Gives the expected grant known values for its expiry and use, so the whole struct can be
  // compared below.
  exec_sql("UPDATE guest_grants SET expires_at = 1800000000, used_s = 30 WHERE name = 'newest'");
  const std::optional<portal::ActiveGrant> g = grant("10.0.12.140");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g,
            (portal::ActiveGrant{"newest", 12, SEG_MAC, 0, 30, 1800000000, std::nullopt, 1, true}));
  EXPECT_EQ(grant("unknown"), std::nullopt);
  // This device is known and authorized but holds no grant: another device's grant must not be
  // handed to it.
  EXPECT_EQ(grant("10.0.10.57"), std::nullopt);
}

TEST_F(Lookups, AnUnreadableDatabaseAnswersNoSilently) {
  add_voucher("V1", LAN_MAC);
  add_grant(12, "g", LAN_MAC);
  // Proves that the rows do make the client active, so the false further down can come only from
  // the database being gone.
  ASSERT_TRUE(active("10.0.10.57"));
  taluvex::testing::remove_db();
  LogCapture logs;
  EXPECT_FALSE(active("10.0.10.57"));
  EXPECT_EQ(grant("10.0.10.57"), std::nullopt);
  // Only the LAN layout says it fell back on its default interface.
  for (const std::string& line : logs.lines()) {
    // The check holds for no lines as well as for several: what it forbids is a line from the
    // voucher or grant look-up, which must fail quietly.
    EXPECT_TRUE(line.starts_with("settings_store.get lan_iface: db read failed")) << line;
  }
}

TEST_F(Lookups, RateLists) {
  // Generic because the two loaders return different Rate types. It reduces either list to its
  // coin values, in the order the loader gave them.
  const auto coins_of = [](const auto& rates) {
    std::vector<std::int64_t> out;
    for (const auto& r : rates) out.push_back(r.coins);
    return out;
  };
  // Two readers of the same table are compared: the portal's, whose rates also tell whether they
  // are locked, and the shared one. They agree while an active rate is left and part ways when
  // there is none.
  const std::vector<taluvex::voucher::Rate> pricing = portal::load_rates();
  ASSERT_EQ(coins_of(pricing), (std::vector<std::int64_t>{1, 5, 10}));
  EXPECT_EQ(pricing[0], (taluvex::voucher::Rate{.coins = 1,
                                                .minutes = 12,
                                                .validity_minutes = 24,
                                                .name = "P1 = 12 min",
                                                .locked = true}));
  EXPECT_FALSE(pricing[1].locked);
  EXPECT_EQ(rate_table::load_active_rates()[1], (rate_table::Rate{5, 60, 120, "P5 = 60 min"}));

  exec_sql("UPDATE rates SET active = 0 WHERE coins IN (5, 10)");
  EXPECT_EQ(coins_of(portal::load_rates()), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(coins_of(rate_table::load_active_rates()), (std::vector<std::int64_t>{1}));

  // With this, no rate is active. The portal's list becomes empty, while the shared loader still
  // gives the 1-coin rate, which is the locked one.
  exec_sql("UPDATE rates SET active = 0 WHERE coins = 1");
  EXPECT_EQ(coins_of(portal::load_rates()), (std::vector<std::int64_t>{}));
  EXPECT_EQ(coins_of(rate_table::load_active_rates()), (std::vector<std::int64_t>{1}));

  // Without a database the two fail differently: the shared loader logs once and returns an empty
  // list, while the portal's throws. A caller of load_rates must therefore be ready for an
  // exception.
  taluvex::testing::remove_db();
  LogCapture logs;
  EXPECT_EQ(rate_table::load_active_rates(), std::vector<rate_table::Rate>{});
  EXPECT_EQ(logs.count("load_active_rates failed: "), 1u);
  EXPECT_ANY_THROW(portal::load_rates());
}

// The throttle counts by MAC when the neighbour table knows the device, and by address when it
// does not. Without a usable address there is no key, so nothing can be counted or locked.
TEST_F(Lookups, AbuseKeys) {
  struct Case {
    std::string ip;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"10.0.10.57", std::string("mac:") + LAN_MAC},
      {"10.0.10.99", "ip:10.0.10.99"},
      {"unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    portal::Client client(c.ip);
    EXPECT_EQ(portal::abuse_key(client), c.key) << c.ip;
  }
}

TEST_F(Lookups, ALockedDeviceIsRefusedWithItsMinutesRoundedUp) {
  // The lock's end is compared with the current time, so the clock must stand still for the
  // seconds in the answer and in the log to be exact.
  taluvex::clock::pin(1800000000);
  struct Case {
    std::int64_t seconds_left;
    const char* minutes;
  };
  // These sit on the edges of the rounding: 1 s and 60 s both read as 1 minute, 61 s as 2. A
  // customer is thus not told 0 minutes while still locked.
  for (const Case& c : {Case{1, "1"}, Case{60, "1"}, Case{61, "2"}}) {
    exec_sql("DELETE FROM abuse_throttle");
    taluvex::db::exec(
        "INSERT INTO abuse_throttle(key, fail_count, last_attempt_at, locked_until_unix) "
        "VALUES (?, 3, 1800000000, ?)",
        std::string("mac:") + LAN_MAC, 1800000000 + c.seconds_left);
    portal::Client client("10.0.10.57");
    LogCapture logs;
    const std::optional<portal::JsonAnswer> refusal = portal::abuse_lock_check(client);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 429);
    // The message carries the rounded minutes, seconds_remaining the exact count: for 61 s they
    // are 2 and 61.
    EXPECT_EQ(refusal->body.dump(),
              std::string("{\"ok\":false,\"error\":\"abuse_locked\",\"message\":\"Too many tries "
                          "without inserting a coin. Try again in ") +
                  c.minutes + " min.\",\"seconds_remaining\":" + std::to_string(c.seconds_left) +
                  "}");
    EXPECT_TRUE(logs.contains("abuse lockout hit by 10.0.10.57 (key=mac:aa:bb:cc:00:00:57, " +
                              std::to_string(c.seconds_left) + "s remaining)"));
  }
  portal::Client other("10.0.10.99");
  // The last case's lock is still in the table, but this address has a key of its own and is let
  // through.
  EXPECT_EQ(portal::abuse_lock_check(other), std::nullopt);
}

// With the limit set to 2, the first empty attempt leaves the client free and the second locks it,
// so the lock comes at the count itself and not one attempt later.
TEST_F(Lookups, EmptyAttemptsLockAtTheOperatorsCountAndAPaidDropClears) {
  put_config("portal_abuse_max_no_coin_attempts", "2");
  portal::Client client("10.0.10.57");
  portal::abuse_record_empty(client);
  EXPECT_EQ(portal::abuse_lock_check(client), std::nullopt);
  portal::abuse_record_empty(client);
  EXPECT_TRUE(portal::abuse_lock_check(client));

  portal::abuse_reset(client);
  EXPECT_EQ(portal::abuse_lock_check(client), std::nullopt);
  // The reset removes the row rather than only lifting the lock, so the next empty attempt starts
  // counting afresh.
  EXPECT_EQ(taluvex::db::open_db(true).execAndGet("SELECT COUNT(*) FROM abuse_throttle").getInt(),
            0);

  // Without an address or a MAC nothing is counted.
  portal::Client nobody("unknown");
  portal::abuse_record_empty(nobody);
  portal::abuse_reset(nobody);
  EXPECT_EQ(taluvex::db::open_db(true).execAndGet("SELECT COUNT(*) FROM abuse_throttle").getInt(),
            0);
}
