// What shaping costs in tc processes and time: building the trees for 0, 10 and 244
// segments, and giving 200 and 1,000 clients their classes after a rebuild, one tc process per
// command against the staged batches; and the traffic table's reading of the class counters
// beside thousands of parked classes. Real tc on veth pairs named as on the box; run inside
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

// The traffic table's reading of the class counters (the upload tree and every download
// tree) with 100 live clients beside 0 or 5,000 parked classes of clients gone, spread over the
// primary LAN and 20 segments: as tc printed them (`tc -s class show` of the upload tree, one
// `tc -s -force -batch -` for the download trees), and over rtnetlink, live classes only.
// Over the primary LAN and 20 segments: `live` clients shaped, then `parked` more shaped and
// removed, their classes parked; all of them.
std::vector<tc::ClientCap> live_and_parked(std::int64_t live, std::int64_t parked) {
  use_segments(20);
  std::vector<tc::ClientCap> all;
  for (std::int64_t i = 0; i < live + parked; ++i) {
    const std::int64_t place = i % 21;
    const std::optional<std::int64_t> vlan = place == 0 ? std::nullopt : std::optional(10 + place);
    all.push_back({"10.0." + std::to_string(vlan.value_or(10)) + "." + std::to_string(2 + i / 21),
                   5000, 1000, vlan});
  }
  tc::setup_root_qdiscs(50000, 20000);
  tc::add_client_classes(all);
  std::vector<tc::ClientAddress> gone;
  for (auto i = static_cast<std::size_t>(live); i < all.size(); ++i) {
    gone.push_back({all[i].ip, all[i].vlan});
  }
  tc::remove_client_classes(gone);
  return all;
}

void BM_ReadCounters(benchmark::State& state) {
  ensure_interfaces();
  live_and_parked(100, state.range(0));
  std::vector<std::string> downloads{tc::primary_lan_iface()};
  for (std::int64_t vlan = 11; vlan <= 30; ++vlan) downloads.push_back(rv::vlan_iface(vlan));
  std::string batch;
  for (const std::string& iface : downloads) batch += "class show dev " + iface + "\n";
  std::size_t read = 0;
  for (auto _ : state) {
    if (state.range(1) == 0) {
      const auto up = taluvex::command::run({tc::TC_BIN, "-s", "class", "show", "dev", "eth0"},
                                            {.timeout = tc::COUNTER_TIMEOUT, .input = {}});
      const auto down = taluvex::command::run({tc::TC_BIN, "-s", "-force", "-batch", "-"},
                                              {.timeout = tc::COUNTER_TIMEOUT, .input = batch});
      read = up.out.size() + down.out.size();
    } else {
      read = tc::read_class_bytes(std::string(tc::WAN_IFACE)).value().size() +
             tc::read_class_bytes(downloads).value().size();
    }
  }
  state.counters["read"] = static_cast<double>(read);
}
BENCHMARK(BM_ReadCounters)
    ->ArgNames({"parked", "netlink"})
    ->ArgsProduct({{0, 5000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A connect's add of one primary-LAN client beside 5,000 parked classes, when its number's
// classes are parked (deleted and made anew) and when they are not there (made); the client is
// removed again, untimed, after each.
void BM_AddBesideParked(benchmark::State& state) {
  ensure_interfaces();
  const std::vector<tc::ClientCap> all = live_and_parked(0, 5000);
  const tc::ClientCap& parked = all.front();  // 10.0.10.2
  const std::string ip = state.range(0) == 1 ? parked.ip : "10.0.10.250";
  for (auto _ : state) {
    if (state.range(0) == 0) {
      state.PauseTiming();
      taluvex::command::run({tc::TC_BIN, "class", "del", "dev", "eth1", "classid", "1:fa"}, {});
      taluvex::command::run({tc::TC_BIN, "class", "del", "dev", "eth0", "classid", "1:fa"}, {});
      state.ResumeTiming();
    }
    tc::add_client_class(ip, 5000, 1000);
    state.PauseTiming();
    tc::remove_client_class(ip);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddBesideParked)
    ->ArgNames({"parked_number"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
