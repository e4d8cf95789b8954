// Two sessions on one device, writers that must never outwait their busy time-out while a pass
// runs its commands, a pass that cannot get the write lock, the renewal a late pass makes
// first, a pass's processes that do not grow with the customers present, and the pieces a
// pass writes in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/access/guest_grants.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/nft/internal.hpp"
#include "common/firewall/tc/internal.hpp"
#include "session/effects.hpp"
#include "session/grant_pass.hpp"
#include "session/pass_reading.hpp"
#include "session/pieces.hpp"
#include "session/voucher_pass.hpp"
#include "session_support.hpp"

namespace st = taluvex::session::testing;
namespace db = taluvex::db;
using taluvex::session::PassKind;
using taluvex::session::tick;
using taluvex::session::tick_grants;
using taluvex::testing::LogCapture;

namespace {

constexpr std::int64_t NOW = st::BoxTest::NOW;

std::string mac(int n) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:00:01:%02x", n);
  return text;
}
std::string lan_ip(int n) { return "10.0.10." + std::to_string(n); }

using Decisions = st::BoxTest;

}  // namespace

TEST_F(Decisions, AVoucherEndingLeavesTheGrantOnTheSameDevice) {
  const std::string device = mac(1);
  st::add_voucher({"V", device, "active", 30, 3, NOW, lan_ip(40)});
  st::add_grant({"G", "02:00:00:00:01:01", 12, "active", 600, 0, std::nullopt, lan_ip(40)});
  st::connect_clients({{lan_ip(40), device, std::nullopt}});
  st::neighbour(lan_ip(40), device, "eth1");
  LogCapture logs;
  tick(PassKind::billing, 20);
  EXPECT_EQ(st::voucher("V").status, "expired");
  EXPECT_EQ(st::client_objects(lan_ip(40), device), st::ALL_OBJECTS);
  EXPECT_FALSE(logs.contains("shaping torn down"));
  tick_grants({.elapsed_s = 10, .window_s = 20});
  EXPECT_EQ(st::grant("G").used_s, 10);
  EXPECT_EQ(st::authorized().at(device), 20);

  taluvex::testing::exec_sql("UPDATE guest_grants SET expires_at = 1800000000 WHERE name='G'");
  tick_grants({.elapsed_s = 10, .window_s = 20});
  EXPECT_EQ(st::grant("G").status, "expired");
  EXPECT_EQ(st::client_objects(lan_ip(40), device), st::NO_OBJECTS);
}

// nft and tc take seconds on the board, so a write lock held across them would make these
// writers wait past their 5 s busy time-out, and the coin or sale would be lost. The pass is held
// at its commands (each round of the shaping's deletions, each transaction of the mark and
// counter deletions) while the coin daemon and the portal write on connections that wait for
// no lock: each write must go through at once.
TEST_F(Decisions, WritersNeverWaitOnAPassRunningItsCommands) {
  st::add_voucher({"END41", mac(41), "active", 30, 3, NOW, lan_ip(41)});
  st::connect_clients({{lan_ip(41), mac(41), std::nullopt}});

  std::vector<std::string> failures;
  std::set<std::string> written_during;
  int coins = 0, sales = 0;
  const auto write_during = [&](const std::string& command) {
    try {
      SQLite::Database conn = db::open_db(false);
      conn.setBusyTimeout(0);
      db::exec_in(conn, "INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (1, 1)");
      ++coins;
      SQLite::Transaction txn = db::begin_immediate(conn);
      SQLite::Statement q(conn,
                          "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, "
                          "created_at, expires_at, status, source, paid_pesos, paid_coins) "
                          "VALUES (?, '', 60, 120, 1, 9999999999, 'pending', 'vend', 5, 5)");
      q.bind(1, "SALE" + std::to_string(sales));
      q.exec();
      txn.commit();
      ++sales;
      written_during.insert(command);
    } catch (const std::exception& e) {
      failures.push_back(command + ": " + e.what());
    }
  };
  {
    const taluvex::tc::internal::ScopedSeams shaping(
        {.before_deleting_objects = [&](const auto&) { write_during("tc deletions"); }});
    const taluvex::nft::internal::ScopedSeams elements(
        {.before_deleting_elements = [&](const auto&) { write_during("nft deletions"); }});
    tick(PassKind::billing, 20);
  }

  EXPECT_EQ(st::voucher("END41").status, "expired");
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(written_during, (std::set<std::string>{"tc deletions", "nft deletions"}))
      << "the pass ran its commands with the writers in them";
  SQLite::Database conn = db::open_db(true);
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM coin_events").getInt(), coins);
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM vouchers WHERE code LIKE 'SALE%'").getInt(),
            sales);
}

// Each pass renews the present customers' elements before it writes: a write lock another
// process holds past the busy time-out fails the billing, not the refresh, so that no present
// customer's element lapses for it and the next pass does not pause them.
TEST_F(Decisions, ALockHeldPastTheBusyTimeOutStopsTheBillingNotTheRefresh) {
  st::add_voucher({"HELD", mac(70), "active", 30, 3, NOW + 86400, lan_ip(70)});
  st::add_grant({"HELDG", mac(71), 12, "active", 0, 0, std::nullopt, "10.0.12.71"});
  st::connect_clients({{lan_ip(70), mac(70), std::nullopt}, {"10.0.12.71", mac(71), 12}});
  st::neighbour(lan_ip(70), mac(70), "eth1");
  st::neighbour("10.0.12.71", mac(71), "eth0.12");

  std::atomic<bool> held = false, passes_done = false;
  std::thread holder([&] {
    SQLite::Database conn = db::open_db(false);
    conn.exec("BEGIN IMMEDIATE");
    held = true;
    st::eventually([&] { return passes_done.load(); }, std::chrono::seconds(60));
    conn.exec("ROLLBACK");
  });
  const bool locked = st::eventually([&] { return held.load(); });
  if (locked) {
    EXPECT_THROW(tick(PassKind::billing, 20), std::exception);
    EXPECT_THROW(tick_grants({.elapsed_s = 10, .window_s = 20}), std::exception);
  }
  passes_done = true;
  holder.join();
  ASSERT_TRUE(locked) << "the lock was never taken";

  EXPECT_EQ(st::authorized().at(mac(70)), 20);
  EXPECT_EQ(st::authorized().at(mac(71)), 20);
  EXPECT_EQ(st::voucher("HELD").minutes_used, 3) << "billed without the lock";
  EXPECT_EQ(st::grant("HELDG").used_s, 0) << "billed without the lock";
}

// A pass that starts late renews what the last pass renewed before it reads the set: the
// devices an active voucher or grant still holds and the neighbour table still lists, also
// when their elements lapsed meanwhile; not a device paused since, nor one that left.
TEST_F(Decisions, AnOverduePassRenewsOnlyDevicesStillActiveAndListed) {
  st::add_voucher({"LAPSED", mac(80), "active", 30, 3, NOW + 86400, lan_ip(80)});
  st::add_voucher({"PAUSED", mac(81), "paused", 30, 3, NOW + 86400, lan_ip(81)});
  st::add_voucher({"LEFT", mac(82), "active", 30, 3, NOW + 86400, lan_ip(82)});
  st::add_grant({"GRANT", mac(83), 12, "active", 0, 0, std::nullopt, "10.0.12.83"});
  for (const int n : {80, 81}) st::neighbour(lan_ip(n), mac(n), "eth1");
  st::neighbour(lan_ip(82), mac(82), "eth1", "failed");
  st::neighbour("10.0.12.83", mac(83), "eth0.12");

  taluvex::session::RefreshMark mark;
  taluvex::session::refresh_overdue({mac(80), mac(81), mac(82), mac(83)}, 20, mark);
  EXPECT_EQ(st::authorized(), (std::map<std::string, std::optional<std::int64_t>>{
                                  {mac(80), 20}, {mac(83), 20}}));
  EXPECT_TRUE(mark.first().has_value());
  EXPECT_EQ(mark.macs(), (std::set<std::string>{mac(80), mac(83)}));
}

// A pass renews the present devices of both steps before either writes, on one read of what is
// still active: a grant revoked while the voucher step runs (its device taken out of the set)
// is not put back online by the grant step.
TEST_F(Decisions, AGrantRevokedDuringTheVoucherStepStaysOff) {
  st::add_voucher({"V", mac(90), "active", 30, 3, NOW + 86400, lan_ip(90)});
  st::add_grant({"G", mac(91), 12, "active", 0, 0, std::nullopt, "10.0.12.91"});
  st::connect_clients({{lan_ip(90), mac(90), std::nullopt}, {"10.0.12.91", mac(91), 12}});
  st::neighbour(lan_ip(90), mac(90), "eth1");
  st::neighbour("10.0.12.91", mac(91), "eth0.12");

  taluvex::session::RefreshMark mark;
  taluvex::session::PassReading reading;
  tick(PassKind::plain, 20, mark, reading);
  EXPECT_EQ(st::authorized().at(mac(91)), 20) << "the grant's device waits for its own step";
  // What the admin's revoke does: the row revoked, then the device out of the set.
  taluvex::testing::exec_sql("UPDATE guest_grants SET status='revoked' WHERE name='G'");
  taluvex::nft::remove_authorized_mac(mac(91));
  tick_grants({.elapsed_s = 10, .window_s = 20}, mark, reading);
  EXPECT_FALSE(st::authorized().contains(mac(91))) << "the revoked grant's device is online again";
  EXPECT_EQ(st::authorized().at(mac(90)), 20);
  EXPECT_EQ(st::grant("G").used_s, 0);
}

// What is still active cannot be read for the refresh: no failed read is taken for "nobody
// active". The pass renews no one, bills no one and raises, for the loop's line.
TEST_F(Decisions, ARefreshWhoseReadFailsChangesNothing) {
  st::add_voucher({"V", mac(92), "active", 30, 3, NOW + 86400, lan_ip(92)});
  st::connect_clients({{lan_ip(92), mac(92), std::nullopt}});
  st::neighbour(lan_ip(92), mac(92), "eth1");

  const std::string raised = st::raised_with_table_gone("guest_grants", [] {
    taluvex::session::RefreshMark mark;
    taluvex::session::PassReading reading;
    tick(PassKind::billing, 20, mark, reading);
  });
  EXPECT_NE(raised.find("guest_grants"), std::string::npos) << raised;
  EXPECT_EQ(st::authorized().at(mac(92)), st::CONNECTED_S) << "renewed on a failed read";
  EXPECT_EQ(st::voucher("V").minutes_used, 3) << "billed on a failed read";
}

TEST_F(Decisions, ProcessesPerPassDoNotGrowWithThePresentCustomers) {
  const auto present = [&](int from, int count) {
    std::vector<taluvex::nft::MacTimeout> macs;
    for (int n = from; n < from + count; ++n) {
      st::add_voucher({"P" + std::to_string(n), mac(n), "active", 600, 0, NOW + 86400, lan_ip(n)});
      st::add_grant({"G" + std::to_string(n), mac(n + 100), 12, "active", 0, 0, std::nullopt,
                     "10.0.12." + std::to_string(n)});
      macs.push_back({mac(n), st::CONNECTED_S});
      macs.push_back({mac(n + 100), st::CONNECTED_S});
      st::neighbour(lan_ip(n), mac(n), "eth1");
      st::neighbour("10.0.12." + std::to_string(n), mac(n + 100), "eth0.12");
    }
    taluvex::nft::apply_authorized_changes(macs, {});
  };
  int set_reads = 0;
  const taluvex::nft::internal::ScopedSeams counting(
      {.before_dumping_authorized = [&] { ++set_reads; }});
  const auto processes = [&](PassKind kind) {
    const auto before = fake.calls().size();
    set_reads = 0;
    taluvex::session::RefreshMark mark;
    taluvex::session::PassReading reading;
    tick(kind, 20, mark, reading);
    tick_grants({.elapsed_s = 10, .window_s = 20}, mark, reading);
    std::map<std::string, int> counts;
    const auto calls = fake.calls();
    for (auto it = calls.begin() + before; it != calls.end(); ++it) ++counts[(*it)[0]];
    EXPECT_EQ(set_reads, 1) << "one reading of the set a pass, for both steps";
    return counts;
  };
  present(50, 2);
  const auto billing_few = processes(PassKind::billing);
  const auto plain_few = processes(PassKind::plain);
  present(60, 8);
  EXPECT_EQ(processes(PassKind::billing), billing_few);
  EXPECT_EQ(processes(PassKind::plain), plain_few);
  EXPECT_EQ(plain_few, (std::map<std::string, int>{{"nft", 2}}))
      << "per pass: a refresh transaction for the vouchers and one for the grants; the set and "
         "the neighbour table are read without a process";
}

// A client's rows share a piece; pieces hold at most the bound, unless one client alone has
// more.
TEST(Pieces, EachClientsRowsInOnePiece) {
  using taluvex::session::pieces_of;
  using Pieces = std::vector<std::vector<std::size_t>>;
  const struct {
    std::vector<std::string> macs;
    std::size_t bound;
    Pieces pieces;
  } cases[] = {
      {{}, 2, {}},
      {{"a", "b", "c"}, 2, {{0, 1}, {2}}},
      {{"a", "b", "a"}, 2, {{0, 2}, {1}}},
      {{"a", "b", "b", "a"}, 3, {{0, 3}, {1, 2}}},
      {{"a", "a", "a", "b"}, 2, {{0, 1, 2}, {3}}},
      {{"", "", ""}, 2, {{0, 1}, {2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieces_of(c.macs, c.bound), c.pieces) << taluvex::text::join(c.macs, ",");
  }
}

// A pass stopped between two of its write pieces (here a piece refused by the database; a
// killed daemon leaves the same on disk) has billed the clients of its first pieces. The next
// pass, which keeps nothing from the stopped one, as after a restart, bills the others, each
// once, and no one anew, also a client who added coins or a grant's device that reconnected
// in between (each stamps the row anew): billing or not, it finishes the stopped pass's
// billing. The pass after that bills everyone again.
TEST_F(Decisions, APassStoppedBetweenWritePiecesBillsEachClientOnce) {
  constexpr int CLIENTS = taluvex::session::PIECE_ROWS + 100;
  for (const PassKind next : {PassKind::billing, PassKind::plain}) {
    SCOPED_TRACE(next == PassKind::billing ? "next pass bills" : "next pass does not bill");
    st::fresh_box();
    std::string neighbours;
    std::vector<taluvex::nft::MacTimeout> elements;
    for (int i = 0; i < CLIENTS; ++i) {
      const std::string device = fmt::format("02:00:00:00:{:02x}:{:02x}", i >> 8, i & 255);
      const std::string ip = fmt::format("10.1.{}.{}", i >> 8, i & 255);
      st::add_voucher({fmt::format("V{:04}", i), device, "active", 600, 0, NOW + 86400, ip});
      st::add_grant({fmt::format("G{:04}", i), device, 12, "active", 0, 0, std::nullopt, ip});
      neighbours += "neigh replace " + ip + " lladdr " + device + " dev eth1 nud permanent\n";
      elements.push_back({device, st::CONNECTED_S});
    }
    st::host({"ip", "-batch", "-"}, neighbours);
    ASSERT_TRUE(taluvex::nft::apply_authorized_changes(elements, {}).empty());
    // The database refuses the first billing past the first piece, whichever row it is.
    const std::string bound = std::to_string(taluvex::session::PIECE_ROWS);
    taluvex::testing::exec_sql(
        "CREATE TABLE billings(tbl TEXT PRIMARY KEY, n INTEGER); "
        "INSERT INTO billings VALUES ('vouchers', 0), ('guest_grants', 0); "
        "CREATE TRIGGER stop_v BEFORE UPDATE OF minutes_used ON vouchers BEGIN "
        "SELECT RAISE(ABORT, 'stopped') FROM billings WHERE tbl = 'vouchers' AND n >= " +
        bound + "; UPDATE billings SET n = n + 1 WHERE tbl = 'vouchers'; END; "
        "CREATE TRIGGER stop_g BEFORE UPDATE OF used_s ON guest_grants BEGIN "
        "SELECT RAISE(ABORT, 'stopped') FROM billings WHERE tbl = 'guest_grants' AND n >= " +
        bound + "; UPDATE billings SET n = n + 1 WHERE tbl = 'guest_grants'; END;");
    const std::int64_t stopped_at = taluvex::clock::now_unix();
    EXPECT_THROW(tick(PassKind::billing, 20), std::exception);
    EXPECT_THROW(tick_grants({.elapsed_s = 10, .window_s = 20}), std::exception);
    const auto billed = [](const char* sql) {
      SQLite::Database conn = db::open_db(true);
      return conn.execAndGet(sql).getInt();
    };
    EXPECT_EQ(billed("SELECT COUNT(*) FROM vouchers WHERE minutes_used = 1"),
              taluvex::session::PIECE_ROWS)
        << "the pieces before the stop are written";
    EXPECT_EQ(billed("SELECT COUNT(*) FROM guest_grants WHERE used_s = 10"),
              taluvex::session::PIECE_ROWS);
    taluvex::testing::exec_sql("DROP TRIGGER stop_v; DROP TRIGGER stop_g; DROP TABLE billings;");
    std::string extended;
    std::string reconnected;
    {
      SQLite::Database conn = db::open_db();
      extended = conn.execAndGet("SELECT code FROM vouchers WHERE minutes_used = 1 LIMIT 1")
                     .getString();
      ASSERT_TRUE(taluvex::voucher_life::extend_by_coins(conn, extended,
                                                         {660, 660, NOW + 86400, 10, 10}, NOW + 5));
      SQLite::Statement grant(conn, "SELECT name, mac, client_ip FROM guest_grants "
                                    "WHERE used_s = 10 LIMIT 1");
      ASSERT_TRUE(grant.executeStep());
      reconnected = grant.getColumn(0).getString();
      ASSERT_TRUE(taluvex::guest_grants::activate_grant_in(conn, 12, reconnected,
                                                           grant.getColumn(1).getString(),
                                                           grant.getColumn(2).getString(), NOW + 5));
    }

    // The next pass comes later: the rows it bills for the stopped pass carry that pass's stamp,
    // so that a stop of this one too leaves them billed once.
    taluvex::clock::advance(10);
    tick(next, 20);
    tick_grants({.elapsed_s = 10, .window_s = 20});
    const std::string stamped = " WHERE billed_at = " + std::to_string(stopped_at);
    EXPECT_EQ(billed(("SELECT COUNT(*) FROM vouchers" + stamped).c_str()), CLIENTS);
    EXPECT_EQ(billed(("SELECT COUNT(*) FROM guest_grants" + stamped).c_str()), CLIENTS);
    EXPECT_EQ(billed("SELECT COUNT(*) FROM vouchers WHERE minutes_used = 1"), CLIENTS);
    EXPECT_EQ(billed(("SELECT minutes_used FROM vouchers WHERE code = '" + extended + "'").c_str()),
              1)
        << "the stopped pass's minute of the client who added coins";
    EXPECT_EQ(billed("SELECT COUNT(*) FROM guest_grants WHERE used_s = 10"), CLIENTS);
    EXPECT_EQ(
        billed(("SELECT used_s FROM guest_grants WHERE name = '" + reconnected + "'").c_str()), 10)
        << "the stopped pass's seconds of the grant whose device reconnected";

    tick(PassKind::billing, 20);
    tick_grants({.elapsed_s = 10, .window_s = 20});
    EXPECT_EQ(billed("SELECT COUNT(*) FROM vouchers WHERE minutes_used = 2"), CLIENTS);
    EXPECT_EQ(billed("SELECT COUNT(*) FROM guest_grants WHERE used_s = 20"), CLIENTS);
  }
}

// A writer that begins while a pass writes its pieces, on a connection opened as the services
// open theirs, takes the lock between two pieces instead of waiting for the whole train: a
// piece after its start sees its row. The train is as long as a busy machine could need and
// ends at the first piece that sees the row; a writer that waits for every piece sees none.
TEST_F(Decisions, AWriterGetsInBetweenPieces) {
  constexpr std::size_t MOST_PIECES = 20000;
  struct RowSeen {};
  taluvex::testing::exec_sql("CREATE TABLE writer_marks(n INTEGER)");
  SQLite::Database conn = db::open_db();
  std::atomic<bool> begun = false;
  std::jthread writer;
  std::optional<std::size_t> seen_at;
  const taluvex::session::PieceWrites out = taluvex::session::write_in_pieces(
      conn, taluvex::session::pieces_of(std::vector<std::string>(MOST_PIECES), 1), MOST_PIECES,
      taluvex::session::GRANT_BILLING, taluvex::session::Billing::none, NOW,
      [&](taluvex::session::Updater&, std::size_t i) {
        if (i == 0) {
          writer = std::jthread([&] {
            begun = true;
            db::exec("INSERT INTO writer_marks VALUES (1)");
          });
          while (!begun) std::this_thread::yield();
        }
        if (conn.execAndGet("SELECT COUNT(*) FROM writer_marks").getInt() > 0) {
          seen_at = i;
          throw RowSeen{};
        }
        // Each piece holds the lock for a while, as a piece of 500 rows does.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
      },
      [](std::size_t) { return false; });
  writer.join();
  ASSERT_TRUE(seen_at) << "the writer waited for every piece";
  EXPECT_GT(*seen_at, 0U);
  EXPECT_TRUE(out.failure) << "the train went on past the piece that saw the row";
  EXPECT_EQ(taluvex::testing::count_rows("writer_marks"), 1);
}
