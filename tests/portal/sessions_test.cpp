// A grant shown as a session, and the session a device may resume by its code, in-process on
// the real state database.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/fmt.hpp"
#include "common/lan/remote_vendos.hpp"
#include "portal/grant_view.hpp"
#include "portal/resumable.hpp"
#include "support.hpp"

namespace taluvex::portal {
namespace {

// Checks how a grant, which counts use in seconds, is presented as a session in minutes, and which
// paused or active session a device is offered for resuming. The first test calls
// grant_session_response on grants built in memory. The Resumable tests write voucher and grant
// rows for one MAC and call resumable_session_for_client through lookup, varying the address and
// the MAC. Row times are mostly offsets from NOW, to which the fixture pins the clock, so limits
// can be tested to the second.
constexpr std::int64_t NOW = 1'800'000'000;
const std::string MAC = "aa:bb:cc:dd:ee:01";

using Json = nlohmann::ordered_json;

TEST(GrantSessionResponse, SecondsOfUseBecomeMinutesAndTheEndIsTheEarlierLimit) {
  struct Case {
    const char* name;
    ActiveGrant grant;
    std::int64_t total, used, remaining, ends_at, validity;
  };
  // G1 has 3000 s of use left from its last sighting at NOW - 10, so it ends at NOW + 2990, and
  // its validity runs from creation to expiry: 7800 s, or 130 minutes. G6 shows that remaining
  // minutes are whole total minutes less whole used ones, 60 - 0, while the end still counts
  // seconds: 3600 - 59 = 3541. G7 has no sighting, so its 600 s run from creation at NOW - 100. G8
  // expires before it was created, and its validity is 0 rather than negative.
  const Case cases[] = {
      {"use left before the expiry, at a board",
       {"G1", 12, MAC, 3600, 600, NOW + 7200, NOW - 10, NOW - 600, true},
       60,
       10,
       50,
       NOW + 2990,
       130},
      {"the expiry before the use left",
       {"G2", 12, MAC, 3600, 600, NOW + 600, NOW - 10, NOW - 600},
       60,
       10,
       50,
       NOW + 600,
       20},
      {"no use limit: the expiry",
       {"G3", 12, MAC, 0, 0, NOW + 900, {}, NOW - 600},
       0,
       0,
       0,
       NOW + 900,
       25},
      {"neither limit nor expiry", {"G4", 12, MAC, 0, 0, {}, {}, NOW - 600}, 0, 0, 0, NOW, 0},
      {"used up", {"G5", 12, MAC, 600, 600, NOW + 900, NOW - 10, NOW - 900}, 10, 10, 0, NOW, 30},
      {"59 s used is no minute",
       {"G6", 12, MAC, 3600, 59, {}, NOW, NOW - 60},
       60,
       0,
       60,
       NOW + 3541,
       0},
      {"never seen: from its creation",
       {"G7", 12, MAC, 600, 0, {}, {}, NOW - 100},
       10,
       0,
       10,
       NOW + 500,
       0},
      {"expiry before creation",
       {"G8", 12, MAC, 600, 0, NOW - 700, 0, NOW - 100},
       10,
       0,
       10,
       NOW - 700,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = grant_session_response(c.grant, NOW);
    // A grant without an expiry must still carry the key, with null as its value.
    Json expires_at = nullptr;
    if (c.grant.expires_at) expires_at = *c.grant.expires_at;
    // The pairs are written in the answer's own key order because the dumps are compared as text.
    // The version is a literal here, so it has to change together with the version the answer
    // reports.
    const Json expected = {
        {"ok", true},
        {"version", "1.6.16"},
        {"voucher",
         {{"code", c.grant.name},
          {"mac", MAC},
          {"minutes_total", c.total},
          {"minutes_used", c.used},
          {"minutes_remaining", c.remaining},
          {"validity_minutes", c.validity},
          {"expires_at", expires_at},
          {"first_used_at", c.grant.created_at},
          {"seconds_remaining_validity", std::max<std::int64_t>(c.ends_at - NOW, 0)},
          {"effective_ends_at_unix", c.ends_at},
          {"status", "active"},
          {"is_grant", true},
          {"on_sub_vendo", c.grant.on_sub_vendo}}},
        {"extend", nullptr}};
    EXPECT_EQ(answer.dump(), expected.dump());
  }
}

class Resumable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the database is recreated: a failed assertion ends SetUp here, so outside the
    // sandbox fresh_db is not reached.
    ASSERT_TRUE(taluvex::testing::in_sandbox());
    taluvex::testing::fresh_db();
    clock::pin(static_cast<double>(NOW));
  }
  void TearDown() override { clock::unpin(); }

  // Every voucher has 60 minutes in total, so `used` alone decides what is left. manual_pause is
  // set to 1 whatever the status.
  static void voucher(const std::string& code, const std::string& mac, std::int64_t used,
                      std::int64_t expires_at, std::int64_t last_seen,
                      const std::string& status = "paused") {
    db::exec(
        "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
        "created_at, expires_at, last_seen_at, status, source, paid_pesos, paid_coins, "
        "manual_pause) VALUES (?, ?, 60, ?, 120, 1, ?, ?, ?, 'vend', 5, 5, 1)",
        code, mac, used, expires_at, last_seen, status);
  }
  static void grant(const std::string& name, const std::string& status, std::int64_t limit,
                    std::int64_t used, std::optional<std::int64_t> expires_at) {
    // The MAC is stored in upper case while lookups pass it in lower case, so a grant is found
    // only if case does not matter in the comparison.
    db::exec(
        "INSERT INTO guest_grants (vlan, ros_id, name, mac, limit_uptime_s, used_s, expires_at, "
        "status, created_at, updated_at) VALUES (12, '*1', ?, ?, ?, ?, ?, ?, ?, ?)",
        name, "AA:BB:CC:DD:EE:01", limit, used, expires_at, status, NOW - 1000, NOW - 1000);
  }
  static std::optional<ResumableSession> lookup(const std::string& ip = "10.0.10.50",
                                                std::optional<std::string> mac = MAC) {
    Client client(ip, std::move(mac));
    return resumable_session_for_client(client);
  }
};

// Among the vouchers that qualify, the latest last_seen_at wins. The lapsed, used-up and other-MAC
// rows were seen at NOW, later than NEWER222, so any of them would come first if its filter
// failed. An expiry equal to NOW already counts as lapsed. The grant has time left too but yields
// to the voucher.
TEST_F(Resumable, ThePausedVoucherWithTimeLeftComesFirst) {
  voucher("OLDER222", MAC, 10, NOW + 600, NOW - 50);
  voucher("NEWER222", MAC, 20, NOW + 600, NOW - 20);
  voucher("LAPSED22", MAC, 0, NOW, NOW);
  voucher("USEDUP22", MAC, 60, NOW + 600, NOW);
  voucher("ACTIVE22", MAC, 5, NOW + 600, NOW - 30, "active");
  voucher("OTHERMAC", "aa:bb:cc:dd:ee:02", 0, NOW + 600, NOW);
  grant("GRANT", "paused", 3600, 0, {});
  // The fields after the code are total, used and remaining minutes, then the expiry: 60 - 20 =
  // 40.
  EXPECT_EQ(lookup(), (ResumableSession{"NEWER222", 60, 20, 40, NOW + 600}));
  EXPECT_FALSE(lookup("unknown"));
  EXPECT_FALSE(lookup("10.0.10.50", std::nullopt));
  // A device asking is not online with its active voucher (the box restarted): it is offered.
  taluvex::testing::exec_sql("UPDATE vouchers SET last_seen_at = " + std::to_string(NOW) +
                             " WHERE code = 'ACTIVE22'");
  EXPECT_EQ(lookup(), (ResumableSession{"ACTIVE22", 60, 5, 55, NOW + 600}));
}

TEST_F(Resumable, AGrantWithWholeMinutesLeft) {
  // The only voucher has lapsed, so the lookup goes on to the grants instead of stopping at it.
  voucher("LAPSED22", MAC, 0, NOW - 1, NOW);
  // Still active right after its Pause; or paused past its expiry until the daemon ends it.
  grant("JUSTPAUSED", "active", 3600, 900, NOW + 600);
  // 900 s of use are 15 minutes, which leaves 45. The grant expires at NOW + 600, yet the offer
  // for a grant carries no expiry.
  EXPECT_EQ(lookup(), (ResumableSession{"JUSTPAUSED", 60, 15, 45, std::nullopt}));
  grant("PASTEXPIRY", "paused", 3600, 0, NOW - 1);
  EXPECT_EQ(lookup(), (ResumableSession{"PASTEXPIRY", 60, 0, 60, std::nullopt}));
  grant("NOLIMIT", "paused", 0, 0, NOW + 600);
  // The two earlier grants still have minutes left, but nothing is offered: one grant is picked
  // first, and if it has no use limit, and so no minutes to show, the lookup does not fall back to
  // another.
  EXPECT_FALSE(lookup());
}

TEST_F(Resumable, AnIsolatedSegmentGetsItsGrantOnly) {
  remote_vendos::insert_row(12);
  voucher("CENTRAL2", MAC, 0, NOW + 600, NOW);
  EXPECT_FALSE(lookup("10.0.12.2"));
  grant("G12", "paused", 600, 0, {});
  EXPECT_EQ(lookup("10.0.12.2")->code, "G12");
  EXPECT_EQ(lookup("10.0.10.50")->code, "CENTRAL2");
}

TEST_F(Resumable, AnUnreadableDatabaseOffersNothing) {
  voucher("PAUSED22", MAC, 0, NOW + 600, NOW);
  // Renaming the table makes the voucher query fail although the database file itself still opens.
  // The device is then offered nothing, with no error reaching the caller.
  taluvex::testing::exec_sql("ALTER TABLE vouchers RENAME TO vouchers_away");
  taluvex::testing::LogCapture logs;
  // Debug messages are let through so that the failure message can be captured. The level is
  // shared by the whole process, so it is set back to info right after the lookup.
  spdlog::set_level(spdlog::level::debug);
  EXPECT_FALSE(lookup());
  spdlog::set_level(spdlog::level::info);
  EXPECT_TRUE(logs.contains("resumable-session lookup failed: "));
}

}  // namespace
}  // namespace taluvex::portal
