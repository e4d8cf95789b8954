// Two sessions on one device, writers that must never outwait their busy time-out while a pass
// runs its commands, a pass that cannot get the write lock, the renewal a late pass makes
// first, and a pass's processes that do not grow with the customers present.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/firewall/tc/internal.hpp"
#include "session/effects.hpp"
#include "session/grant_pass.hpp"
#include "session/voucher_pass.hpp"
#include "session_support.hpp"

namespace st = taluvex::session::testing;
namespace db = taluvex::db;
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
  tick(true, 20);
  EXPECT_EQ(st::voucher("V").status, "expired");
  EXPECT_EQ(st::client_objects(lan_ip(40), device), st::ALL_OBJECTS);
  EXPECT_FALSE(logs.contains("shaping torn down"));
  tick_grants(10, 20);
  EXPECT_EQ(st::grant("G").used_s, 10);
  EXPECT_EQ(st::authorized().at(device), 20);

  taluvex::testing::exec_sql("UPDATE guest_grants SET expires_at = 1800000000 WHERE name='G'");
  tick_grants(10, 20);
  EXPECT_EQ(st::grant("G").status, "expired");
  EXPECT_EQ(st::client_objects(lan_ip(40), device), st::NO_OBJECTS);
}

// nft and tc take seconds here, so a write lock held across them would make these writers
// wait past their 5 s busy time-out, and the coin or sale would be lost.
TEST_F(Decisions, WritersNeverWaitOnAPassRunningItsCommands) {
  st::add_voucher({"END41", mac(41), "active", 30, 3, NOW, lan_ip(41)});
  st::connect_clients({{lan_ip(41), mac(41), std::nullopt}});
  stand_ins.sleep("nft", "-f -", 3);
  // The kernel slow to take the shaping's deletions (each round of them).
  taluvex::tc::internal::before_deleting_objects = [](const auto&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };

  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0, coins = 0, sales = 0;
  const auto writer = [&](auto write, std::atomic<int>& done, std::chrono::milliseconds every) {
    while (!stop) {
      try {
        SQLite::Database conn = db::open_db(false);
        write(conn);
        ++done;
      } catch (const std::exception&) {
        ++failures;
      }
      std::this_thread::sleep_for(every);
    }
  };
  std::thread coin_daemon(writer, [](SQLite::Database& conn) {
    db::exec_in(conn, "INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (1, 1)");
  }, std::ref(coins), std::chrono::milliseconds(1000));
  std::thread portal(writer, [&](SQLite::Database& conn) {
    SQLite::Transaction txn = db::begin_immediate(conn);
    SQLite::Statement q(conn,
                        "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, "
                        "created_at, expires_at, status, source, paid_pesos, paid_coins) "
                        "VALUES (?, '', 60, 120, 1, 9999999999, 'pending', 'vend', 5, 5)");
    q.bind(1, "SALE" + std::to_string(sales.load()));
    q.exec();
    txn.commit();
  }, std::ref(sales), std::chrono::milliseconds(300));

  const auto started = std::chrono::steady_clock::now();
  tick(true, 20);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  coin_daemon.join();
  portal.join();
  taluvex::tc::internal::before_deleting_objects = nullptr;

  EXPECT_GT(took, std::chrono::seconds(5)) << "the pass's commands outlast a busy time-out";
  EXPECT_EQ(st::voucher("END41").status, "expired");
  EXPECT_EQ(failures, 0);
  SQLite::Database conn = db::open_db(true);
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM coin_events").getInt(), coins.load());
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM vouchers WHERE code LIKE 'SALE%'").getInt(),
            sales.load());
  // How many sales fit in the pass depends on the machine; that they went on at all, none
  // refused (above), is what the pass must allow.
  EXPECT_GT(sales.load(), 0);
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
    EXPECT_THROW(tick(true, 20), std::exception);
    EXPECT_THROW(tick_grants(10, 20), std::exception);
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
  const auto processes = [&](bool bill) {
    const auto before = fake.calls().size();
    tick(bill, 20);
    tick_grants(10, 20);
    std::map<std::string, int> counts;
    const auto calls = fake.calls();
    for (auto it = calls.begin() + before; it != calls.end(); ++it) ++counts[(*it)[0]];
    return counts;
  };
  present(50, 2);
  const auto billing_few = processes(true);
  const auto plain_few = processes(false);
  present(60, 8);
  EXPECT_EQ(processes(true), billing_few);
  EXPECT_EQ(processes(false), plain_few);
  EXPECT_EQ(plain_few, (std::map<std::string, int>{{"nft", 4}}))
      << "per pass: the set and one refresh transaction; the neighbour table needs no process";
}
