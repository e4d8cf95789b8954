// The rate solver, which the portal runs on every status poll while a customer pays.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

#include "common/config/schema.hpp"
#include "common/access/voucher.hpp"

namespace v = taluvex::voucher;

namespace {

std::vector<v::Rate> seeded_rates() {
  std::vector<v::Rate> out;
  for (const auto& s : taluvex::schema::DEFAULT_RATES) {
    out.push_back(v::Rate{s.coins, s.minutes, s.validity_minutes, s.name, true, s.locked != 0});
  }
  return out;
}

// An operator with a long price list: 1 to 20 coins, dearer steps slightly cheaper per coin.
std::vector<v::Rate> twenty_rates() {
  std::vector<v::Rate> out;
  for (std::int64_t coins = 1; coins <= 20; ++coins) {
    const std::int64_t minutes = 10 * coins + (coins * coins) % 7;
    out.push_back(v::Rate{coins, minutes, 3 * minutes, fmt::format("P{}", coins)});
  }
  return out;
}

const std::vector<v::Rate> SEEDED = seeded_rates();
const std::vector<v::Rate> TWENTY = twenty_rates();

void run_one(benchmark::State& state, const std::vector<v::Rate>& rates) {
  const std::int64_t coins = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(v::find_optimal_combo(coins, rates));
}

// Every coin count a purchase passes through, 1 to 50; per_call is the mean time of one call.
void run_sweep(benchmark::State& state, const std::vector<v::Rate>& rates) {
  for (auto _ : state) {
    for (std::int64_t coins = 1; coins <= 50; ++coins) {
      benchmark::DoNotOptimize(v::find_optimal_combo(coins, rates));
    }
  }
  state.counters["per_call"] = benchmark::Counter(
      50, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SeededRates(benchmark::State& state) { run_one(state, SEEDED); }
void BM_TwentyRates(benchmark::State& state) { run_one(state, TWENTY); }
void BM_SeededRatesSweep(benchmark::State& state) { run_sweep(state, SEEDED); }
void BM_TwentyRatesSweep(benchmark::State& state) { run_sweep(state, TWENTY); }

}  // namespace

BENCHMARK(BM_SeededRates)->Arg(1)->Arg(10)->Arg(25)->Arg(50);
BENCHMARK(BM_TwentyRates)->Arg(1)->Arg(10)->Arg(25)->Arg(50);
BENCHMARK(BM_SeededRatesSweep);
BENCHMARK(BM_TwentyRatesSweep);
