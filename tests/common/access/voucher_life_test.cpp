// Which states each transition of a voucher takes from. A guard that loses its status check
// lets a late request or a racing pass undo a revoke, resume a customer's Pause or bill a
// paused voucher; the writers' tests reach most transitions from one state only.
#include "common/access/voucher_life.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/base/db.hpp"
#include "support.hpp"

namespace vl = taluvex::voucher_life;
namespace db = taluvex::db;

namespace {

constexpr std::int64_t NOW = 1'779'000'000;
constexpr const char* CODE = "LIFE0001";
constexpr const char* MAC = "aa:bb:cc:00:00:01";
constexpr std::int64_t LAST_SEEN = NOW - 120;

class VoucherLife : public taluvex::testing::StateDbTest {};

struct State {
  const char* status;
  int manual_pause;
};

// Column by column: pending, active, paused by a disconnect, paused by the customer, expired,
// revoked.
constexpr State STATES[] = {{"pending", 0}, {"active", 0},  {"paused", 0},
                            {"paused", 1},  {"expired", 0}, {"revoked", 0}};

// A used-up row past its deadline, so that every condition but the status lets a transition
// take.
std::int64_t put_row(SQLite::Database& conn, const State& s) {
  conn.exec("DELETE FROM vouchers");
  conn.exec(std::string("INSERT INTO vouchers(code, mac, minutes_total, minutes_used, "
                        "validity_minutes, created_at, first_used_at, last_seen_at, expires_at, "
                        "status, source, source_vlan, paid_pesos, paid_coins, client_ip, "
                        "manual_pause) VALUES ('") +
            CODE + "', '" + MAC + "', 60, 60, 60, " + std::to_string(NOW - 7200) + ", " +
            std::to_string(NOW - 3600) + ", " + std::to_string(LAST_SEEN) + ", " +
            std::to_string(NOW - 1) + ", '" + s.status + "', 'esp', 20, 5, 5, '10.0.0.5', " +
            std::to_string(s.manual_pause) + ")");
  return conn.execAndGet("SELECT rowid FROM vouchers").getInt64();
}

std::string row_text(SQLite::Database& conn) {
  return conn
      .execAndGet(
          "SELECT status || '|' || manual_pause || '|' || mac || '|' || client_ip || "
          "'|' || minutes_total || '|' || minutes_used || '|' || validity_minutes || "
          "'|' || expires_at || '|' || last_seen_at || '|' || paid_pesos || '|' || "
          "paid_coins FROM vouchers")
      .getString();
}

// As the session pass's updater runs a statement: true when a row changed.
struct Updater {
  SQLite::Database& conn;
  template <typename... Args>
  bool operator()(const char* sql, const Args&... args) {
    return db::statement(conn, sql, args...).exec() > 0;
  }
};

// What a transition answered, none for one that answers nothing.
using Transition = std::function<std::optional<bool>(SQLite::Database&, std::int64_t rowid)>;

// A transition of the session pass, through an updater of the row's connection.
template <typename F>
Transition pass(F transition) {
  return [transition](SQLite::Database& conn, std::int64_t) -> std::optional<bool> {
    Updater run{conn};
    return transition(run);
  };
}

}  // namespace

TEST_F(VoucherLife, EachTransitionTakesOnlyFromItsStates) {
  const vl::Totals more{120, 120, NOW + 3600, 10, 10};
  const struct Case {
    const char* name;
    const char* takes;  // one character per STATES column
    Transition run;
  } cases[] = {
      {"pause for another session", "010000",
       [](auto& c, auto) {
         return vl::pause_for_other_session(c, MAC, "OTHER001", NOW), std::nullopt;
       }},
      {"pause by the customer", "010000",
       [](auto& c, auto) { return vl::pause_by_customer(c, MAC, NOW) > 0; }},
      {"hold a disconnect's pause", "001000",
       [](auto& c, auto) { return vl::hold_paused(c, MAC), std::nullopt; }},
      {"resume", "001000", [](auto& c, auto) { return vl::resume(c, CODE, "10.0.0.9", NOW); }},
      {"extend by coins", "010000",
       [&](auto& c, auto) { return vl::extend_by_coins(c, CODE, more, NOW); }},
      {"extend by the operator, seen paused", "001100",
       [&](auto& c, auto) { return vl::extend_by_operator(c, CODE, "paused", more); }},
      {"set by the board", "111111",
       [&](auto& c, auto rowid) { return vl::set_by_board(c, rowid, more), std::nullopt; }},
      {"record the address", "010000",
       [](auto& c, auto) { return vl::record_address(c, MAC, "10.0.0.9") > 0; }},
      {"revoke", "111100", [](auto& c, auto) { return vl::revoke(c, CODE, NOW); }},
      {"expire for the board", "111100",
       [](auto& c, auto rowid) { return vl::expire_for_board(c, rowid), std::nullopt; }},
      {"expire past validity", "010000",
       pass([](Updater& run) { return vl::expire_past_validity(run, CODE, NOW); })},
      {"expire past validity, at the deadline", "010000",
       pass([](Updater& run) { return vl::expire_past_validity(run, CODE, NOW - 1); })},
      {"expire used up", "010000",
       pass([](Updater& run) { return vl::expire_used_up(run, CODE); })},
      {"expire with no time left", "010000",
       pass([](Updater& run) { return vl::expire_no_time_left(run, CODE, NOW + 60); })},
      {"bill a minute", "010000",
       pass([](Updater& run) { return vl::bill_minute(run, CODE, NOW); })},
      {"bill an owed minute", "010000",
       pass([](Updater& run) { return vl::bill_owed_minute(run, CODE, NOW - 60); })},
      {"bill an owed minute already stamped", "000000",
       pass([](Updater& run) { return vl::bill_owed_minute(run, CODE, LAST_SEEN); })},
      {"pause a departed device", "010000",
       pass([](Updater& run) { return vl::pause_departed(run, CODE, NOW); })},
      {"expire a paused voucher", "001100",
       pass([](Updater& run) { return vl::expire_paused(run, CODE, NOW); })},
      {"expire a pending voucher", "100000",
       pass([](Updater& run) { return vl::expire_pending(run, CODE, NOW); })},
      {"expire a pending voucher, at its deadline", "000000",
       pass([](Updater& run) { return vl::expire_pending(run, CODE, NOW - 1); })},
  };
  SQLite::Database conn = db::open_db();
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(STATES); ++i) {
      const State& s = STATES[i];
      const std::int64_t rowid = put_row(conn, s);
      const std::string before = row_text(conn);
      const std::optional<bool> answered = c.run(conn, rowid);
      const bool took = row_text(conn) != before;
      const std::string where =
          std::string(c.name) + " from " + s.status + (s.manual_pause ? " (held)" : "");
      EXPECT_EQ(took, c.takes[i] == '1') << where;
      if (answered) {
        EXPECT_EQ(*answered, took) << where << ": the answer disagrees with the row";
      }
    }
  }
}

// A connect writes only the row as it was seen: a reconnect that read the voucher active on its
// device must miss once a pause and another device's connect have taken it, or two devices
// share one paid code.
TEST_F(VoucherLife, ConnectTakesOnlyTheRowAsItWasSeen) {
  constexpr const char* OTHER = "aa:bb:cc:00:00:02";
  const struct Case {
    const char* name;
    const char* seen_status;
    const char* stored_status;
    const char* stored_mac;
    bool takes;
  } cases[] = {
      {"reconnect on the device it is active on", "active", "active", MAC, true},
      {"reconnect after another device took it", "active", "active", OTHER, false},
      {"seen paused, now active on another device", "paused", "active", OTHER, false},
      {"seen paused, still paused", "paused", "paused", OTHER, true},
  };
  SQLite::Database conn = db::open_db();
  for (const Case& c : cases) {
    put_row(conn, {c.stored_status, 0});
    conn.exec(std::string("UPDATE vouchers SET minutes_used = 10, expires_at = ") +
              std::to_string(NOW + 3600) + ", mac = '" + c.stored_mac + "'");
    const vl::Seen seen{CODE, c.seen_status, MAC, NOW - 3600, NOW + 3600, 60};
    const std::optional<vl::Terms> terms = vl::connect(conn, seen, MAC, "10.0.0.9", NOW);
    EXPECT_EQ(terms.has_value(), c.takes) << c.name;
    const std::string holder = conn.execAndGet("SELECT mac FROM vouchers").getString();
    EXPECT_EQ(holder, c.takes ? MAC : c.stored_mac) << c.name;
  }
}

// The first connect sets the deadline from the validity; a row stored with validity 0 lasts as
// long as its minutes instead of ending at the connect that starts it.
TEST_F(VoucherLife, TheFirstConnectSetsTheDeadlineFromTheValidityOrTheMinutes) {
  const struct Case {
    std::int64_t validity;
    std::int64_t deadline;
  } cases[] = {{120, NOW + 120 * 60}, {1, NOW + 60}, {0, NOW + 60 * 60}};
  SQLite::Database conn = db::open_db();
  for (const Case& c : cases) {
    put_row(conn, {"pending", 0});
    conn.exec("UPDATE vouchers SET minutes_used = 0, first_used_at = NULL, mac = '', "
              "validity_minutes = " +
              std::to_string(c.validity) + ", expires_at = " + std::to_string(NOW + 86400));
    const vl::Seen seen{CODE, "pending", "", std::nullopt, NOW + 86400, c.validity};
    const std::optional<vl::Terms> terms = vl::connect(conn, seen, MAC, "10.0.0.9", NOW);
    ASSERT_TRUE(terms.has_value()) << c.validity;
    EXPECT_EQ(terms->expires_at, c.deadline) << c.validity;
  }
}

// The customer's Pause holds the voucher by itself: no MAC auto-reconnect brings it back.
TEST_F(VoucherLife, PauseByTheCustomerIsNotResumedByMac) {
  SQLite::Database conn = db::open_db();
  put_row(conn, {"active", 0});
  ASSERT_EQ(vl::pause_by_customer(conn, MAC, NOW), 1);
  EXPECT_EQ(conn.execAndGet("SELECT status || '|' || manual_pause FROM vouchers").getString(),
            "paused|1");
  EXPECT_FALSE(vl::resume(conn, CODE, "10.0.0.9", NOW));
}
