// The rolling history of WAN traffic and box health behind the dashboard charts, sized
// against the write wear of the SD card: one sample row a minute, coarser tiers derived by
// rollup, every tier pruned to its retention so the table never grows past a fixed bound.
// Rows hold the traffic moved during their bucket (deltas, a negative one clamped to 0), so
// a rollup is a plain sum and a counter reset cannot inject a spike. Buckets are aligned to
// the unix epoch: hours and days are UTC ones.
//
// Best-effort throughout: a failure is logged at debug level and swallowed, never disturbing
// the caller's billing or data plane. This module alone creates the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/base/json.hpp"

namespace taluvex::traffic_archive {

inline constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS traffic_archive (
    bucket      TEXT NOT NULL,
    ts_unix     INTEGER NOT NULL,
    rx_bytes    INTEGER NOT NULL DEFAULT 0,
    tx_bytes    INTEGER NOT NULL DEFAULT 0,
    clients_max INTEGER NOT NULL DEFAULT 0,
    cpu_pct     INTEGER NOT NULL DEFAULT 0,
    temp_c      INTEGER NOT NULL DEFAULT 0,
    conntrack   INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (bucket, ts_unix)
);
)sql";

struct Tier {
  const char* name;
  std::int64_t bucket_secs;
  std::int64_t retention_secs;
  const char* label;
};
// Finest first: the order of rollup and of pruning.
inline constexpr Tier TIERS[] = {
    {"m1", 60, 10'800, "1 minute"},
    {"m5", 300, 172'800, "5 minutes"},
    {"h1", 3'600, 1'209'600, "1 hour"},
    {"d1", 86'400, 5'184'000, "1 day"},
};

struct Range {
  const char* key;
  const char* tier;
  std::int64_t span_secs;
};
// Any other key is served as the first.
inline constexpr Range RANGES[] = {
    {"1h", "m1", 3'600},     {"6h", "m5", 21'600},     {"24h", "m5", 86'400},
    {"7d", "h1", 604'800},   {"30d", "d1", 2'592'000},
};

struct Sample {
  std::int64_t rx_delta = 0;  // WAN bytes received since the previous sample
  std::int64_t tx_delta = 0;  // WAN bytes sent since the previous sample
  std::int64_t clients = 0;   // customers online
  std::int64_t cpu_pct = 0;
  std::int64_t temp_c = 0;
  std::int64_t conntrack = 0;
};

// Times below are unix seconds; an absent now is the clock's.

void init();
// Into the minute's m1 row: bytes add up, the client count keeps its maximum, the three
// gauges take the latest sample's values.
void record_sample(const Sample& sample, std::optional<std::int64_t> now = std::nullopt);
// Recomputes the seven most recent complete buckets of m5 from m1, h1 from m5, d1 from h1
// (never the current, incomplete one), then prunes every tier, all in one transaction.
// A second call with the same now changes nothing.
void rollup_and_prune(std::optional<std::int64_t> now = std::nullopt);
// The chart series of the range: keys range, bucket_secs, points (ts, down_kbps, up_kbps,
// clients, cpu_pct, temp_c; oldest first), from_ts, to_ts, span_secs, resolution,
// total_rx_bytes, total_tx_bytes. On failure the same record with no points.
nlohmann::ordered_json query(const std::string& range_key = "1h",
                             std::optional<std::int64_t> now = std::nullopt);

}  // namespace taluvex::traffic_archive
