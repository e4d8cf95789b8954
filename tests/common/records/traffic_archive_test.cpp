// The traffic archive over the real state database with the time given: samples into m1,
// the rollup of the tiers and their pruning, and the chart series.
#include "common/records/traffic_archive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace ta = taluvex::traffic_archive;
namespace db = taluvex::db;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

namespace {

// A multiple of 86400, so adding whole minutes or hours to it lands exactly on the bucket
// boundaries the expectations name.
constexpr std::int64_t DAY = 1778976000;  // 2026-05-17 00:00 UTC
constexpr std::int64_t H = 3600;
constexpr std::int64_t M = 60;

// bucket, ts_unix, rx, tx, clients_max, cpu_pct (as text: a real shows its fraction), temp_c,
// conntrack
using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                       std::string, std::int64_t, std::int64_t>;

// The condition is pasted into the SQL as it stands, and the default 1 is true for every row.
// Ordering is by bucket name as text first, so back() is the newest row only while a single tier
// is present.
std::vector<Row> rows(const std::string& where = "1") {
  std::vector<Row> out;
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT bucket, ts_unix, rx_bytes, tx_bytes, clients_max, "
                      "CAST(cpu_pct AS TEXT), temp_c, conntrack FROM traffic_archive WHERE " +
                          where + " ORDER BY bucket, ts_unix");
  while (q.executeStep()) {
    out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt64(),
                     q.getColumn(2).getInt64(), q.getColumn(3).getInt64(),
                     q.getColumn(4).getInt64(), q.getColumn(5).getString(),
                     q.getColumn(6).getInt64(), q.getColumn(7).getInt64());
  }
  return out;
}

// Both bounds are inclusive, as in every(), so the two results can be compared directly.
std::vector<std::int64_t> starts(const std::string& bucket, std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (const Row& r : rows("bucket = '" + bucket + "' AND ts_unix >= " + std::to_string(from) +
                           " AND ts_unix <= " + std::to_string(to))) {
    out.push_back(std::get<1>(r));
  }
  return out;
}

// The end is included only when a whole number of steps reaches it. The step must be positive or
// the loop would not end.
std::vector<std::int64_t> every(std::int64_t from, std::int64_t to, std::int64_t step) {
  std::vector<std::int64_t> out;
  for (std::int64_t t = from; t <= to; t += step) out.push_back(t);
  return out;
}

// Rows of one tier every step seconds in [from, to], as earlier samples and rollups left them.
void fill(const std::string& bucket, std::int64_t from, std::int64_t to, std::int64_t step,
          std::int64_t rx) {
  // The recursion emits the start before it tests the end, so equal bounds give one row. Values go
  // in by column position: tx 1, clients 3, cpu 10, temperature 40, conntrack 100, which the
  // rollup checks rely on.
  exec_sql("INSERT INTO traffic_archive WITH RECURSIVE n(t) AS (SELECT " + std::to_string(from) +
           " UNION ALL SELECT t + " + std::to_string(step) + " FROM n WHERE t + " +
           std::to_string(step) + " <= " + std::to_string(to) + ") SELECT '" + bucket + "', t, " +
           std::to_string(rx) + ", 1, 3, 10, 40, 100 FROM n");
}

class TrafficArchive : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The table is created by init(), so it
  // has to follow the fresh database.
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    ta::init();
  }
};

}  // namespace

TEST_F(TrafficArchive, SamplesGoIntoTheirMinute) {
  const std::int64_t noon = DAY + 12 * H;
  ta::record_sample({.rx_delta = -5000, .tx_delta = 300, .clients = 2, .cpu_pct = 7}, noon + 10);
  ta::record_sample({.rx_delta = 1000, .tx_delta = 200, .clients = 1, .cpu_pct = 9, .temp_c = 51,
                     .conntrack = 80},
                    noon + 50);
  // The negative delta counts as 0, so rx is 0 + 1000, while tx adds up to 300 + 200. Clients keep
  // the maximum, 2, and the gauges take the later sample's values.
  EXPECT_EQ(rows(), (std::vector<Row>{{"m1", noon, 1000, 500, 2, "9", 51, 80}}));
  // Still the same minute, so the bytes add up and clients rise to 4. The gauges left at their
  // defaults replace 9, 51 and 80 with zeros. The next sample, one second later, opens a new row.
  ta::record_sample({.rx_delta = 1, .tx_delta = 2, .clients = 4}, noon + 59);
  ta::record_sample({.rx_delta = 5, .tx_delta = 6, .clients = 1}, noon + 60);
  EXPECT_EQ(rows(), (std::vector<Row>{{"m1", noon, 1001, 502, 4, "0", 0, 0},
                                      {"m1", noon + 60, 5, 6, 1, "0", 0, 0}}));
  // The sample time is the clock's when not given.
  taluvex::clock::pin(static_cast<double>(noon + 150));
  // The pinned time is 12:02:30, which falls into the minute starting at 12:02, noon + 120.
  ta::record_sample({.rx_delta = 7});
  taluvex::clock::unpin();
  EXPECT_EQ(std::get<2>(rows().back()), 7);
  EXPECT_EQ(std::get<1>(rows().back()), noon + 120);
}

TEST_F(TrafficArchive, RollupWritesTheCompleteBucketsOnly) {
  const std::int64_t now = DAY + 12 * H + 7 * M + 30;  // 12:07:30 UTC
  // Each tier is seeded up to a different point: m5 stops at 11:25, so 11:30 onwards must come
  // from m1, and h1 stops at 23:00 of the day before, so today's hours must come from m5.
  fill("m1", DAY + 9 * H, DAY + 12 * H + 7 * M, M, 1000);
  fill("m5", DAY + 4 * H, DAY + 11 * H + 25 * M, 5 * M, 7000);
  fill("h1", DAY - 8 * 24 * H, DAY - H, H, 50);

  ta::rollup_and_prune(now);
  const auto snapshot = rows();

  // The bucket of 12:05 ends at 12:10, after now, and is not written yet. The last complete one is
  // 12:00 to 12:05.
  EXPECT_EQ(starts("m5", DAY + 11 * H + 30 * M, DAY + 13 * H),
            every(DAY + 11 * H + 30 * M, DAY + 12 * H, 5 * M));
  // Five minutes of 1000 bytes give 5000. Clients and the gauges are equal in all five rows and
  // come through unchanged.
  EXPECT_EQ(rows("bucket = 'm5' AND ts_unix = " + std::to_string(DAY + 12 * H)),
            (std::vector<Row>{{"m5", DAY + 12 * H, 5000, 5, 3, "10", 40, 100}}));
  // The hour of 12:00 is still running. At the other end the rollup starts at 05:00, although rows
  // for 04:00 were seeded too.
  EXPECT_EQ(starts("h1", DAY, DAY + 13 * H), every(DAY + 5 * H, DAY + 11 * H, H));
  // 11:00 from six stored five-minute rows and the six just rolled up
  EXPECT_EQ(std::get<2>(rows("bucket = 'h1' AND ts_unix = " + std::to_string(DAY + 11 * H))[0]),
            6 * 7000 + 6 * 5000);
  // Eight days of hours were seeded but only seven become day rows: the oldest is not written, and
  // today is not complete.
  EXPECT_EQ(starts("d1", 0, DAY + 24 * H), every(DAY - 7 * 24 * H, DAY - 24 * H, 24 * H));
  EXPECT_EQ(std::get<2>(rows("bucket = 'd1' AND ts_unix = " + std::to_string(DAY - 24 * H))[0]),
            24 * 50);
  // m1 rows starting before now - 3 h are gone
  EXPECT_EQ(starts("m1", 0, DAY + 24 * H).front(), DAY + 9 * H + 8 * M);

  // A second run at the same time must change nothing, which would fail if totals were added to
  // the rows already there.
  ta::rollup_and_prune(now);
  EXPECT_EQ(rows(), snapshot);
}

TEST_F(TrafficArchive, PruneKeepsTheRetention) {
  const std::int64_t now = DAY + 12 * H + 7 * M;
  // Four minutes around the three-hour limit: the two before it go, while the one starting exactly
  // on it stays.
  fill("m1", now - 10800 - 2 * M, now - 10800 + M, M, 1);
  // 5184000 s are 60 days, so this single day row is 61 days old and must go.
  fill("d1", now - 5184000 - 24 * H, now - 5184000 - 24 * H, 24 * H, 1);
  fill("m1", now + H, now + H, M, 1);  // stamped ahead of the clock: kept
  ta::rollup_and_prune(now);
  EXPECT_EQ(starts("m1", 0, now + 2 * H),
            (std::vector<std::int64_t>{now - 10800, now - 10800 + M, now + H}));
  EXPECT_TRUE(starts("d1", 0, now).empty());
}

TEST_F(TrafficArchive, MeanCpuIsStoredRealAndReportedTruncated) {
  const std::int64_t bucket = DAY + 11 * H + 30 * M;
  ta::record_sample({.cpu_pct = 10}, bucket);
  ta::record_sample({.cpu_pct = 11}, bucket + M);
  // By 11:37:30 the bucket 11:30 to 11:35 is complete, so both samples are averaged: (10 + 11) / 2
  // = 10.5.
  ta::rollup_and_prune(bucket + 7 * M + 30);
  EXPECT_EQ(std::get<5>(rows("bucket = 'm5'")[0]), "10.5");
  // One point rather than two shows that this range is served from the five-minute tier.
  const auto chart = ta::query("6h", bucket + 7 * M + 30);
  ASSERT_EQ(chart["points"].size(), 1u);
  EXPECT_EQ(chart["points"][0]["cpu_pct"], 10);
}

TEST_F(TrafficArchive, QueryServesTheRange) {
  const std::int64_t now = DAY + 12 * H + 30;
  ta::record_sample({.rx_delta = 7'500'000, .tx_delta = 7'499, .clients = 3, .cpu_pct = 12,
                     .temp_c = 45},
                    now - H);  // its minute starts 30 s before from_ts: left out
  ta::record_sample({.rx_delta = 7'500'000, .tx_delta = 7'499, .clients = 3, .cpu_pct = 12,
                     .temp_c = 45},
                    now - 30 * M);
  ta::record_sample({.rx_delta = 60, .tx_delta = 1}, now);  // the current, partial minute
  ta::record_sample({.rx_delta = 5, .tx_delta = 5}, now + 10 * M);  // ahead of the clock
  // The answer repeats 2h as its range yet spans 3600 s in one-minute buckets. Rates are
  // truncated: 7500000 bytes * 8 / 60 s are 1000 kbit/s, while 7499 bytes stay just under 1 and
  // give 0. The row ahead of the clock is served and counted too: 7500000 + 60 + 5 = 7500065.
  const auto chart = ta::query("2h", now);
  EXPECT_EQ(chart.dump(),
            R"({"range":"2h","bucket_secs":60,"points":[)"
            R"({"ts":1779017400,"down_kbps":1000,"up_kbps":0,"clients":3,"cpu_pct":12,"temp_c":45},)"
            R"({"ts":1779019200,"down_kbps":0,"up_kbps":0,"clients":0,"cpu_pct":0,"temp_c":0},)"
            R"({"ts":1779019800,"down_kbps":0,"up_kbps":0,"clients":0,"cpu_pct":0,"temp_c":0}],)"
            R"("from_ts":1779015630,"to_ts":1779019230,"span_secs":3600,"resolution":"1 minute",)"
            R"("total_rx_bytes":7500065,"total_tx_bytes":7505})");

  const auto day = ta::query("7d", now);
  EXPECT_EQ(day["bucket_secs"], 3600);
  EXPECT_EQ(day["span_secs"], 604800);
  EXPECT_EQ(day["resolution"], "1 hour");
}

TEST_F(TrafficArchive, MissingTableGivesTheEmptyRecord) {
  exec_sql("DROP TABLE traffic_archive");
  // The level is lowered before the capture starts, so that messages logged at debug reach it as
  // well.
  spdlog::set_level(spdlog::level::debug);
  LogCapture logs;
  // Without the table the record keeps its full shape, with no points and zero totals; from_ts is
  // still DAY less 30 days.
  EXPECT_EQ(ta::query("30d", DAY).dump(),
            R"({"range":"30d","bucket_secs":86400,"points":[],"from_ts":1776384000,)"
            R"("to_ts":1778976000,"span_secs":2592000,"resolution":"1 day","total_rx_bytes":0,)"
            R"("total_tx_bytes":0})");
  ta::record_sample({.rx_delta = 1}, DAY);
  ta::rollup_and_prune(DAY);
  // The whole list is compared, so each of the three calls must swallow its error and log exactly
  // one line.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "history query failed: no such table: traffic_archive",
                              "record_sample failed: no such table: traffic_archive",
                              "rollup_and_prune failed: no such table: traffic_archive"}));
  // Calling init() again brings the table back, and sampling resumes without further setup.
  ta::init();
  ta::record_sample({.rx_delta = 1}, DAY);
  EXPECT_EQ(rows().size(), 1u);
}
