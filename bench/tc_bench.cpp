// What shaping costs in tc processes and time: building the trees for 0, 10 and 244
// segments, and giving 200 and 1,000 clients their classes after a rebuild, one tc process per
// command against the staged batches. Real tc on veth pairs named as on the box; run inside
// tests/support/sandbox (it makes interfaces and the state database at their fixed paths).
// This kernel has no fw classifier: the fw filter lines fail, at the cost of a working one.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/config/schema.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"
#include "common/lan/remote_vendos.hpp"

namespace {

namespace tc = taluvex::tc;
namespace rv = taluvex::remote_vendos;
using taluvex::tc::internal::Mode;

// Counts the tc processes: the runner logs one "tc: " debug line for each.
class ProcessCounter : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::size_t processes = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    processes += std::string_view(msg.payload.data(), msg.payload.size()).starts_with("tc: ");
  }
  void flush_() override {}
};

std::shared_ptr<ProcessCounter> counter() {
  static const auto sink = [] {
    auto s = std::make_shared<ProcessCounter>();
    const auto logger = taluvex::log::get("taluvex-tc");
    logger->sinks().clear();
    logger->sinks().push_back(s);
    logger->set_level(spdlog::level::debug);
    return s;
  }();
  return sink;
}

void run_ok(const std::vector<std::string>& argv, const std::string& input = "") {
  const auto r = taluvex::command::run(argv, {.timeout = std::chrono::seconds(60), .input = input});
  if (!r.ok()) throw std::runtime_error(taluvex::command::describe(argv) + ": " + r.message());
}

// eth1, eth0 and every segment interface eth0.11 to eth0.254, once.
void ensure_interfaces() {
  static const bool made = [] {
    std::string links =
        "link add eth1 type veth peer name eth1-p\nlink add eth0 type veth peer name eth0-p\n";
    for (int vlan = rv::MIN_SUB_VLAN; vlan <= rv::MAX_SUB_VLAN; ++vlan) {
      links += "link add eth0." + std::to_string(vlan) + " type veth peer name p" +
               std::to_string(vlan) + "\n";
    }
    run_ok({"ip", "-batch", "-"}, links);
    taluvex::schema::init_db();
    return true;
  }();
  benchmark::DoNotOptimize(made);
}

void use_segments(std::int64_t count) {
  taluvex::db::exec("DELETE FROM remote_vendos");
  for (std::int64_t vlan = rv::MIN_SUB_VLAN; vlan < rv::MIN_SUB_VLAN + count; ++vlan)
    rv::insert_row(vlan);
}

Mode mode_of(const benchmark::State& state) { return state.range(1) ? Mode::batch : Mode::single; }

void report_processes(benchmark::State& state, std::size_t before) {
  state.counters["processes"] = benchmark::Counter(
      static_cast<double>(counter()->processes - before), benchmark::Counter::kAvgIterations);
}

void BM_SetupTrees(benchmark::State& state) {
  ensure_interfaces();
  use_segments(state.range(0));
  const std::size_t before = counter()->processes;
  for (auto _ : state) tc::internal::setup_root_qdiscs(50000, 20000, mode_of(state));
  report_processes(state, before);
}
BENCHMARK(BM_SetupTrees)
    ->ArgNames({"segments", "batch"})
    ->ArgsProduct({{0, 10, 244}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Clients spread over the primary LAN and ten segments, as a rebuild re-shapes them.
std::vector<tc::ClientCap> clients(std::int64_t count) {
  std::vector<tc::ClientCap> out;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t place = i % 11;
    const std::optional<std::int64_t> vlan = place == 0 ? std::nullopt : std::optional(10 + place);
    out.push_back({"10.0." + std::to_string(vlan.value_or(10)) + "." + std::to_string(2 + i / 11),
                   5000, 1000, vlan});
  }
  return out;
}

void BM_AddClients(benchmark::State& state) {
  ensure_interfaces();
  use_segments(10);
  const std::vector<tc::ClientCap> batch = clients(state.range(0));
  std::size_t processes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tc::setup_root_qdiscs(50000, 20000);
    const std::size_t before = counter()->processes;
    state.ResumeTiming();
    if (mode_of(state) == Mode::batch) {
      benchmark::DoNotOptimize(tc::add_client_classes(batch));
    } else {
      for (const tc::ClientCap& c : batch)
        tc::add_client_class(c.ip, c.down_kbps, c.up_kbps, c.vlan);
    }
    processes += counter()->processes - before;
  }
  state.counters["processes"] =
      benchmark::Counter(static_cast<double>(processes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddClients)
    ->ArgNames({"clients", "batch"})
    ->ArgsProduct({{200, 1000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
