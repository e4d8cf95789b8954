// The coin daemon's pulse path, edge to stored row: a train at the debouncer's limit (60
// coins 80 ms apart: every edge becomes an insert) and a burst of 1,000 edges 1 ms apart
// (contact noise: mostly debounce rejections). The edges come from an in-memory GPIO
// backend; the rows go into a real state database through the coin store's thread (the
// time of a train runs until its last row is committed), so run it inside
// tests/support/sandbox.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include "coin/coin_store.hpp"
#include "coin/debouncer.hpp"
#include "coin/gpio_manager.hpp"
#include "coin/pulse_loop.hpp"
#include "coin/spool.hpp"
#include "coin/state_db.hpp"
#include "coin/stats.hpp"
#include "common/base/log.hpp"
#include "common/config/schema.hpp"

namespace coin = taluvex::coin;

namespace {

constexpr std::int64_t MS = 1'000'000;
std::int64_t g_accepted_all_runs = 0;

// Hands out queued edges as the kernel would: at most 16 per read.
class QueuedEdges final : public taluvex::gpio::GpioBackend {
 public:
  explicit QueuedEdges(std::deque<coin::EdgeEvent>& queue) : queue_(queue) {}
  void open_chip(const std::string&) override {}
  taluvex::gpio::RequestId request_output(unsigned, const std::string&, bool) override {
    return 1;
  }
  taluvex::gpio::RequestId request_falling_edges_pull_up(const std::vector<unsigned>&,
                                                         const std::string&) override {
    return 2;
  }
  bool wait_edges(taluvex::gpio::RequestId, std::chrono::nanoseconds) override {
    return !queue_.empty();
  }
  std::vector<coin::EdgeEvent> read_edges(taluvex::gpio::RequestId) override {
    const std::size_t n = std::min<std::size_t>(queue_.size(), 16);
    std::vector<coin::EdgeEvent> out(queue_.begin(), queue_.begin() + static_cast<long>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
    return out;
  }
  void set_value(taluvex::gpio::RequestId, bool) override {}
  bool get_value(taluvex::gpio::RequestId) override { return false; }
  void release(taluvex::gpio::RequestId) noexcept override {}
  void close_chip() noexcept override {}

 private:
  std::deque<coin::EdgeEvent>& queue_;
};

// The coins of a train, as the pulse loop's debouncer will count them.
std::int64_t coins_in(int edges, std::int64_t spacing_ns, std::int64_t start_ns) {
  coin::CoinDebouncer debouncer(80, 60);
  std::int64_t coins = 0;
  for (int i = 0; i < edges; ++i) coins += debouncer.accept(start_ns + i * spacing_ns).accepted;
  return coins;
}

void run_train(benchmark::State& state, int edges, std::int64_t spacing_ns) {
  taluvex::schema::init_db();
  std::filesystem::remove(coin::SPOOL_PATH);
  coin::CoinSpool spool;
  const coin::Config cfg = {{"gpiochip", "/dev/gpiochip0"},
                            {"pulse_line", "12"},
                            {"slot_power_line", "11"},
                            {"slot_power_active_high", "1"}};
  std::deque<coin::EdgeEvent> queue;
  coin::GpioManager gpio(cfg, std::make_unique<QueuedEdges>(queue));
  coin::CoinStats stats;
  coin::CoinStore store(coin::open_state_db(), spool, stats);
  store.start();
  std::int64_t start_ns = 1'000'000 * MS;
  for (auto _ : state) {
    coin::CoinDebouncer debouncer(80, 60);
    coin::PulseLoop loop(gpio, debouncer, store, stats);
    const std::int64_t due = stats.accepted.load() + coins_in(edges, spacing_ns, start_ns);
    for (int i = 0; i < edges; ++i) queue.push_back({start_ns + i * spacing_ns, 12});
    while (!queue.empty()) loop.step();
    // Until the store's thread has committed the train's last row.
    while (stats.accepted.load() < due) std::this_thread::yield();
    start_ns += 3'600'000 * MS;
  }
  store.finish();
  const std::int64_t accepted = stats.accepted.load();
  g_accepted_all_runs += accepted;
  state.counters["coins_stored/s"] =
      benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
  state.counters["edges/s"] =
      benchmark::Counter(static_cast<double>(edges) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["coins/train"] =
      static_cast<double>(accepted) / static_cast<double>(state.iterations());
}

void BM_TrainAtTheLimit(benchmark::State& state) { run_train(state, 60, 80 * MS); }
void BM_BurstOf1000(benchmark::State& state) { run_train(state, 1000, 1 * MS); }

BENCHMARK(BM_TrainAtTheLimit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurstOf1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Own main: the callgrind figure divides the instructions of every run by this total.
int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // one INFO line per coin is not the cost measured
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "coins stored in all runs: %lld\n",
               static_cast<long long>(g_accepted_all_runs));
  return 0;
}
