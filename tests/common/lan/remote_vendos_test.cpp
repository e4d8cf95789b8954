// The segment registry over a real state database (migration of an older table, the row
// writes and their reasons, the board address) and the addressing rules: VLAN checks, the
// client-address map with the primary-LAN guard, pools and bandwidth overrides.
#include "common/lan/remote_vendos.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/config/settings_store.hpp"
#include "support.hpp"

namespace rv = taluvex::remote_vendos;
namespace db = taluvex::db;
namespace clk = taluvex::clock;
using rv::RawValue;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

constexpr std::int64_t T = 1779000000;

std::string reason_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const rv::SubVendoError& e) {
    return e.reason();
  }
  return "<no error>";
}

std::vector<std::string> column_names() {
  std::vector<std::string> names;
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn, "PRAGMA table_info(remote_vendos)");
  while (q.executeStep()) names.push_back(q.getColumn(1).getString());
  return names;
}

auto overrides(const rv::Segment& s) {
  return std::make_tuple(s.pool_start_octet, s.pool_end_octet, s.bw_per_client_down_kbps,
                         s.bw_per_client_up_kbps, s.bw_total_down_kbps, s.bw_total_up_kbps,
                         s.esp_ip, s.esp_seen_at, s.centralize_vouchers);
}

auto caps(const rv::Caps& c) {
  return std::make_tuple(c.per_client_down_kbps, c.per_client_up_kbps, c.total_down_kbps,
                         c.total_up_kbps);
}

using std::nullopt;
const auto NO_OVERRIDES = std::make_tuple(
    std::optional<std::int64_t>(), std::optional<std::int64_t>(), std::optional<std::int64_t>(),
    std::optional<std::int64_t>(), std::optional<std::int64_t>(), std::optional<std::int64_t>(),
    std::optional<std::string>(), std::optional<std::int64_t>(), std::int64_t{0});

class RemoteVendos : public taluvex::testing::StateDbTest {
 protected:
  RemoteVendos() : StateDbTest(T) {}
};

}  // namespace

TEST_F(RemoteVendos, EmptyOrMissingTableReadsAsNoSegments) {
  LogCapture logs;
  EXPECT_TRUE(rv::list_all().empty());
  EXPECT_EQ(rv::count(), 0);
  EXPECT_FALSE(rv::get(11));
  EXPECT_FALSE(rv::get_esp_ip(11));
  EXPECT_FALSE(rv::centralize_vouchers(11));
  EXPECT_TRUE(logs.lines().empty());

  exec_sql("DROP TABLE remote_vendos");
  EXPECT_EQ(rv::count(), 0);
  EXPECT_FALSE(rv::get_esp_ip(11));
  EXPECT_FALSE(rv::centralize_vouchers(11));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(rv::list_all().empty());
  EXPECT_FALSE(rv::get(11));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "remote_vendos.list_all failed: no such table: remote_vendos",
                              "remote_vendos.get(11) failed: no such table: remote_vendos",
                          }));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"WARNING", "WARNING"}));
}

TEST_F(RemoteVendos, InitMigratesAnOlderTableOnce) {
  exec_sql("DROP TABLE remote_vendos");
  exec_sql(
      "CREATE TABLE remote_vendos (vlan INTEGER PRIMARY KEY, subnet TEXT NOT NULL, "
      "created_at INTEGER NOT NULL)");
  exec_sql("INSERT INTO remote_vendos VALUES (12, '10.0.12.0/24', 5)");

  LogCapture logs;
  rv::init();
  const char* added[] = {"pool_start_octet",
                         "pool_end_octet",
                         "bw_per_client_down_kbps",
                         "bw_per_client_up_kbps",
                         "bw_total_down_kbps",
                         "bw_total_up_kbps",
                         "esp_ip",
                         "esp_seen_at",
                         "centralize_vouchers",
                         "esp_refused_ip",
                         "esp_refused_at",
                         "esp_mac",
                         "esp_refused_mac",
                         "esp_forgotten_at"};
  std::vector<std::string> expected_lines;
  std::vector<std::string> expected_columns{"vlan", "subnet", "created_at"};
  for (const char* column : added) {
    expected_lines.push_back(std::string("remote_vendos: migrated — added remote_vendos.") +
                             column);
    expected_columns.emplace_back(column);
  }
  EXPECT_EQ(logs.lines(), expected_lines);
  EXPECT_EQ(logs.levels(), std::vector<std::string>(14, "INFO"));
  EXPECT_EQ(column_names(), expected_columns);
  const rv::Segment s = *rv::get(12);
  EXPECT_EQ(std::tie(s.vlan, s.subnet, s.created_at), std::make_tuple(12, "10.0.12.0/24", 5));
  EXPECT_EQ(overrides(s), NO_OVERRIDES);

  logs.clear();
  rv::init();
  EXPECT_TRUE(logs.lines().empty());

  // Where nothing exists yet, the table is created whole and silently.
  exec_sql("DROP TABLE remote_vendos");
  rv::init();
  EXPECT_EQ(column_names(), expected_columns);
  EXPECT_TRUE(logs.lines().empty());

  std::filesystem::remove_all("/var/lib/taluvex");
  rv::init();
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("remote_vendos.init failed: ")) << logs.lines()[0];
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"WARNING"});
}

TEST_F(RemoteVendos, RowsAndTheirOverrides) {
  LogCapture logs;
  rv::insert_row(11);
  rv::insert_row(254);
  EXPECT_EQ(reason_of([] { rv::insert_row(11); }), "vlan_taken");
  ASSERT_EQ(rv::count(), 2);
  const rv::Segment fresh = rv::list_all()[0];
  EXPECT_EQ(std::tie(fresh.vlan, fresh.subnet, fresh.created_at),
            std::make_tuple(11, "10.0.11.0/24", T));
  EXPECT_EQ(overrides(fresh), NO_OVERRIDES);
  EXPECT_EQ(rv::list_all()[1].vlan, 254);

  rv::set_pool(11, 120, nullopt);
  rv::set_bandwidth(11, 1000, nullopt, 50000, nullopt);
  rv::set_centralize_vouchers(11, true);
  EXPECT_TRUE(rv::centralize_vouchers(11));
  rv::Segment s = *rv::get(11);
  EXPECT_EQ(std::tie(s.pool_start_octet, s.pool_end_octet), std::make_tuple(120, nullopt));
  EXPECT_EQ(std::tie(s.bw_per_client_down_kbps, s.bw_per_client_up_kbps, s.bw_total_down_kbps,
                     s.bw_total_up_kbps),
            std::make_tuple(1000, nullopt, 50000, nullopt));
  EXPECT_EQ(s.centralize_vouchers, 1);

  rv::set_pool(11, nullopt, nullopt);
  rv::set_bandwidth(11, nullopt, nullopt, nullopt, nullopt);
  rv::set_centralize_vouchers(11, false);
  EXPECT_FALSE(rv::centralize_vouchers(11));
  EXPECT_EQ(overrides(*rv::get(11)), NO_OVERRIDES);

  EXPECT_EQ(reason_of([] { rv::set_pool(12, 120, 200); }), "vlan_not_found");
  EXPECT_EQ(reason_of([] { rv::set_bandwidth(12, 1000, 1000, 1000, 1000); }), "vlan_not_found");
  EXPECT_EQ(reason_of([] { rv::set_centralize_vouchers(12, true); }), "not_found");
  EXPECT_EQ(rv::count(), 2);

  EXPECT_TRUE(rv::delete_row(254));
  EXPECT_FALSE(rv::delete_row(254));
  EXPECT_EQ(rv::count(), 1);
  EXPECT_TRUE(logs.lines().empty());
}

// A segment's board is the device recorded as its board, by address and MAC: every customer
// may know the router-API password, so no other device takes the record while one is kept,
// however long the board was silent, nor after the operator forgot it; a board recorded before
// MACs were kept gets the MAC of its first login from its address. A refused device is listed.
TEST_F(RemoteVendos, OnlyTheRecordedDeviceIsTheBoard) {
  constexpr const char* BOARD_MAC = "02:00:00:00:0b:01";
  constexpr const char* OTHER_MAC = "02:00:00:00:0b:02";
  const struct Case {
    const char* what;
    std::optional<std::string> ip, mac;  // the record before the claim
    std::int64_t seen_ago;
    bool forgotten;
    std::string claim_ip, claim_mac;
    rv::Claim outcome;
  } cases[] = {
      {"the first board", nullopt, nullopt, 0, false, "10.0.11.253", BOARD_MAC,
       rv::Claim::recorded},
      {"the board again after a long silence", "10.0.11.253", BOARD_MAC, 30 * 86400, false,
       "10.0.11.253", BOARD_MAC, rv::Claim::recorded},
      {"another host while the board is present", "10.0.11.253", BOARD_MAC, 5, false, "10.0.11.50",
       OTHER_MAC, rv::Claim::refused},
      {"another host long after the board went silent", "10.0.11.253", BOARD_MAC, 30 * 86400, false,
       "10.0.11.50", OTHER_MAC, rv::Claim::refused},
      {"another device on the board's address", "10.0.11.253", BOARD_MAC, 30 * 86400, false,
       "10.0.11.253", OTHER_MAC, rv::Claim::refused},
      {"the board's MAC from another address", "10.0.11.253", BOARD_MAC, 30 * 86400, false,
       "10.0.11.120", BOARD_MAC, rv::Claim::refused},
      {"a board recorded before MACs were kept", "10.0.11.253", nullopt, 60, false, "10.0.11.253",
       BOARD_MAC, rv::Claim::recorded},
      {"the forgotten board", nullopt, nullopt, 0, true, "10.0.11.253", BOARD_MAC,
       rv::Claim::forgotten},
      {"another device after the board was forgotten", nullopt, nullopt, 0, true, "10.0.11.50",
       OTHER_MAC, rv::Claim::forgotten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rv::delete_row(11);
    rv::insert_row(11);
    SQLite::Database conn = db::open_db(false);
    const std::optional<std::int64_t> seen =
        c.ip ? std::optional<std::int64_t>(T - c.seen_ago) : nullopt;
    db::exec_in(conn,
                "UPDATE remote_vendos SET esp_ip=?, esp_mac=?, esp_seen_at=?, esp_forgotten_at=? "
                "WHERE vlan=11",
                c.ip, c.mac, seen, c.forgotten ? std::optional<std::int64_t>(T - 60) : nullopt);
    const rv::ClaimResult claim = rv::claim_board_in(conn, 11, c.claim_ip, c.claim_mac, T);
    EXPECT_EQ(claim.outcome, c.outcome);
    const rv::Segment row = *rv::get(11);
    if (c.outcome == rv::Claim::recorded) {
      EXPECT_EQ(
          std::tie(row.esp_ip, row.esp_mac, row.esp_seen_at),
          std::make_tuple(std::optional(c.claim_ip), std::optional(c.claim_mac), std::optional(T)));
      EXPECT_EQ(rv::read_refusals(), std::vector<rv::Refusal>{});
      EXPECT_TRUE(rv::is_board_in(conn, 11, c.claim_ip, c.claim_mac));
    } else {
      EXPECT_EQ(std::tie(row.esp_ip, row.esp_mac, row.esp_seen_at),
                std::make_tuple(c.ip, c.mac, seen));
      EXPECT_EQ(rv::read_refusals(), (std::vector<rv::Refusal>{{11, c.claim_ip, c.claim_mac, T}}));
      EXPECT_EQ(claim.board, c.ip);
      EXPECT_FALSE(rv::is_board_in(conn, 11, c.claim_ip, c.claim_mac));
    }
  }
  SQLite::Database conn = db::open_db(false);
  EXPECT_EQ(rv::claim_board_in(conn, 12, "10.0.12.2", BOARD_MAC, T).outcome, rv::Claim::no_segment);
  EXPECT_FALSE(rv::is_board_in(conn, 12, "10.0.12.2", BOARD_MAC));
}

// A held connection's requests move the board's sighting on while its device is the board,
// and never claim the record: not for another device, not once the board was forgotten.
TEST_F(RemoteVendos, ASightingNeverClaimsTheRecord) {
  constexpr const char* BOARD_MAC = "02:00:00:00:0b:01";
  rv::insert_row(11);
  SQLite::Database conn = db::open_db(false);
  rv::claim_board_in(conn, 11, "10.0.11.253", BOARD_MAC, T);
  EXPECT_TRUE(rv::sight_board_in(conn, 11, "10.0.11.253", BOARD_MAC, T + 60));
  EXPECT_EQ(rv::get(11)->esp_seen_at, T + 60);
  EXPECT_FALSE(rv::sight_board_in(conn, 11, "10.0.11.50", "02:00:00:00:0b:02", T + 70));
  EXPECT_FALSE(rv::sight_board_in(conn, 12, "10.0.11.253", BOARD_MAC, T + 70));

  ASSERT_EQ(rv::forget_board(11, "10.0.11.253", BOARD_MAC, T + 80), rv::BoardChange::done);
  EXPECT_FALSE(rv::sight_board_in(conn, 11, "10.0.11.253", BOARD_MAC, T + 90));
  const rv::Segment row = *rv::get(11);
  EXPECT_EQ(std::tie(row.esp_ip, row.esp_mac, row.esp_seen_at, row.esp_forgotten_at),
            std::make_tuple(std::optional<std::string>(), std::optional<std::string>(),
                            std::optional<std::int64_t>(), std::optional<std::int64_t>(T + 80)));
  EXPECT_EQ(rv::read_refusals(), std::vector<rv::Refusal>{});
}

// The operator's changes act on the device the page showed, address and MAC: a refused device
// becomes the board (unless it stands on the pool while the board is kept outside it), and a
// forgotten board leaves the segment to the operator's next take, not to the next login.
TEST_F(RemoteVendos, TheOperatorTakesARefusedDeviceOrForgetsTheBoard) {
  constexpr const char* BOARD_MAC = "02:00:00:00:0b:01";
  constexpr const char* POOL_MAC = "02:00:00:00:0b:02";
  constexpr const char* OTHER_MAC = "02:00:00:00:0b:03";
  const auto board = [] {
    const rv::Segment row = *rv::get(11);
    return std::make_tuple(row.esp_ip, row.esp_mac, row.esp_seen_at);
  };
  const auto board_is = [](const char* ip, const char* mac, std::int64_t seen) {
    return std::make_tuple(std::optional<std::string>(ip), std::optional<std::string>(mac),
                           std::optional<std::int64_t>(seen));
  };
  rv::insert_row(11);
  SQLite::Database conn = db::open_db(false);
  rv::claim_board_in(conn, 11, "10.0.11.253", BOARD_MAC, T);
  rv::claim_board_in(conn, 11, "10.0.11.120", POOL_MAC, T + 10);
  EXPECT_EQ(rv::take_refused_board(11, "10.0.11.120", POOL_MAC), rv::BoardChange::in_pool);
  rv::claim_board_in(conn, 11, "10.0.11.252", OTHER_MAC, T + 20);
  EXPECT_EQ(rv::take_refused_board(12, "10.0.11.252", OTHER_MAC), rv::BoardChange::no_segment);
  // The page showed another device at that address.
  EXPECT_EQ(rv::take_refused_board(11, "10.0.11.252", POOL_MAC), rv::BoardChange::changed);
  EXPECT_EQ(rv::take_refused_board(11, "10.0.11.120", OTHER_MAC), rv::BoardChange::changed);
  EXPECT_EQ(board(), board_is("10.0.11.253", BOARD_MAC, T));
  EXPECT_EQ(rv::take_refused_board(11, "10.0.11.252", "02:00:00:00:0B:03"), rv::BoardChange::done);
  EXPECT_EQ(board(), board_is("10.0.11.252", OTHER_MAC, T + 20));
  EXPECT_EQ(rv::read_refusals(), (std::vector<rv::Refusal>{{11, "10.0.11.120", POOL_MAC, T + 10}}));
  EXPECT_TRUE(rv::is_board_in(conn, 11, "10.0.11.252", OTHER_MAC));
  EXPECT_EQ(rv::take_refused_board(11, "10.0.11.252", OTHER_MAC), rv::BoardChange::changed);

  EXPECT_EQ(rv::forget_board(11, "10.0.11.253", BOARD_MAC, T + 30), rv::BoardChange::changed);
  EXPECT_EQ(rv::forget_board(11, "10.0.11.252", BOARD_MAC, T + 30), rv::BoardChange::changed);
  EXPECT_EQ(board(), board_is("10.0.11.252", OTHER_MAC, T + 20));
  EXPECT_EQ(rv::forget_board(11, "10.0.11.252", OTHER_MAC, T + 30), rv::BoardChange::done);
  EXPECT_EQ(rv::forget_board(11, "10.0.11.252", OTHER_MAC, T + 30), rv::BoardChange::changed);

  // Forgotten: neither the old board nor the device on the pool takes the record by logging
  // in; the operator takes the one on the pool, now that no board is kept outside it.
  EXPECT_EQ(rv::claim_board_in(conn, 11, "10.0.11.252", OTHER_MAC, T + 40).outcome,
            rv::Claim::forgotten);
  EXPECT_EQ(rv::claim_board_in(conn, 11, "10.0.11.120", POOL_MAC, T + 50).outcome,
            rv::Claim::forgotten);
  EXPECT_EQ(std::get<0>(board()), nullopt);
  EXPECT_EQ(rv::take_refused_board(11, "10.0.11.120", POOL_MAC), rv::BoardChange::done);
  // Seen at its try as last written: the one at T + 50 came within a minute of it.
  EXPECT_EQ(board(), board_is("10.0.11.120", POOL_MAC, T + 10));
  EXPECT_EQ(rv::get(11)->esp_forgotten_at, nullopt);
  EXPECT_EQ(rv::claim_board_in(conn, 11, "10.0.11.120", POOL_MAC, T + 60).outcome,
            rv::Claim::recorded);
  EXPECT_EQ(rv::claim_board_in(conn, 11, "10.0.11.252", OTHER_MAC, T + 70).outcome,
            rv::Claim::refused);

  // A board recorded before MACs were kept is forgotten by its address alone.
  db::exec_in(conn, "UPDATE remote_vendos SET esp_mac=NULL WHERE vlan=11");
  EXPECT_EQ(rv::forget_board(11, "10.0.11.120", POOL_MAC, T + 80), rv::BoardChange::changed);
  EXPECT_EQ(rv::forget_board(11, "10.0.11.120", "", T + 80), rv::BoardChange::done);
  EXPECT_EQ(rv::forget_board(12, "10.0.11.120", "", T + 80), rv::BoardChange::no_segment);
}

// The list of refused devices holds each device once, at its latest try as written (a device
// looping logins writes once a minute, not at every try), and a segment's first
// REFUSALS_KEPT: new devices, however many MACs they show, do not push off one that keeps
// trying, and take the place of one that has stopped (or whose try is ahead of a clock set
// back). The segment's removal takes its list along.
TEST_F(RemoteVendos, RefusedDevicesAreListedOnceEachAndBounded) {
  rv::insert_row(11);
  rv::insert_row(12);
  SQLite::Database conn = db::open_db(false);
  rv::claim_board_in(conn, 11, "10.0.11.253", "02:00:00:00:0b:01", T);
  rv::claim_board_in(conn, 11, "10.0.11.121", "02:00:00:00:0b:99", T + 1);
  const int before_loop = conn.getTotalChanges();
  for (std::int64_t k = 2; k < 50; ++k) {
    rv::claim_board_in(conn, 11, "10.0.11.120", "02:00:00:00:0b:02", T + k);
  }
  EXPECT_EQ(conn.getTotalChanges(), before_loop + 1) << "a looping device wrote at every try";
  rv::claim_board_in(conn, 11, "10.0.11.120", "02:00:00:00:0b:02", T + 2 + rv::REFUSAL_RESEEN_S);
  EXPECT_EQ(rv::read_refusals(),
            (std::vector<rv::Refusal>{
                {11, "10.0.11.120", "02:00:00:00:0b:02", T + 2 + rv::REFUSAL_RESEEN_S},
                {11, "10.0.11.121", "02:00:00:00:0b:99", T + 1}}));

  rv::claim_board_in(conn, 12, "10.0.12.253", "02:00:00:00:0c:01", T);
  const auto refused = [](std::size_t k, std::int64_t at) {
    return rv::Refusal{12, "10.0.12." + std::to_string(10 + k),
                       fmt::format("02:00:00:00:0c:{:02x}", 16 + k), at};
  };
  const auto tries = [&](const rv::Refusal& r) {
    return rv::claim_board_in(conn, 12, r.ip, r.mac, r.at).listed;
  };
  const auto segment_12 = [] {
    std::vector<rv::Refusal> listed = rv::read_refusals();
    std::erase_if(listed, [](const rv::Refusal& r) { return r.vlan != 12; });
    return listed;
  };
  const std::int64_t start = T + 100;
  std::vector<rv::Refusal> first;
  for (std::size_t k = 0; k < rv::REFUSALS_KEPT; ++k) {
    first.insert(first.begin(), refused(k, start + static_cast<std::int64_t>(k)));
    EXPECT_TRUE(tries(first.front()));
  }
  EXPECT_EQ(segment_12(), first);
  // A flood of new MACs while the listed devices still count as trying: none is listed, and
  // nothing is written; a listed one's try is listed still.
  const int before_flood = conn.getTotalChanges();
  for (std::size_t n = 0; n < 30; ++n) {
    EXPECT_FALSE(tries(refused(100 + n, start + 10 + 20 * n))) << n;
  }
  EXPECT_EQ(segment_12(), first);
  EXPECT_EQ(conn.getTotalChanges(), before_flood);
  EXPECT_TRUE(tries(refused(3, start + 11)));
  // Full while every listed device tried within the presence window, and no longer once one
  // has stopped: the next new device takes its place.
  EXPECT_TRUE(rv::refusals_full(first, start + 10));
  EXPECT_TRUE(rv::refusals_full(first, start + rv::BOARD_PRESENT_S - 1));
  EXPECT_FALSE(rv::refusals_full(first, start + rv::BOARD_PRESENT_S));
  EXPECT_FALSE(rv::refusals_full(std::vector<rv::Refusal>(first.begin(), first.end() - 1),
                                 start + 10));
  // The first device goes on trying, the others have stopped: a new one takes the place of
  // the one longest silent.
  const std::int64_t later = start + rv::BOARD_PRESENT_S + 1;
  tries(refused(0, later));
  tries(refused(200, later + 1));
  std::vector<rv::Refusal> expected = {refused(200, later + 1), refused(0, later)};
  expected.insert(expected.end(), first.begin(), first.end() - 2);
  EXPECT_EQ(segment_12(), expected);
  // The clock set back before every try listed: those ahead of it may be taken, the longest
  // silent first, and a listed device's try is written at the clock's time.
  tries(refused(300, start - 50));
  tries(refused(0, start - 49));
  expected = {refused(200, later + 1)};
  expected.insert(expected.end(), first.begin(), first.end() - 3);
  expected.push_back(refused(0, start - 49));
  expected.push_back(refused(300, start - 50));
  EXPECT_EQ(segment_12(), expected);
  // Another segment's full list takes none of this one's places.
  rv::claim_board_in(conn, 11, "10.0.11.122", "02:00:00:00:0b:98", start);
  EXPECT_EQ(rv::read_refusals().front(),
            (rv::Refusal{11, "10.0.11.122", "02:00:00:00:0b:98", start}));

  EXPECT_TRUE(rv::delete_row(12));
  EXPECT_EQ(rv::read_refusals().size(), 3u);
  exec_sql("DROP TABLE board_refusals");
  EXPECT_TRUE(rv::read_refusals().empty());
  taluvex::testing::remove_db();
  EXPECT_THROW(rv::read_refusals(), SQLite::Exception);
}

TEST_F(RemoteVendos, WriteFailuresBecomeSubVendoErrors) {
  exec_sql("DROP TABLE remote_vendos");
  LogCapture logs;
  EXPECT_EQ(reason_of([] { rv::set_pool(11, 120, 200); }), "no such table: remote_vendos");
  EXPECT_EQ(reason_of([] { rv::set_bandwidth(11, nullopt, nullopt, nullopt, nullopt); }),
            "no such table: remote_vendos");
  EXPECT_EQ(reason_of([] { rv::insert_row(11); }), "no such table: remote_vendos");
  try {
    rv::set_centralize_vouchers(11, true);
    ADD_FAILURE() << "no error";
  } catch (const rv::SubVendoError& e) {
    EXPECT_EQ(e.reason(), "db_error");
    EXPECT_THROW(std::rethrow_if_nested(e), SQLite::Exception);
  }
  EXPECT_FALSE(rv::delete_row(11));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "remote_vendos.set_pool(11) failed: no such table: remote_vendos",
                "remote_vendos.set_bandwidth(11) failed: no such table: remote_vendos",
                "remote_vendos._insert_row(11) failed: no such table: remote_vendos",
                "set_centralize_vouchers(11,True) failed: no such table: remote_vendos",
                "remote_vendos._delete_row(11) failed: no such table: remote_vendos",
            }));
  EXPECT_EQ(logs.levels(),
            (std::vector<std::string>{"ERROR", "ERROR", "ERROR", "WARNING", "ERROR"}));
}

TEST(SegmentAddressing, ValidateVlan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    RawValue vlan;
    std::optional<std::int64_t> valid;
    const char* reason;
  } cases[] = {
      {std::int64_t{11}, 11, ""},
      {std::int64_t{254}, 254, ""},
      {std::string("12"), 12, ""},
      {std::string(" 12 "), 12, ""},
      {12.9, 12, ""},
      {std::int64_t{10}, nullopt, "vlan_out_of_range"},
      {std::int64_t{255}, nullopt, "vlan_out_of_range"},
      {std::int64_t{0}, nullopt, "vlan_out_of_range"},
      {std::int64_t{-1}, nullopt, "vlan_out_of_range"},
      {true, nullopt, "vlan_out_of_range"},
      {std::string("99999999999999999999"), nullopt, "vlan_out_of_range"},
      {1e30, nullopt, "vlan_out_of_range"},
      {RawValue{}, nullopt, "vlan_not_int"},
      {std::string(""), nullopt, "vlan_not_int"},
      {std::string("12.5"), nullopt, "vlan_not_int"},
      {std::string("eleven"), nullopt, "vlan_not_int"},
      {nan, nullopt, "vlan_not_int"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (c.valid) {
      EXPECT_EQ(rv::validate_vlan(c.vlan), *c.valid) << "case " << i;
    } else {
      EXPECT_EQ(reason_of([&] { rv::validate_vlan(c.vlan); }), c.reason) << "case " << i;
    }
  }
}

TEST(SegmentAddressing, NamesAndAddressesOfAVlan) {
  EXPECT_EQ(rv::subnet_for_vlan(11), "10.0.11.0/24");
  EXPECT_EQ(rv::gateway_for_vlan(11), "10.0.11.1");
  EXPECT_EQ(rv::vlan_iface(11), "eth0.11");
  EXPECT_EQ(rv::profile_name(11), "taluvex-vlan-11");
  EXPECT_EQ(rv::vendo_index_for_vlan(11), 1);
  EXPECT_EQ(rv::vendo_index_for_vlan(10), 0);
  EXPECT_EQ(rv::vendo_index_for_vlan(254), 244);
  EXPECT_EQ(rv::vlan_iface(300), "eth0.300");
  EXPECT_THROW(rv::subnet_for_vlan(300), std::invalid_argument);
  EXPECT_THROW(rv::gateway_for_vlan(-1), std::invalid_argument);
  EXPECT_THROW(rv::pool_for_vlan(256), std::invalid_argument);
}

TEST_F(RemoteVendos, VlanForIpWithThePrimaryLanGuard) {
  const struct {
    const char* ip;
    std::optional<std::int64_t> vlan;
  } default_lan[] = {
      {"10.0.11.57", 11},
      {" 10.0.254.3 ", 254},
      {"10.0.10.5", nullopt},
      {"10.0.255.1", nullopt},
      {"10.0.0.7", nullopt},
      {"10.1.11.5", nullopt},
      {"192.168.11.5", nullopt},
      {"10.0.11.5/24", nullopt},
      {"10.0.011.5", nullopt},
      {"ten", nullopt},
      {"", nullopt},
  };
  for (const auto& c : default_lan) EXPECT_EQ(rv::vlan_for_ip(c.ip), c.vlan) << c.ip;

  // The primary LAN on one of the /24s a segment would use: its clients stay primary.
  taluvex::settings_store::set_value("lan_subnet", std::string("10.0.20.0/24"));
  EXPECT_EQ(rv::vlan_for_ip("10.0.20.5"), nullopt);
  EXPECT_EQ(rv::vlan_for_ip("10.0.20.255"), nullopt);
  EXPECT_EQ(rv::vlan_for_ip("10.0.21.5"), 21);
  EXPECT_EQ(rv::vlan_for_ip("10.0.10.5"), nullopt);

  // A caller holding the primary LAN passes it; the setting is then not read.
  const auto primary = taluvex::ipv4::parse_network("10.0.30.0/24");
  EXPECT_EQ(rv::vlan_for_ip("10.0.30.9", primary), nullopt);
  EXPECT_EQ(rv::vlan_for_ip("10.0.20.5", primary), 20);
}

TEST_F(RemoteVendos, PoolKeepsStoredOctetsInRangeEachByItself) {
  rv::insert_row(11);
  const struct {
    const char* start;  // SQL literals as a hand edit might leave them
    const char* end;
    const char* first;
    const char* last;
  } cases[] = {
      {"NULL", "NULL", "10.0.11.100", "10.0.11.250"},
      {"120", "200", "10.0.11.120", "10.0.11.200"},
      {"2", "254", "10.0.11.2", "10.0.11.254"},
      {"1", "255", "10.0.11.100", "10.0.11.250"},
      {"'120'", "' 130 '", "10.0.11.120", "10.0.11.130"},
      {"120.9", "'abc'", "10.0.11.120", "10.0.11.250"},
      {"200", "150", "10.0.11.200", "10.0.11.150"},
      {"-5", "NULL", "10.0.11.100", "10.0.11.250"},
  };
  for (const auto& c : cases) {
    exec_sql(std::string("UPDATE remote_vendos SET pool_start_octet = ") + c.start +
             ", pool_end_octet = " + c.end + " WHERE vlan = 11");
    const auto expected = std::make_pair(std::string(c.first), std::string(c.last));
    EXPECT_EQ(rv::pool_for_vlan(11), expected) << c.start << " " << c.end;
    EXPECT_EQ(rv::pool_for_vlan(*rv::get(11)), expected) << c.start << " " << c.end;
  }
  EXPECT_EQ(rv::pool_for_vlan(12),
            std::make_pair(std::string("10.0.12.100"), std::string("10.0.12.250")));
}

TEST_F(RemoteVendos, BandwidthOverridesWithinRangeWinEachByItself) {
  rv::CapDefaults globals{std::int64_t{1000}, std::string("2000"), std::int64_t{3000},
                          std::string("4000")};
  // The primary LAN takes the globals as integers; a missing one is 0.
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(nullopt, {std::string("5000")})),
            std::make_tuple(5000, 0, 0, 0));
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(nullopt, {true, 2500.7, std::string("x"), RawValue{}})),
            std::make_tuple(1, 2500, 0, 0));
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(nullopt, {})), std::make_tuple(0, 0, 0, 0));

  rv::insert_row(11);
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(11, globals)), std::make_tuple(1000, 2000, 3000, 4000));
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(11, {})), std::make_tuple(0, 0, 0, 0));
  rv::set_bandwidth(11, nullopt, 100, 63, 20'000'000);
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(11, globals)), std::make_tuple(1000, 100, 3000, 4000));
  rv::set_bandwidth(11, 64, 10'000'000, 65, 9'999'999);
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(11, globals)),
            std::make_tuple(64, 10'000'000, 65, 9'999'999));
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(*rv::get(11), globals)),
            std::make_tuple(64, 10'000'000, 65, 9'999'999));
  exec_sql(
      "UPDATE remote_vendos SET bw_per_client_down_kbps = '128', bw_per_client_up_kbps = 'fast', "
      "bw_total_down_kbps = 500.5 WHERE vlan = 11");
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(11, globals)), std::make_tuple(128, 2000, 500, 9'999'999));
  // A segment without a row has no overrides.
  EXPECT_EQ(caps(rv::bandwidth_for_vlan(12, globals)), std::make_tuple(1000, 2000, 3000, 4000));
}

// What the dnsmasq file is written from: the rows list_all shows, but a read that fails is an
// error instead of "no segments"; a missing table holds none.
TEST_F(RemoteVendos, ReadAllReportsAFailedRead) {
  rv::insert_row(12);
  rv::insert_row(11);
  std::vector<std::int64_t> vlans;
  for (const rv::Segment& s : rv::read_all()) vlans.push_back(s.vlan);
  EXPECT_EQ(vlans, (std::vector<std::int64_t>{11, 12}));

  LogCapture logs;
  exec_sql("DROP TABLE remote_vendos");
  EXPECT_TRUE(rv::read_all().empty());
  EXPECT_TRUE(logs.lines().empty());
  taluvex::testing::remove_db();
  EXPECT_THROW(rv::read_all(), SQLite::Exception);
}
