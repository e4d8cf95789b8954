// The session daemon's presence pass against the kernel's authorized set: refreshing every
// present MAC (half of them still in the set, half lapsed) in one batched transaction or one
// refresh per client, and reading the set back. Each run loads its own table, so it runs
// only inside tests/support/sandbox, whose network namespace it changes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"

namespace {

namespace nft = taluvex::nft;

// CPU time of the nft processes this program has waited for, in milliseconds: the share of a
// pass that does not depend on how busy the machine is.
double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

bool in_sandbox() { return std::filesystem::exists("/run/.taluvex-sandbox"); }

std::string mac_n(int i) { return fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256); }

void load(const std::string& commands) {
  const auto r = taluvex::command::run({nft::NFT_BIN, "-f", "-"},
                                       {.timeout = std::chrono::seconds(30), .input = commands});
  if (!r.ok()) throw std::runtime_error("nft -f: " + r.message());
}

// The table with the first half of the n MACs present, as a pass finds it.
void seed(int n) {
  std::string commands =
      "flush ruleset\n"
      "table inet taluvex {\n"
      "  set authorized_macs { type ether_addr; flags timeout; }\n"
      "}\n";
  std::vector<std::string> present;
  for (int i = 0; i < n / 2; ++i) present.push_back(mac_n(i) + " timeout 300s");
  if (!present.empty()) {
    commands +=
        "add element inet taluvex authorized_macs { " + taluvex::text::join(present, ", ") + " }\n";
  }
  load(commands);
}

std::vector<nft::MacTimeout> pass_of(int n, std::int64_t timeout_seconds = 20) {
  std::vector<nft::MacTimeout> refresh;
  for (int i = 0; i < n; ++i) refresh.push_back({mac_n(i), timeout_seconds});
  return refresh;
}

void BM_RefreshBatched(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  const int n = static_cast<int>(state.range(0));
  const auto refresh = pass_of(n);
  double nft_cpu_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    seed(n);
    const double before = children_cpu_ms();
    state.ResumeTiming();
    const auto failures = nft::apply_authorized_changes(refresh, {});
    nft_cpu_ms += children_cpu_ms() - before;
    if (!failures.empty()) return state.SkipWithError(failures.front().message.c_str());
  }
  state.counters["nft_processes_per_pass"] = 1;
  state.counters["nft_cpu_ms"] = benchmark::Counter(nft_cpu_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RefreshBatched)->Arg(100)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);

// What the daemon would pay without the batch: a delete and an add per MAC.
void BM_RefreshPerClient(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    seed(n);
    state.ResumeTiming();
    const double before = children_cpu_ms();
    for (int i = 0; i < n; ++i) nft::refresh_authorized_mac(mac_n(i), 20);
    state.counters["nft_cpu_ms"] = children_cpu_ms() - before;
  }
  state.counters["nft_processes_per_pass"] = 2.0 * n;
}
BENCHMARK(BM_RefreshPerClient)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadAuthorizedMacs(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  const int n = static_cast<int>(state.range(0));
  seed(0);
  if (!nft::apply_authorized_changes(pass_of(n, 3600), {}).empty()) {
    return state.SkipWithError("could not fill the set");
  }
  const double before = children_cpu_ms();
  for (auto _ : state) {
    const auto macs = nft::read_authorized_macs();
    if (!macs || macs->size() != static_cast<std::size_t>(n)) {
      return state.SkipWithError("short read");
    }
  }
  state.counters["nft_cpu_ms"] =
      benchmark::Counter(children_cpu_ms() - before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadAuthorizedMacs)->Arg(1000)->Unit(benchmark::kMillisecond);

// The rules of the clients a pass ends: n clients with their mark rule and tether counters,
// then all of them removed in one call (two chain listings and one transaction), as the
// session daemon's teardown of a pass's expiries does. `cpu_ms` is this process's own time:
// reading the listings, which grew with clients x lines when each line was tried against one
// expression per address.
void BM_RemoveClientRules(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  const int n = static_cast<int>(state.range(0));
  std::vector<nft::ClientMark> clients;
  std::vector<std::string> ips;
  for (int i = 0; i < n; ++i) {
    const std::string ip = fmt::format("10.0.{}.{}", 10 + i / 250, 2 + i % 250);
    clients.push_back({ip, i + 1, "eth1"});
    ips.push_back(ip);
  }
  double own_ms = 0, nft_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    load("flush ruleset\ntable inet taluvex {}\n");
    nft::reset_client_mark_chain();
    nft::reset_tether_chain();
    // 500 clients a transaction: 15,000 rules in one outlast nft's time-out here.
    for (std::size_t at = 0; at < clients.size(); at += 500) {
      nft::add_client_marks_and_counters(
          {clients.begin() + static_cast<std::ptrdiff_t>(at),
           clients.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, clients.size()))});
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double children_before = children_cpu_ms();
    state.ResumeTiming();
    nft::remove_client_marks_and_counters(ips);
    state.PauseTiming();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    own_ms += ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
    nft_ms += children_cpu_ms() - children_before;
    state.ResumeTiming();
  }
  // The listings and the deletions go over nfnetlink.
  state.counters["nft_processes"] = 0;
  state.counters["cpu_ms"] = benchmark::Counter(own_ms, benchmark::Counter::kAvgIterations);
  state.counters["nft_cpu_ms"] = benchmark::Counter(nft_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RemoveClientRules)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
