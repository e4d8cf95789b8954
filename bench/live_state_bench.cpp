// The read every load of the ruleset makes first: the live table listed by `nft -j` and parsed
// into the commands that carry its run-time state over (nft::runtime_state_commands), on the
// box's rendered ruleset with n clients connected as the services leave them (each MAC
// authorized with its time left, each address's mark and tether counters, spread over the
// primary LAN and 20 segments). Reported beside the time: the peak memory of the nft that lists
// the table (its own run, waited for alone), the growth of this process's peak while it reads
// and parses, the listing's and the commands' sizes. The firewall unit's MemoryMax and the
// read's time-out (nft::STATE_READ_TIMEOUT) are set from these figures. Runs only inside
// tests/support/sandbox.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "client_spread.hpp"
#include "session_support.hpp"

extern char** environ;

namespace {

namespace st = taluvex::session::testing;
namespace nft = taluvex::nft;

using taluvex::bench::iface_of;
using taluvex::bench::ip_of;
using taluvex::bench::mac_of;
using taluvex::bench::SEGMENTS;

bool in_sandbox() { return std::filesystem::exists("/run/.taluvex-sandbox"); }

void run_ok(const std::vector<std::string>& argv, const std::string& input = "") {
  const auto r =
      taluvex::command::run(argv, {.timeout = std::chrono::seconds(120), .input = input});
  if (!r.ok()) throw std::runtime_error(taluvex::command::describe(argv) + ": " + r.message());
}

void place_clients(int n) {
  st::fresh_state();
  for (int k = 1; k <= SEGMENTS; ++k) taluvex::remote_vendos::insert_row(10 + k);
  run_ok({"nft", "-f", "-"}, taluvex::nft_ruleset::render(std::string("10.0.10.1")));
  nft::reset_client_mark_chain();
  nft::reset_tether_chain();
  std::vector<nft::MacTimeout> macs;
  std::vector<nft::ClientMark> marks;
  for (int i = 0; i < n; ++i) {
    macs.push_back({mac_of(i), 3600});
    marks.push_back({ip_of(i), i + 1, iface_of(i)});
  }
  if (!nft::apply_authorized_changes(macs, {}).empty()) {
    throw std::runtime_error("nft refused the authorized MACs");
  }
  for (std::size_t at = 0; at < marks.size(); at += 500) {
    const auto end = marks.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, marks.size()));
    if (!nft::add_client_marks_and_counters({marks.begin() + static_cast<std::ptrdiff_t>(at), end})
             .empty()) {
      throw std::runtime_error("nft refused the client marks and counters");
    }
  }
}

// The peak resident memory, in MiB, of one `nft -j list table` as the read runs it.
double nft_listing_peak_mib() {
  const char* argv[] = {nft::NFT_BIN, "-j", "list", "table", "inet", "taluvex", nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (failed != 0) throw std::runtime_error("cannot start nft");
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("nft -j list table failed");
  }
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

// This process's resident memory and its peak, in kB (/proc/self/status).
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

void BM_LiveStateRead(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  const int n = static_cast<int>(state.range(0));
  place_clients(n);
  const double nft_mib = nft_listing_peak_mib();
  std::size_t listing_bytes = 0;
  {
    const auto r = taluvex::command::run({nft::NFT_BIN, "-j", "list", "table", "inet", "taluvex"},
                                         {.timeout = std::chrono::seconds(120), .input = ""});
    listing_bytes = r.out.size();
  }
  std::size_t commands_bytes = 0;
  double reader_growth_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Resets this process's peak to what it holds now (VmHWM).
    std::ofstream("/proc/self/clear_refs") << "5\n";
    const long before_kb = status_kb("VmRSS:");
    state.ResumeTiming();
    std::string failure;
    const std::optional<std::string> commands = nft::runtime_state_commands(failure);
    state.PauseTiming();
    if (!commands) {
      state.SkipWithError(("the read failed: " + failure).c_str());
      break;
    }
    commands_bytes = commands->size();
    reader_growth_mib =
        std::max(reader_growth_mib, static_cast<double>(status_kb("VmHWM:") - before_kb) / 1024);
    state.ResumeTiming();
  }
  state.counters["nft_peak_MiB"] = nft_mib;
  state.counters["reader_growth_MiB"] = reader_growth_mib;
  state.counters["listing_MiB"] = static_cast<double>(listing_bytes) / (1 << 20);
  state.counters["commands_MiB"] = static_cast<double>(commands_bytes) / (1 << 20);
}
BENCHMARK(BM_LiveStateRead)
    ->Arg(2500)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
