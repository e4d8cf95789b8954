// The dashboard's and the business review's statements over 200,000 vouchers, with and without
// the index on the sale time, and the ESP Vouchers page deep in 100,000 grants. Runs only
// inside tests/support/sandbox (the state database of the box).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "admin/dashboard/business_stats.hpp"
#include "admin/dashboard/dashboard.hpp"
#include "admin/dashboard/esp_grants.hpp"
#include "admin/sales/sale_time.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/config/schema.hpp"

namespace {

namespace admin = taluvex::admin;
namespace db = taluvex::db;

constexpr std::int64_t NOW = 1779000000;
constexpr std::int64_t DAY = 86400;

bool in_sandbox() { return std::filesystem::exists("/run/.taluvex-sandbox"); }

// 200,000 vouchers over the last 400 days, one custom in ten (half of those never used), and
// 100,000 grants on ten VLANs; the index on the sale time made or dropped.
void fill(bool indexed) {
  static bool filled = false;
  if (!filled) {
    std::filesystem::create_directories(std::filesystem::path(db::DB_PATH).parent_path());
    std::filesystem::remove(db::DB_PATH);
    { SQLite::Database made = taluvex::schema::init_db(); }
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction tx(conn);
    SQLite::Statement v(conn,
                        "INSERT INTO vouchers(code, mac, minutes_total, minutes_used, "
                        "validity_minutes, created_at, first_used_at, expires_at, status, source, "
                        "paid_pesos, paid_coins) VALUES(?, ?, 60, 30, 0, ?, ?, 0, 'expired', ?, ?, 0)");
    for (std::int64_t i = 0; i < 200000; ++i) {
      const std::int64_t created = NOW - (i * 400 * DAY) / 200000;
      const bool custom = i % 10 == 0;
      db::bind_all(v, "V" + std::to_string(i), "02:00:00:" + std::to_string(i % 5000), created,
                   custom && i % 20 == 0 ? std::optional<std::int64_t>() : std::optional(created + 60),
                   std::string(custom ? "custom" : "vend"), (i % 4 + 1) * 5);
      v.exec();
      v.reset();
    }
    SQLite::Statement g(conn,
                        "INSERT INTO guest_grants(vlan, ros_id, name, mac, status, created_at, "
                        "updated_at) VALUES(?, ?, ?, '', 'expired', ?, 1)");
    for (std::int64_t i = 0; i < 100000; ++i) {
      db::bind_all(g, 11 + i % 10, "*" + std::to_string(i), "G" + std::to_string(i), NOW - i);
      g.exec();
      g.reset();
    }
    tx.commit();
    filled = true;
  }
  if (indexed) {
    admin::init_sale_ts_index();
  } else {
    db::exec("DROP INDEX IF EXISTS idx_vouchers_sale_ts");
  }
}

void Stats30d(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  fill(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(admin::business_stats::get_business_stats("30d", NOW, 28800));
  }
}
BENCHMARK(Stats30d)->ArgName("indexed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The record's database part and the rest (health, collision, clock) as the page loads it.
void DashboardData(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  fill(state.range(0) != 0);
  taluvex::clock::pin(static_cast<double>(NOW));
  for (auto _ : state) benchmark::DoNotOptimize(admin::dashboard::load_dashboard_data());
  taluvex::clock::unpin();
}
BENCHMARK(DashboardData)->ArgName("indexed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void SoldToday(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  fill(state.range(0) != 0);
  SQLite::Database conn = db::open_db(true);
  for (auto _ : state) {
    SQLite::Statement q = db::statement(conn, admin::dashboard::SOLD_SINCE_SQL, NOW - DAY, NOW - DAY);
    q.executeStep();
    benchmark::DoNotOptimize(q.getColumn(0).getInt64());
  }
}
BENCHMARK(SoldToday)->ArgName("indexed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void EspVouchersDeep(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  fill(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(admin::esp_grants::load_page(std::nullopt, std::nullopt, "50000"));
  }
}
BENCHMARK(EspVouchersDeep)->Unit(benchmark::kMillisecond);

}  // namespace
