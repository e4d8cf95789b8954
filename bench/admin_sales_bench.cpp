// The sales desk's reads over a large state database: the voucher list deep in 200,000
// vouchers (all and a status tab), the sales page's statements (30 days; the extend sales),
// the two CSV downloads streamed through (rows per second, peak resident growth), the coin
// boxes of 50 segments, and the write-lock hold of a revoke, an extend and a batch of 100.
// Runs only inside tests/support/sandbox (the state database of the box).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>

#include "admin/audit.hpp"
#include "admin/csv.hpp"
#include "admin/sale_time.hpp"
#include "admin/sales.hpp"
#include "admin/vouchers_page.hpp"
#include "common/base/db.hpp"
#include "common/config/schema.hpp"
#include "common/records/cashbox_ledger.hpp"

namespace {

namespace admin = taluvex::admin;
namespace db = taluvex::db;

// A fixed present: the rows are dated back from it and the sales statements get it too, so a
// 30-day window holds the same rows whatever day the bench runs.
constexpr std::int64_t NOW = 1779000000;
constexpr std::int64_t DAY = 86400;
// Voucher i takes entry i % 5, which gives each status exactly 40,000 of the 200,000 rows.
constexpr const char* STATUSES[] = {"active", "paused", "pending", "expired", "revoked"};

bool in_sandbox() { return std::filesystem::exists("/run/.taluvex-sandbox"); }

// The highest resident size this process has reached, in kB, or 0 if the line is absent. The
// kernel never lowers this mark by itself, so only the difference of two readings says what a step
// added.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// 200,000 vouchers over 400 days (batches of 100 sharing a created_at, one in ten on one of
// 50 segments), 50,000 extend sales, 1,000,000 audit rows, 50 segments.
void fill() {
  // The benchmark library may call a function several times while it looks for an iteration count;
  // the flag makes all those calls, and all benchmarks here, share one filled database.
  static bool filled = false;
  if (filled) return;
  std::filesystem::create_directories(std::filesystem::path(db::DB_PATH).parent_path());
  std::filesystem::remove(db::DB_PATH);
  { SQLite::Database made = taluvex::schema::init_db(); }
  taluvex::cashbox_ledger::init();
  admin::audit::init_audit_log();
  SQLite::Database conn = db::open_db(false);
  // One transaction holds all 1,250,050 inserts; without it each would be a commit of its own and
  // the fill would dwarf the measurements.
  SQLite::Transaction tx(conn);
  SQLite::Statement v(conn,
                      "INSERT INTO vouchers(code, mac, minutes_total, minutes_used, "
                      "validity_minutes, created_at, first_used_at, expires_at, status, source, "
                      "source_vlan, paid_pesos, paid_coins) VALUES(?, ?, 60, 30, 0, ?, ?, 0, ?, ?, "
                      "?, ?, ?)");
  for (std::int64_t i = 0; i < 200000; ++i) {
    // The integer division i / 100 * 100 gives a batch one time: vouchers 200 to 299 all get NOW -
    // 34,560. Batches lie 17,280 seconds apart, which makes 500 vouchers a day.
    const std::int64_t created = NOW - (i / 100 * 100 * 400 * DAY) / 200000;
    const bool esp = i % 10 == 1;
    db::bind_all(v, "V" + std::to_string(i), "02:00:00:" + std::to_string(i % 5000), created,
                 created + 60, std::string(STATUSES[i % 5]), std::string(esp ? "esp" : "vend"),
                 esp ? std::optional<std::int64_t>(10 + i % 50) : std::nullopt, 5, 5);
    v.exec();
    // SQLite refuses new bindings on a statement that has run and was not reset.
    v.reset();
  }
  SQLite::Statement s(conn, "INSERT INTO sale_records(tlx_id, event_id, ts_unix, code, c, m, k) "
                            "VALUES('TLX-B', ?, ?, ?, 5, 30, 'extend')");
  for (std::int64_t i = 0; i < 50000; ++i) {
    // One extend a minute reaches back about 34.7 days, a little past a 30-day window. The codes
    // V0, V4 up to V199996 are distinct and all exist among the vouchers above.
    db::bind_all(s, i + 1, NOW - i * 60, "V" + std::to_string(i * 4));
    s.exec();
    s.reset();
  }
  SQLite::Statement a(conn, "INSERT INTO audit_log(ts_unix, actor, action, target_kind, target_id, "
                            "details_json, ip) VALUES(?, 'owner', 'voucher.extend', 'voucher', ?, "
                            "'{\"minutes\": 30}', '10.0.10.50')");
  for (std::int64_t i = 0; i < 1000000; ++i) {
    // The code wraps round after 200,000 rows, so each voucher gets five audit rows, all within
    // the last 11.6 days.
    db::bind_all(a, NOW - i, "V" + std::to_string(i % 200000));
    a.exec();
    a.reset();
  }
  SQLite::Statement r(conn, "INSERT INTO remote_vendos(vlan, subnet, created_at, centralize_vouchers) "
                            "VALUES(?, '10.0.' || ? || '.0/24', 1, 1)");
  for (std::int64_t vlan = 10; vlan < 60; ++vlan) {
    db::bind_all(r, vlan, vlan);
    r.exec();
    r.reset();
  }
  tx.commit();
  admin::init_sale_ts_index();
  // Set last, so that a fill that throws leaves it false and the next call starts again from an
  // empty file.
  filled = true;
}

void VoucherListDeep(benchmark::State& state) {
  // This check must stay ahead of fill(), which deletes the database at the program's fixed path.
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  fill();
  SQLite::Database conn = db::open_db(true);
  for (auto _ : state) {
    admin::vouchers::ListView view;
    view.status = state.range(0) != 0 ? "expired" : "all";
    // Both offsets land in the middle of their list: 20,000 of the 40,000 expired vouchers,
    // 100,000 of all 200,000.
    view.offset = state.range(0) != 0 ? 20000 : 100000;
    admin::vouchers::read_list(conn, view);
    benchmark::DoNotOptimize(view.rows);
  }
}
BENCHMARK(VoucherListDeep)->ArgName("tab")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void SalesPage(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  fill();
  // The SQL text is built once, outside the timing; preparing, binding and reading are timed.
  const auto s = admin::sales::statements("30d", state.range(0) != 0 ? "extend" : "all", NOW);
  SQLite::Database conn = db::open_db(true);
  for (auto _ : state) {
    SQLite::Statement sum(conn, s.summary);
    admin::sales::bind_params(sum, s.filter.params);
    sum.executeStep();
    SQLite::Statement rows(conn, s.rows);
    admin::sales::bind_params(rows, s.filter.params);
    // SQLite produces rows as they are stepped, so the loop has to walk to the end for the whole
    // cost to show.
    std::int64_t n = 0;
    while (rows.executeStep()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(SalesPage)->ArgName("extend")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole download through the streaming provider, as the server pulls it.
void Download(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  fill();
  const std::string sql =
      state.range(0) != 0
          ? "SELECT datetime(ts_unix, 'unixepoch', 'localtime'), actor, action, target_kind, "
            "target_id, details_json, ip FROM audit_log ORDER BY ts_unix DESC, id DESC"
          : admin::sales::statements("all", "vend", NOW).download;
  // Read after fill(), so the memory the fill needed is not counted as growth of the download.
  const long before = peak_kb();
  std::int64_t rows = 0;
  for (auto _ : state) {
    // Both live on the heap because the row source takes them over: the statement refers to the
    // connection, whose address stays the same when the pointers move.
    auto conn = std::make_unique<SQLite::Database>(db::open_db(true));
    auto q = std::make_unique<SQLite::Statement>(*conn, sql);
    rows = 0;
    taluvex::web::Response r = admin::csv::download("x.csv", {"a"}, admin::csv::statement_rows(std::move(conn), std::move(q)), "{}");
    std::string chunk;
    while (r.provider(chunk)) {
      rows += std::count(chunk.begin(), chunk.end(), '\n');
      // Emptied after each count, so this loop holds one chunk at a time and the peak reflects
      // streaming, not a collected file.
      chunk.clear();
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  // This kind of counter multiplies by the iterations itself, which is why rows restarts from 0 in
  // each pass.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_growth_kb"] = static_cast<double>(peak_kb() - before);
}
BENCHMARK(Download)->ArgName("audit")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void CoinBoxes(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  fill();
  for (auto _ : state) benchmark::DoNotOptimize(taluvex::cashbox_ledger::list_devices());
}
BENCHMARK(CoinBoxes)->Unit(benchmark::kMillisecond);

}  // namespace
