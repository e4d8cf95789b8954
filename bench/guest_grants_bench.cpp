// The operator's grant page over a store that never forgets: one page of query_grants and the
// status chips of status_counts, over 10,000 and 100,000 grants. Uses the state database, so it
// runs inside tests/support/sandbox.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "common/base/db.hpp"
#include "common/access/guest_grants.hpp"
#include "common/config/schema.hpp"

namespace gg = taluvex::guest_grants;
namespace db = taluvex::db;

namespace {

// Picked by i % 8, so half the grants are expired and an eighth each idle, paused, active and
// revoked: 1,250 active ones in 10,000.
constexpr const char* STATUSES[] = {"expired", "expired", "expired", "idle",
                                    "paused",  "active",  "revoked", "expired"};

// Boards on ten VLANs, most grants long expired, as on a box that has sold for months.
void fill_store(std::int64_t grants) {
  // The write-ahead log and its index go with the main file, so that no rows of the previous size
  // carry over.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::string(db::DB_PATH) + suffix);
  }
  SQLite::Database conn = taluvex::schema::init_db();
  // One transaction spares a commit per row; if an insert throws, its destructor rolls everything
  // back.
  SQLite::Transaction tx(conn);
  SQLite::Statement insert(conn,
                           "INSERT INTO guest_grants(vlan, ros_id, name, comment, mac, status, "
                           "created_at, updated_at) VALUES (?, ?, ?, '60m|5|Vendo|1440m', ?, ?, "
                           "?, ?)");
  for (std::int64_t i = 1; i <= grants; ++i) {
    // The low 24 bits of i fill the last three octets: 100,000 is 0x0186a0 and gives
    // 02:00:00:01:86:a0.
    const std::string mac =
        fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", i >> 16 & 0xff, i >> 8 & 0xff, i & 0xff);
    const std::int64_t created = 1'700'000'000 + i * 30;
    insert.bind(1, 11 + i % 10);
    insert.bind(2, fmt::format("*{:X}", i));
    // The multiplier and the modulus share no factor, so names stay distinct at these sizes yet
    // out of insertion order: 1 gives C7919, 127 gives C5710.
    insert.bind(3, fmt::format("C{}", i * 7919 % 1'000'003));
    insert.bind(4, mac);
    insert.bind(5, STATUSES[i % std::size(STATUSES)]);
    insert.bind(6, created);
    insert.bind(7, created);
    insert.exec();
    insert.reset();
  }
  tx.commit();
}

// The library may call a benchmark several times per size while it settles the iteration count;
// only a change of size refills, outside the timed loop.
void ensure_store(std::int64_t grants) {
  static std::int64_t filled = 0;
  if (filled == grants) return;
  fill_store(grants);
  filled = grants;
}

void BM_QueryGrantsFirstPage(benchmark::State& state) {
  ensure_store(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(gg::query_grants());
}

void BM_QueryGrantsActiveWithSearch(benchmark::State& state) {
  ensure_store(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(gg::query_grants("active", "C12"));
}

void BM_QueryGrantsDeepPage(benchmark::State& state) {
  ensure_store(state.range(0));
  const std::int64_t offset = state.range(0) / 2;
  for (auto _ : state) benchmark::DoNotOptimize(gg::query_grants("all", "", offset, 50));
}

void BM_StatusCounts(benchmark::State& state) {
  ensure_store(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(gg::status_counts());
}

// Only grants from 65,536 on have this MAC prefix: none of 10,000, but 34,465 of 100,000.
void BM_StatusCountsWithSearch(benchmark::State& state) {
  ensure_store(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(gg::status_counts("02:00:00:01"));
}

}  // namespace

// Run in this order, the sizes alternate, so each of the ten runs starts with a refill.
BENCHMARK(BM_QueryGrantsFirstPage)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryGrantsActiveWithSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryGrantsDeepPage)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusCounts)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusCountsWithSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
