// GET /api/session's own lookups on the real state database, the clock pinned and the
// client's MAC given: which session a device is answered with, the extend preview of the
// caller's open extend session, and a database that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/version.hpp"
#include "common/lan/remote_vendos.hpp"
#include "portal/coin_slot.hpp"
#include "portal/session.hpp"
#include "support.hpp"

namespace taluvex::portal {
namespace {

using taluvex::testing::LogCapture;

// Seeds vouchers, grants, rates and coin events as SQL rows, then calls session::api_session
// directly and checks the JSON it returns. The fixture gives each test a fresh database and pins
// the clock to T, and the row helpers write their times as offsets from T, so expected ends are
// exact numbers. Open extend sessions live in the fixture's CoinSlot rather than in a table, so a
// preview joins that state with the coin_events and rates rows. Rows and the extend session must
// be in place before ask, which reads both.
constexpr std::int64_t T = 1'800'000'000;
const std::string IP = "10.0.10.50";
const std::string MAC = "aa:bb:cc:dd:ee:50";

// Usage is 0 and the last sighting is T - 10, so the session ends at T - 10 plus `total` minutes.
// The expiry at T + 36000 is far enough away not to cap the totals used here. Rows differ only in
// code, total and created_at.
void add_active(const std::string& code, std::int64_t created_at, std::int64_t total) {
  db::exec(
      "INSERT INTO vouchers(code, mac, minutes_total, minutes_used, validity_minutes, "
      "created_at, first_used_at, last_seen_at, expires_at, status, source, paid_pesos, "
      "paid_coins) "
      "VALUES (?, ?, ?, 0, 600, ?, ?, ?, ?, 'active', 'vend', 5, 5)",
      code, MAC, total, created_at, T - 100, T - 10, T + 36000);
}

// 600 of 3600 seconds are used, which leaves 3000 s, or 50 minutes. Counted from the last sighting
// at T - 10 the use ends at T + 2990, before the expiry at T + 7200.
void add_grant(std::int64_t vlan, const std::string& name) {
  db::exec(
      "INSERT INTO guest_grants(vlan, ros_id, name, mac, status, limit_uptime_s, used_s, "
      "created_at, updated_at, last_seen_at, expires_at) "
      "VALUES (?, '*1', ?, ?, 'active', 3600, 600, ?, ?, ?, ?)",
      vlan, name, MAC, T - 600, T - 600, T - 10, T + 7200);
}

class SessionApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::setup());
    taluvex::testing::fresh_db();
    // Fixed prices replace whatever rates the fresh database holds, so preview figures don't
    // depend on its defaults. One coin buys 5 minutes.
    taluvex::testing::exec_sql(
        "DELETE FROM rates; INSERT INTO rates (coins, minutes, validity_minutes, name, active, "
        "locked, created_at, updated_at) VALUES (1, 5, 18, 'P1', 1, 1, 0, 0), "
        "(10, 90, 360, 'P10', 1, 0, 0, 0)");
    clock::pin(static_cast<double>(T));
  }
  void TearDown() override { clock::unpin(); }

  // An open extend session of `ip` on `code`, its baseline `baseline` coin events.
  void open_extend(const std::string& ip, const std::string& code, std::int64_t baseline) {
    // The address has to hold a reservation before the session is opened on it. If the reservation
    // fails, the assertion leaves this helper before open. The real baseline is passed only to
    // open.
    ASSERT_EQ(slot.reserve(ip, ExtendSession{code, T - 5, 0, MAC}, T - 5).outcome,
              CoinSlot::Reservation::Outcome::reserved);
    slot.open(ip, ExtendSession{code, T - 5, baseline, MAC, 0, {}}, T - 5);
  }

  // The MAC defaults to the one the row helpers write; pass nullopt for a client whose MAC is not
  // known. T is handed over as the current time, equal to the pinned clock.
  JsonAnswer ask(const std::string& ip, std::optional<std::string> mac = MAC) {
    Client client(ip, std::move(mac));
    return session::api_session(slot, client, T, false);
  }

  CoinSlot slot;
};

TEST_F(SessionApi, NoSessionWithoutAddressMacOrActiveRow) {
  add_active("OTHERMAC", T - 50, 60);
  // The row stays active and only its MAC changes, so the last of the three calls finds nothing
  // because of the MAC alone.
  db::exec("UPDATE vouchers SET mac = 'aa:bb:cc:dd:ee:99'");
  for (const JsonAnswer& answer : {ask("unknown"), ask(IP, std::nullopt), ask(IP)}) {
    EXPECT_EQ(answer.status, 200);
    // Comparing the dumped text also fixes the key order and requires explicit nulls rather than
    // absent keys.
    EXPECT_EQ(answer.body.dump(),
              std::string(R"({"ok":true,"voucher":null,"extend":null,"version":")") +
                  version::SBC_VERSION + "\"}");
  }
}

// The grant belongs to the same MAC and is active too, so this also shows that a voucher is
// answered ahead of a grant.
TEST_F(SessionApi, NewestVoucherWithThePreviewOfTheCallersExtend) {
  add_active("OLDER001", T - 5000, 30);
  add_active("NEWER002", T - 4000, 60);
  add_grant(12, "GRANT1");
  taluvex::testing::exec_sql(
      "INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES (1, 1), (1, 2), (1, 3)");
  // Three coin events less a baseline of 1 make 2 coins inserted, and 2 coins at 5 minutes each
  // add 10 minutes.
  open_extend(IP, "NEWER002", 1);
  const JsonAnswer answer = ask(IP);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["voucher"]["code"], "NEWER002");
  // Nothing of the 60 minutes is used, so the end is the last sighting plus 3600 s, T + 3590.
  EXPECT_EQ(answer.body["voucher"]["effective_ends_at_unix"], T - 10 + 3600);
  EXPECT_EQ(answer.body["voucher"]["on_sub_vendo"], false);
  EXPECT_FALSE(answer.body["voucher"].contains("is_grant"));
  const auto& extend = answer.body["extend"];
  EXPECT_EQ(extend["voucher_code"], "NEWER002");
  EXPECT_EQ(extend["coins_inserted"], 2);
  EXPECT_EQ(extend["added_minutes"], 10);
  EXPECT_EQ(extend["base_rate_minutes"], 5);

  // Another address's extend session is not the caller's.
  EXPECT_TRUE(ask("10.0.10.51").body["extend"].is_null());
}

TEST_F(SessionApi, GrantWithoutAVoucherNeverPreviewed) {
  remote_vendos::insert_row(12);
  add_grant(12, "GRANT1");
  // The extend session is open on the very address that asks, so the null extend below comes from
  // the answer being a grant, not from a missing session.
  open_extend("10.0.12.40", "ANYCODE1", 0);
  const JsonAnswer answer = ask("10.0.12.40");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["voucher"]["code"], "GRANT1");
  EXPECT_EQ(answer.body["voucher"]["is_grant"], true);
  EXPECT_EQ(answer.body["voucher"]["minutes_remaining"], 50);
  EXPECT_EQ(answer.body["voucher"]["effective_ends_at_unix"], T + 2990);
  EXPECT_TRUE(answer.body["extend"].is_null());

  add_active("SEGMENT1", T - 50, 60);
  EXPECT_EQ(ask("10.0.12.40").body["voucher"]["on_sub_vendo"], true);
}

TEST_F(SessionApi, PreviewFailureDropsOnlyThePreview) {
  add_active("NEWER002", T - 4000, 60);
  open_extend(IP, "NEWER002", 0);
  // Without the rates table the preview cannot be priced, while the vouchers table stays readable.
  // The answer must remain a 200 with its voucher, and the failure is logged once.
  taluvex::testing::exec_sql("DROP TABLE rates");
  LogCapture logs;
  const JsonAnswer answer = ask(IP);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["voucher"]["code"], "NEWER002");
  EXPECT_TRUE(answer.body["extend"].is_null());
  EXPECT_EQ(logs.count("extend preview failed: "), 1U);
}

TEST_F(SessionApi, MissingDatabaseIsADbError) {
  // The file is removed after SetUp has created it, so the session lookup itself fails. The caller
  // gets a 500 and not the 200 with a null voucher, which would wrongly say that the device has no
  // session.
  std::filesystem::remove(db::DB_PATH);
  LogCapture logs;
  const JsonAnswer answer = ask(IP);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body.dump(), R"({"ok":false,"error":"db error"})");
  EXPECT_EQ(logs.count("api_session db error: "), 1U);
}

}  // namespace
}  // namespace taluvex::portal
