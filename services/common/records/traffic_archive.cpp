/*
 * Keeps traffic history in one SQLite table, traffic_archive, at several resolutions told apart by
 * the bucket column. record_sample merges samples into rows of the finest tier, rollup_and_prune
 * builds the coarser tiers from them and deletes rows past their retention, and query returns one
 * tier as points for a chart. The functions share no state but that table, which init creates, so
 * init has to come first. A database failure in recording, rollup or query is logged at debug and
 * not thrown.
 */
#include "common/records/traffic_archive.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/records/create_tables.hpp"

namespace taluvex::traffic_archive {

namespace {

// (destination, source): each coarse tier is built from the next finer one.
constexpr std::pair<const Tier&, const Tier&> ROLLUP_CHAIN[] = {
    {TIERS[1], TIERS[0]},
    {TIERS[2], TIERS[1]},
    {TIERS[3], TIERS[2]},
};

// Each pass recomputes this many complete destination buckets, a window that lies within
// the source tier's retention, so every recomputed bucket still has all its source rows.
constexpr std::int64_t RECOMPUTED_BUCKETS = 7;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("traffic_archive");
  return l;
}

// The start of the slot holding ts: with a size of 60, 125 gives 120, and 120 stays 120.
std::int64_t align(std::int64_t ts, std::int64_t size) { return text::floor_div(ts, size) * size; }

const Tier& tier_named(const char* name) {
  return *std::find_if(std::begin(TIERS), std::end(TIERS),
                       [&](const Tier& t) { return std::strcmp(t.name, name) == 0; });
}

// An unknown key falls back to the first entry of RANGES, so query needs no error path for it.
const Range& range_for(const std::string& key) {
  const auto it = std::find_if(std::begin(RANGES), std::end(RANGES),
                               [&](const Range& r) { return key == r.key; });
  return it == std::end(RANGES) ? RANGES[0] : *it;
}

// The source rows' bytes summed, peaks kept, the CPU gauge averaged: a mean that is not
// whole stays a real in the INTEGER column.
std::string rollup_sql(const Tier& dst, const Tier& src) {
  // Running this again over the same window is harmless: a destination row is replaced by freshly
  // computed sums, not added to. The two placeholders take the window's start, inclusive, and its
  // end, exclusive.
  return fmt::format(
      "INSERT OR REPLACE INTO traffic_archive (bucket, ts_unix, rx_bytes, tx_bytes, "
      "clients_max, cpu_pct, temp_c, conntrack) SELECT '{0}', (ts_unix / {2}) * {2}, "
      "SUM(rx_bytes), SUM(tx_bytes), MAX(clients_max), AVG(cpu_pct), MAX(temp_c), "
      "MAX(conntrack) FROM traffic_archive WHERE bucket = '{1}' AND ts_unix >= ? AND ts_unix "
      "< ? GROUP BY (ts_unix / {2})",
      dst.name, src.name, dst.bucket_secs);
}

// Bytes of a bucket as kilobits per second of its length, the fraction dropped.
std::int64_t kbps(std::int64_t bytes, std::int64_t bucket_secs) {
  // 750000 bytes in a 60-second bucket are 6000 kilobits, so 100.
  return static_cast<std::int64_t>(static_cast<double>(bytes) * 8.0 / 1000.0 /
                                   static_cast<double>(bucket_secs));
}

}  // namespace

void init() { records::create_tables(SCHEMA_SQL, *logger(), "traffic_archive"); }

void record_sample(const Sample& sample, std::optional<std::int64_t> now) {
  const std::int64_t slot = align(now.value_or(clock::now_unix()), TIERS[0].bucket_secs);
  try {
    // Samples falling in one slot share a row: bytes add up, clients_max keeps the peak, and the
    // gauges hold the latest sample. A negative delta counts as 0, so it cannot lower a stored
    // total.
    db::exec(
        "INSERT INTO traffic_archive (bucket, ts_unix, rx_bytes, tx_bytes, clients_max, "
        "cpu_pct, temp_c, conntrack) VALUES ('m1', ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(bucket, "
        "ts_unix) DO UPDATE SET rx_bytes = rx_bytes + excluded.rx_bytes, tx_bytes = tx_bytes + "
        "excluded.tx_bytes, clients_max = MAX(clients_max, excluded.clients_max), cpu_pct = "
        "excluded.cpu_pct, temp_c = excluded.temp_c, conntrack = excluded.conntrack",
        slot, std::max<std::int64_t>(0, sample.rx_delta),
        std::max<std::int64_t>(0, sample.tx_delta), sample.clients, sample.cpu_pct,
        sample.temp_c, sample.conntrack);
  } catch (const std::exception& e) {
    logger()->debug("record_sample failed: {}", e.what());
  }
}

void rollup_and_prune(std::optional<std::int64_t> now) {
  const std::int64_t ts = now.value_or(clock::now_unix());
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn = db::begin_immediate(conn);
    // The chain runs from fine to coarse, so each step reads rows the step before has just
    // refreshed.
    for (const auto& [dst, src] : ROLLUP_CHAIN) {
      // The bucket still filling is left out. With 3600-second buckets and ts 100000, the current
      // one starts at 97200 and the latest complete one at 93600; the window runs from 72000 up to
      // but not including 97200, seven buckets.
      const std::int64_t latest_complete = align(ts, dst.bucket_secs) - dst.bucket_secs;
      SQLite::Statement q(conn, rollup_sql(dst, src));
      db::bind_all(q, latest_complete - (RECOMPUTED_BUCKETS - 1) * dst.bucket_secs,
                   latest_complete + dst.bucket_secs);
      q.exec();
    }
    // Pruning comes after the rollups, so that rows about to expire are still counted in the
    // coarser tier.
    for (const Tier& tier : TIERS) {
      SQLite::Statement q(conn, "DELETE FROM traffic_archive WHERE bucket=? AND ts_unix < ?");
      db::bind_all(q, std::string(tier.name), ts - tier.retention_secs);
      q.exec();
    }
    // An exception before this point rolls back rollups and deletions together when txn is
    // destroyed.
    txn.commit();
  } catch (const std::exception& e) {
    logger()->debug("rollup_and_prune failed: {}", e.what());
  }
}

nlohmann::ordered_json query(const std::string& range_key, std::optional<std::int64_t> now) {
  const Range& range = range_for(range_key);
  const Tier& tier = tier_named(range.tier);
  const std::int64_t ts = now.value_or(clock::now_unix());
  const std::int64_t since = ts - range.span_secs;
  nlohmann::ordered_json result = {
      {"range", range_key},
      {"bucket_secs", tier.bucket_secs},
      {"points", nlohmann::ordered_json::array()},
      {"from_ts", since},
      {"to_ts", ts},
      {"span_secs", range.span_secs},
      {"resolution", tier.label},
      {"total_rx_bytes", 0},
      {"total_tx_bytes", 0},
  };
  std::int64_t total_rx = 0;
  std::int64_t total_tx = 0;
  // Points and totals are gathered apart from result, so a failure midway returns an empty series
  // with zero totals, not a partial one.
  nlohmann::ordered_json points = nlohmann::ordered_json::array();
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn,
                        "SELECT ts_unix, rx_bytes, tx_bytes, clients_max, cpu_pct, temp_c, "
                        "conntrack FROM traffic_archive WHERE bucket = ? AND ts_unix >= ? "
                        "ORDER BY ts_unix");
    // A bucket that began before since is left out, even if it reaches into the range.
    db::bind_all(q, std::string(tier.name), since);
    while (q.executeStep()) {
      const std::int64_t rx = q.getColumn("rx_bytes").getInt64();
      const std::int64_t tx = q.getColumn("tx_bytes").getInt64();
      total_rx += rx;
      total_tx += tx;
      points.push_back({
          {"ts", q.getColumn("ts_unix").getInt64()},
          {"down_kbps", kbps(rx, tier.bucket_secs)},
          {"up_kbps", kbps(tx, tier.bucket_secs)},
          {"clients", q.getColumn("clients_max").getInt64()},
          {"cpu_pct", static_cast<std::int64_t>(std::trunc(q.getColumn("cpu_pct").getDouble()))},
          {"temp_c", q.getColumn("temp_c").getInt64()},
      });
    }
  } catch (const std::exception& e) {
    logger()->debug("history query failed: {}", e.what());
    return result;
  }
  result["points"] = std::move(points);
  result["total_rx_bytes"] = total_rx;
  result["total_tx_bytes"] = total_tx;
  return result;
}

}  // namespace taluvex::traffic_archive
