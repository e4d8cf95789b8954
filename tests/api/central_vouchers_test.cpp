// Central vouchers in-process against a real database: ids, the rebuilt comment, the add
// cases, the extend arithmetic of the worked example, retries and races, removal, and which
// segments may change or remove a voucher.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "api/central_vouchers.hpp"
#include "api/profiles.hpp"
#include "api/users.hpp"
#include "api_support.hpp"
#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

namespace api = taluvex::api;
namespace clock_ = taluvex::clock;
using taluvex::api::testing::row;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

using Reply = api::Reply;

// A reply is a list of sentences and a sentence a list of words, so this is one sentence of one
// word. A successful add is not equal to it: its "!done" carries the new id as a second word.
const Reply DONE = {{"!done"}};
// The pinned time in Unix seconds. Every expected time stamp below is T plus a multiple worked out
// by hand, for example T + 10800 for a validity of 180 minutes.
constexpr std::int64_t T = 1'800'000'000;

// A refusal still ends with "!done", so it is two sentences long, and tests tell a success from a
// refusal by the size of the reply alone.
Reply trap(const std::string& message) { return {{"!trap", "=message=" + message}, {"!done"}}; }

std::map<std::string, std::string> voucher(std::int64_t rowid) {
  return row("SELECT * FROM vouchers WHERE rowid=?", rowid);
}

// Each test calls the user functions directly, with the VLAN as an argument, and then reads the
// voucher's row back to see what was stored. The clock stands still at T from SetUp on, which is
// what lets the tests compare time stamps exactly; a test that moves it need not put it back,
// since TearDown unpins it. The tests rely on fresh_state's segments: 12 keeps grants, 13 and 14
// centralize.
class CentralVouchers : public ::testing::Test {
 protected:
  void SetUp() override {
    taluvex::log::setup(true);
    taluvex::api::testing::fresh_state();
    clock_::pin(T);
  }
  void TearDown() override { clock_::unpin(); }

  // Adds on VLAN 13 and answers the new row id.
  std::int64_t add(const api::Attrs& attrs, std::int64_t vlan = 13) {
    // The size is checked with EXPECT, since gtest's ASSERT cannot be used in a function that
    // returns a value; the explicit return after it keeps a refusal from being read as an id.
    // substr(5) drops the "=ret=" before the id.
    const Reply r = api::user_add(vlan, attrs);
    EXPECT_EQ(r.size(), 1u);
    if (r.size() != 1 || r[0].size() != 2) return -1;
    return *api::voucher_rowid_from_ros_id(r[0][1].substr(5));
  }

  LogCapture log_;
};

}  // namespace

// An id is "*V" and the row id in hex: 31 is 1 * 16 + 15, so "*V1F". Writing gives upper-case
// digits without padding; reading also takes lower-case digits and leading zeros, but not a
// lower-case "v". A blank, a sign or "0x" after the prefix is refused, though C's strtoll in base
// 16 would accept them. The largest id is the largest signed 64-bit number; 8000000000000000 is
// one more and is refused instead of wrapping to a negative row id. Without the "V" it is no
// voucher's id.
TEST(VoucherIds, FormAndReading) {
  EXPECT_EQ(api::voucher_ros_id(31), "*V1F");
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"*V1F", 31},
      {"*V1f", 31},
      {"*V001F", 31},
      {"*V7FFFFFFFFFFFFFFF", 0x7FFFFFFFFFFFFFFF},
      {"*v1f", std::nullopt},
      {"*V", std::nullopt},
      {"*VXYZ", std::nullopt},
      {"*V 1f", std::nullopt},
      {"*V0x1f", std::nullopt},
      {"*V1_f", std::nullopt},
      {"*V+1f", std::nullopt},
      {"*V8000000000000000", std::nullopt},
      {"*V10000000000000000", std::nullopt},
      {"*1F", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, rowid] : cases) EXPECT_EQ(api::voucher_rowid_from_ros_id(id), rowid) << id;
}

TEST(VoucherComment, RebuiltFromTheRow) {
  // The fields are minutes, coins, shop and validity. The table has no column for the shop, so the
  // third field comes back blank and a board does not read back exactly the comment it sent. No
  // coins still gives a comment with a 0 in it, while no validity gives no comment text at all.
  EXPECT_EQ(api::voucher_comment({31, "AB12CD34", "", 90, 180, 5}), "90m|5||180m");
  EXPECT_EQ(api::voucher_comment({31, "AB12CD34", "", 90, 180, 0}), "90m|0||180m");
  EXPECT_EQ(api::voucher_comment({31, "AB12CD34", "", 90, 0, 5}), "");
  EXPECT_EQ(api::voucher_row_to_re({31, "AB12CD34", "", 90, 180, 5}, {}),
            (api::Sentence{"!re", "=.id=*V1F", "=name=AB12CD34", "=profile=", "=limit-uptime=1h30m",
                           "=comment=90m|5||180m"}));
}

// The code is stored trimmed and in upper case. The minutes come from limit-uptime (1h30m is 5400
// s, so 90), the coins and the validity from the comment. With a validity sent, the shelf life
// takes the same value, and the voucher expires unused at T + 180 * 60 = T + 10800.
TEST_F(CentralVouchers, AddWritesThePendingVoucher) {
  const std::int64_t id = add({{"name", "ab12cd34 "},
                               {"limit-uptime", "1h30m"},
                               {"comment", "90m|5|Shop|180m"},
                               {"password", "ignored"}});
  // The whole row is compared, so a column added to the vouchers table fails here until its
  // expected value is listed. The shop name and the password sent above appear in no column.
  EXPECT_EQ(voucher(id), (std::map<std::string, std::string>{
                             {"code", "AB12CD34"},
                             {"mac", ""},
                             {"minutes_total", "90"},
                             {"minutes_used", "0"},
                             {"validity_minutes", "180"},
                             {"shelf_life_minutes", "180"},
                             {"slot_coins", "0"},
                             {"created_at", std::to_string(T)},
                             {"first_used_at", "NULL"},
                             {"last_seen_at", "NULL"},
                             {"expires_at", std::to_string(T + 10800)},
                             {"status", "pending"},
                             {"source", "esp"},
                             {"source_vlan", "13"},
                             {"rate_combo_json", "NULL"},
                             {"paid_pesos", "5"},
                             {"paid_coins", "5"},
                             {"client_ip", "NULL"},
                             {"buyer_ip", "NULL"},
                             {"buyer_mac", "NULL"},
                             {"billed_at", "NULL"},
                             {"manual_pause", "0"},
                         }));
  EXPECT_TRUE(log_.contains("api: user/add CENTRALIZED vlan=13 code=AB12CD34 id=" +
                            api::voucher_ros_id(id) + " uptime=5400s \u20b15"));
  // On a centralizing segment the voucher replaces the grant; a grant beside it would make the
  // same code show up twice in the segment's list.
  EXPECT_TRUE(taluvex::guest_grants::list_grants(13).empty());
}

// When the comment's fourth field is missing, zero or not a number, the validity falls back to the
// voucher's own minutes, and the shelf life to the setting, 60 minutes here. Limits are cut down
// to whole minutes: "90" means 90 seconds and gives 1, "59s" gives 0. The comment's first field
// never supplies the minutes: "1m|2" with a limit of 59s still stores 0.
TEST_F(CentralVouchers, AddWithoutAValidityKeepsTheShelfLife) {
  const struct {
    const char* limit;
    const char* comment;
    const char* minutes;
    const char* coins;
  } cases[] = {
      {"90", "", "1", "0"},
      {"59s", "1m|2", "0", "2"},
      {"", "x|3|y|0m", "0", "3"},
      {"2h", "x|3|y|abc", "120", "3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs a code of its own, because a code already in the table is refused whatever
    // its limit.
    const std::int64_t id = add({{"name", "CODE" + std::to_string(n++)},
                                 {"limit-uptime", c.limit},
                                 {"comment", c.comment}});
    const auto v = voucher(id);
    EXPECT_EQ(v.at("minutes_total"), c.minutes) << c.limit;
    EXPECT_EQ(v.at("validity_minutes"), c.minutes) << c.limit;
    EXPECT_EQ(v.at("shelf_life_minutes"), "60");
    EXPECT_EQ(v.at("expires_at"), std::to_string(T + 3600));
    EXPECT_EQ(v.at("paid_coins"), c.coins);
  }
  // The setting is read at the add, with no restart: the next voucher expires at T + 14400 instead
  // of T + 3600.
  taluvex::settings_store::set_value("vend_voucher_shelf_life_minutes", std::int64_t{240});
  EXPECT_EQ(voucher(add({{"name", "LATER"}, {"limit-uptime", "1h"}})).at("expires_at"),
            std::to_string(T + 240 * 60));
}

TEST_F(CentralVouchers, AddRefusals) {
  // A voucher the box sold itself, written straight into the table because user_add only makes
  // vouchers with the source "esp".
  exec_sql(
      "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, "
      "status, source, paid_pesos, paid_coins) VALUES ('BOXCODE1', '', 60, 60, 0, 0, 'pending', "
      "'vend', 10, 10)");
  add({{"name", "ON13"}});
  // Codes are unique over the whole pool: neither another source (BOXCODE1) nor another segment
  // (ON13, minted on 13 and tried on 14) makes room for a second one. The lower-case names show
  // that the comparison comes after the change to upper case.
  for (const auto& [vlan, name] : {std::pair{13, "boxcode1"}, {14, "on13"}}) {
    EXPECT_EQ(api::user_add(vlan, {{"name", name}}),
              trap("failure: already have user with this name"));
  }
  EXPECT_TRUE(log_.contains("api: centralized user/add code-collision vlan=14 code=ON13: "));
  EXPECT_EQ(api::user_add(13, {}), trap("missing name"));
  // Twenty nines do not fit a signed 64-bit number, whose largest value has nineteen digits.
  EXPECT_EQ(api::user_add(13, {{"name", "BIG"}, {"limit-uptime", "99999999999999999999"}}),
            trap("failure: limit-uptime out of range"));
  // Eighteen nines do fit as a count of minutes, but the same time in seconds, sixty times as
  // much, does not. The refusal must therefore also cover the arithmetic after the parsing. Only
  // the first 17 characters, up to "failure:", are compared.
  EXPECT_EQ(
      api::user_add(13, {{"name", "LONG"}, {"comment", "1m|1|x|999999999999999999m"}})[0][1].substr(
          0, 17),
      "=message=failure:");
  // With the table gone SQLite itself fails; its message has to come back as a trap and a log
  // line, not leave user_add as an exception.
  exec_sql("DROP TABLE vouchers");
  const Reply failed = api::user_add(13, {{"name", "NOTABLE"}});
  EXPECT_EQ(failed[0][1].substr(0, 26), "=message=failure: no such ");
  EXPECT_TRUE(log_.contains("api: centralized user/add failed vlan=13 code=NOTABLE: "));
}

// Each voucher has 60 minutes, 50 of them used, and a validity of 120 minutes from its first use
// at T. At T + 7000 its total is raised to 90, which leaves 40 minutes, or 2400 s. With a comment,
// the new end is the later of first use plus the sent validity and now plus the minutes left: 180m
// gives T + 10800, while 120m would end at T + 7200 and is moved to T + 9400, stored as 157
// minutes (9400 / 60 = 156.67). Without a comment, coins, validity and end stay.
TEST_F(CentralVouchers, ExtendOfAUsedVoucherFollowsTheWorkedExample) {
  const struct {
    const char* comment;  // nullptr: none sent
    const char* pesos;
    const char* validity;
    std::int64_t expires_at;
  } cases[] = {
      {"30m|5|Shop|180m", "15", "180", T + 10800},
      {"30m|5|Shop|120m", "15", "157", T + 9400},
      {nullptr, "10", "120", T + 7200},
  };
  for (const auto& c : cases) {
    // Back to T for every case, since the case before left the clock at T + 7000 and the add
    // stamps the row with the current time.
    clock_::pin(T);
    const std::int64_t id = add({{"name", std::string("USED") + (c.comment ? c.comment : "")},
                                 {"limit-uptime", "1h"},
                                 {"comment", "60m|10|Shop|120m"}});
    // The use is written by SQL: user_set has no way to record it, and the arithmetic above
    // depends on first_used_at and minutes_used.
    exec_sql("UPDATE vouchers SET minutes_used=50, first_used_at=" + std::to_string(T) +
             ", expires_at=" + std::to_string(T + 7200) +
             ", status='active' WHERE rowid=" + std::to_string(id));
    clock_::pin(T + 7000);
    api::Attrs attrs{{".id", api::voucher_ros_id(id)}, {"limit-uptime", "1h30m"}};
    // The key is left out altogether, not sent blank, because the third case is about a set that
    // carries no comment.
    if (c.comment) attrs["comment"] = c.comment;
    EXPECT_EQ(api::user_set(13, attrs), DONE);
    const auto v = voucher(id);
    EXPECT_EQ(v.at("minutes_total"), "90");
    EXPECT_EQ(v.at("paid_pesos"), c.pesos);
    EXPECT_EQ(v.at("paid_coins"), c.pesos);
    EXPECT_EQ(v.at("validity_minutes"), c.validity);
    EXPECT_EQ(v.at("expires_at"), std::to_string(c.expires_at));
    EXPECT_EQ(v.at("status"), "active");
    EXPECT_EQ(v.at("minutes_used"), "50");
  }
}

TEST_F(CentralVouchers, SetCases) {
  const std::int64_t id =
      add({{"name", "P1"}, {"limit-uptime", "1h"}, {"comment", "60m|10|S|120m"}});
  const std::string rid = api::voucher_ros_id(id);
  // The same extend twice adds its coins once.
  const api::Attrs extend{{".id", rid}, {"limit-uptime", "2h"}, {"comment", "60m|4|S|240m"}};
  EXPECT_EQ(api::user_set(13, extend), DONE);
  EXPECT_EQ(api::user_set(13, extend), DONE);
  auto v = voucher(id);
  // 10 from the add and 4 from the extend, not 18. The second set finds the total already at 120
  // minutes, and coins are added only when the total grows, so a board may repeat a set whose
  // answer it lost.
  EXPECT_EQ(v.at("paid_coins"), "14");
  EXPECT_EQ(v.at("validity_minutes"), "240");
  EXPECT_EQ(v.at("expires_at"), std::to_string(T + 7200));  // pending: the shelf deadline stays
  // A smaller total adds no money; a comment without a usable validity keeps it.
  EXPECT_EQ(api::user_set(13, {{".id", rid}, {"limit-uptime", "30m"}, {"comment", "x|9|S|0m"}}),
            DONE);
  v = voucher(id);
  EXPECT_EQ(v.at("minutes_total"), "30");
  EXPECT_EQ(v.at("paid_coins"), "14");
  EXPECT_EQ(v.at("validity_minutes"), "240");
  // Only an id: no database at all, so the answer does not depend on the voucher.
  EXPECT_EQ(api::user_set(13, {{".id", "*V7777"}}), DONE);
  // The id is hex and the log decimal: 0x7777 is 30583.
  EXPECT_TRUE(log_.contains("api: user/set CENTRALIZED rowid=30583 no-op"));
  // A comment key beside the same id makes it a real change, so now the row is looked up and found
  // missing.
  EXPECT_EQ(api::user_set(13, {{".id", "*V7777"}, {"comment", ""}}), trap("no such item"));
  EXPECT_EQ(api::user_set(13, {{".id", rid}, {"limit-uptime", "99999999999999999999"}}),
            trap("failure: limit-uptime out of range"));
  // An expired voucher takes the numbers and stays expired; another source is no such item.
  exec_sql("UPDATE vouchers SET status='expired' WHERE rowid=" + std::to_string(id));
  EXPECT_EQ(api::user_set(13, {{".id", rid}, {"limit-uptime", "3h"}}), DONE);
  EXPECT_EQ(voucher(id).at("minutes_total"), "180");
  EXPECT_EQ(voucher(id).at("status"), "expired");
  exec_sql("UPDATE vouchers SET source='vend' WHERE rowid=" + std::to_string(id));
  EXPECT_EQ(api::user_set(13, {{".id", rid}, {"limit-uptime", "4h"}}), trap("no such item"));
}

// The check of the old total and the adding of the coins must be one step. If both threads could
// read 60 minutes before either wrote 120, each would add its 7 coins and the row would hold 24
// instead of 17. The loser of the race still gets a plain "!done". Several rounds, each with a new
// code, give the threads more chances to overlap.
TEST_F(CentralVouchers, TwoThreadsSendingTheSameExtendAddTheCoinsOnce) {
  for (int round = 0; round < 5; ++round) {
    const std::int64_t id = add({{"name", "RACE" + std::to_string(round)},
                                 {"limit-uptime", "1h"},
                                 {"comment", "60m|10|S|120m"}});
    const api::Attrs extend{
        {".id", api::voucher_ros_id(id)}, {"limit-uptime", "2h"}, {"comment", "60m|7|S|120m"}};
    Reply a, b;
    std::thread ta([&] { a = api::user_set(13, extend); });
    // The second set comes from VLAN 14, which may extend a voucher minted on 13 because it
    // centralizes too.
    std::thread tb([&] { b = api::user_set(14, extend); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, DONE);
    EXPECT_EQ(b, DONE);
    EXPECT_EQ(voucher(id).at("paid_coins"), "17");
  }
}

TEST_F(CentralVouchers, OnlyItsOwnSegmentRemovesAndCentralizingSegmentsExtend) {
  const std::int64_t id =
      add({{"name", "MINE"}, {"limit-uptime", "1h"}, {"comment", "60m|5|S|60m"}});
  const std::string rid = api::voucher_ros_id(id);
  const api::Attrs extend{{".id", rid}, {"limit-uptime", "2h"}, {"comment", "60m|5|S|120m"}};

  // The two refusals differ in their answer: a refused set is a trap, a refused remove below a
  // plain "!done". For the remove, only the log line and the unchanged status show that nothing
  // happened.
  EXPECT_EQ(api::user_set(12, extend), trap("no such item"));
  EXPECT_TRUE(log_.contains("api: user/set CENTRALIZED rowid=" + std::to_string(id) +
                            " refused for vlan=12: minted on vlan 13"));
  EXPECT_EQ(voucher(id).at("minutes_total"), "60");
  for (const std::int64_t vlan : {12, 14}) {
    EXPECT_EQ(api::user_remove(vlan, {{".id", rid}}), DONE);
    EXPECT_TRUE(log_.contains("api: user/remove CENTRALIZED rowid=" + std::to_string(id) +
                              " refused for vlan=" + std::to_string(vlan) + ": minted on vlan 13"));
    EXPECT_EQ(voucher(id).at("status"), "pending");
  }
  EXPECT_EQ(api::user_set(14, extend), DONE);
  EXPECT_EQ(voucher(id).at("minutes_total"), "120");

  // Its own segment may, also after it stopped centralizing.
  taluvex::remote_vendos::set_centralize_vouchers(13, false);
  // The right to change a voucher comes from the VLAN stored in its row, not from the segment's
  // present setting.
  EXPECT_EQ(api::user_set(13, {{".id", rid}, {"limit-uptime", "3h"}}), DONE);
  EXPECT_EQ(api::user_remove(13, {{".id", rid}}), DONE);
  EXPECT_EQ(api::user_remove(13, {{".id", rid}}), DONE);
  // A repeated remove is carried out and logged again rather than refused. Removing only sets the
  // status: the row stays, with its minutes, as the checks below show.
  EXPECT_EQ(log_.count("api: user/remove CENTRALIZED rowid=" + std::to_string(id) + " -> expired"),
            2u);
  const auto v = voucher(id);
  EXPECT_EQ(v.at("status"), "expired");
  EXPECT_EQ(v.at("minutes_total"), "180");
}

TEST_F(CentralVouchers, RemoveLeavesRevokedAloneAndReportsAFailure) {
  const std::int64_t id = add({{"name", "REV"}});
  exec_sql("UPDATE vouchers SET status='revoked' WHERE rowid=" + std::to_string(id));
  EXPECT_EQ(api::user_remove(13, {{".id", api::voucher_ros_id(id)}}), DONE);
  // Removing turns other vouchers to expired; a revoked one must keep its status, or the record
  // that it was revoked would be lost.
  EXPECT_EQ(voucher(id).at("status"), "revoked");
  EXPECT_EQ(api::user_remove(13, {{".id", "*V999"}}), DONE);

  exec_sql("DROP TABLE vouchers");
  const Reply failed = api::user_remove(13, {{".id", api::voucher_ros_id(id)}});
  // ASSERT, because the next line indexes into the trap, which a one-word "!done" would not have.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0][1].substr(0, 26), "=message=failure: no such ");
  EXPECT_TRUE(log_.contains("api: centralized user/remove failed rowid=" + std::to_string(id)));
}

TEST_F(CentralVouchers, PrintsOnACentralizingSegment) {
  const std::int64_t id =
      add({{"name", "DUP"}, {"limit-uptime", "1h30m"}, {"comment", "90m|5|S|180m"}});
  taluvex::guest_grants::create_grant(13, "DUP");  // from before the segment centralized
  add({{"name", "OTHER14"}}, 14);
  // Expired vouchers are still printed, both in the list and by name.
  exec_sql("UPDATE vouchers SET status='expired' WHERE rowid=" + std::to_string(id));

  const Reply all = api::user_print(13, {}, {"name"});
  // The list joins the segment's vouchers and its grants without merging equal names, hence DUP
  // twice. OTHER14 belongs to segment 14 and is missing.
  EXPECT_EQ(all, (Reply{{"!re", "=name=DUP"}, {"!re", "=name=DUP"}, {"!done"}}));
  // By name there is one answer, the voucher, even though a grant of that name exists. The name
  // asked for is trimmed and put in upper case, as at the add.
  EXPECT_EQ(api::user_print(13, {{"name", " dup"}}, {".id", "comment"}),
            (Reply{{"!re", "=.id=" + api::voucher_ros_id(id), "=comment=90m|5||180m"}, {"!done"}}));
  // A lookup by name reaches the whole pool; the list only the segment's own.
  EXPECT_EQ(api::user_print(13, {{"name", "other14"}}, {"name"}),
            (Reply{{"!re", "=name=OTHER14"}, {"!done"}}));
  // A segment that does not centralize never sees the pool.
  EXPECT_EQ(api::user_print(12, {{"name", "DUP"}}, {}), DONE);
}

// A name with a control character is refused before anything is stored, on a centralized
// segment (a voucher code) and on a grant segment (a grant name) alike, and so is a profile
// printed into being: such a name would be shown in log lines long after the board sent it.
TEST_F(CentralVouchers, NamesWithControlCharactersAreRefused) {
  const Reply refused = trap("failure: name must not contain control characters");
  // Besides the line feed, carriage return, escape and DEL, the last two are UTF-8 for U+0085 and
  // U+2028, which a check of single bytes below 0x20 would miss.
  for (const char* name : {"g1\nFORGED-GRANT-LINE admin login from 6.6.6.6", "A\rB", "A\x1b[2J",
                           "A\x7f", "A\xc2\x85", "A\xe2\x80\xa8"}) {
    for (const std::int64_t vlan : {12, 13}) {
      EXPECT_EQ(api::user_add(vlan, {{"name", name}, {"limit-uptime", "1h"}}), refused)
          << vlan << " " << taluvex::text::repr(name);
    }
    EXPECT_EQ(api::profile_print(12, {{"name", name}}, {}), refused) << taluvex::text::repr(name);
  }
  // row() binds its key to a "?", so the query carries one to spare: the fourth 0 is that key, the
  // first three are the counts of vouchers, grants and profiles.
  EXPECT_EQ(row("SELECT (SELECT count(*) FROM vouchers) || ' ' || (SELECT count(*) FROM "
                "guest_grants) || ' ' || (SELECT count(*) FROM rosapi_profiles) || ' ' || ? AS n",
                0)
                .at("n"),
            "0 0 0 0");
  // Bytes above 0x7F are not refused as such: this name ends in a UTF-8 e with an acute accent.
  EXPECT_EQ(api::user_add(13, {{"name", "ok\xc3\xa9"}, {"limit-uptime", "1h"}})[0][0], "!done");
}
