// The box's data plane under TCP traffic, with 0, 1,000 or 5,000 paying clients' state in
// place: iperf3 between a LAN client (namespace dp_lan, behind eth1) and a WAN host (dp_wan,
// behind eth0), forwarded by the sandbox's own namespace as the box: its rendered ruleset, its
// shaping trees, and each client's mark, tether counters, classes and filters made by the
// firewall code the services run, spread over the primary LAN and 20 segments as the session
// benchmark spreads them. The test client is none of them: its packets miss every client lookup,
// walk every download filter of eth1 and fall to the default class. Download (WAN to LAN) and
// upload, each reported as the receiver's throughput and the softirq CPU time the CPUs this
// process may run on spent per gigabit moved (/proc/stat). Runs only inside
// tests/support/sandbox; pin it (taskset -c 0-5, see bench/README.md).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/nft/internal.hpp"
#include "common/firewall/tc.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "client_spread.hpp"
#include "session_support.hpp"

extern char** environ;

namespace {

namespace st = taluvex::session::testing;
namespace nft = taluvex::nft;
namespace tc = taluvex::tc;

using taluvex::bench::ip_of;
using taluvex::bench::SEGMENTS;
using taluvex::bench::vlan_of;
constexpr const char* BOX_LAN = "10.0.10.1";
constexpr const char* CLIENT = "10.0.10.253";
constexpr const char* BOX_WAN = "172.31.0.1";
constexpr const char* SERVER = "172.31.0.2";
constexpr const char* CLIENT_MAC = "02:dd:00:00:00:01";
// Far above what veths carry here, so that no ceiling shapes the test traffic.
constexpr std::int64_t TOTAL_KBPS = 40'000'000;
constexpr int SECONDS = 5;

bool in_sandbox() { return std::filesystem::exists("/run/.taluvex-sandbox"); }


void run_batch(const std::vector<std::string>& argv, const std::string& input = "") {
  const auto r =
      taluvex::command::run(argv, {.timeout = std::chrono::seconds(60), .input = input});
  if (!r.ok()) throw std::runtime_error(taluvex::command::describe(argv) + ": " + r.message());
}

// The two hosts' namespaces and the box's interfaces, made once per process.
void make_topology() {
  static bool made = false;
  if (made) return;
  run_batch({"ip", "netns", "add", "dp_lan"});
  run_batch({"ip", "netns", "add", "dp_wan"});
  std::string links =
      "link add eth1 type veth peer name lan0 netns dp_lan\n"
      "link add eth0 type veth peer name wan0 netns dp_wan\n"
      "link set eth1 address 02:dd:00:00:01:01\n"
      "link set eth0 address 02:dd:00:00:02:01\n"
      "link set eth1 up\nlink set eth0 up\n"
      "addr add 10.0.10.1/24 dev eth1\naddr add 172.31.0.1/24 dev eth0\n";
  for (int k = 1; k <= SEGMENTS; ++k) {
    const std::string iface = taluvex::remote_vendos::vlan_iface(10 + k);
    links += fmt::format("link add {} type veth peer name p{}\nlink set {} up\nlink set p{} up\n",
                         iface, 10 + k, iface, 10 + k);
  }
  run_batch({"ip", "-batch", "-"}, links);
  const auto in = [](const char* ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    run_batch(argv);
  };
  in("dp_lan", {"ip", "link", "set", "lo", "up"});
  in("dp_lan", {"ip", "link", "set", "lan0", "address", CLIENT_MAC});
  in("dp_lan", {"ip", "link", "set", "lan0", "up"});
  in("dp_lan", {"ip", "addr", "add", std::string(CLIENT) + "/24", "dev", "lan0"});
  in("dp_lan", {"ip", "route", "add", "default", "via", BOX_LAN});
  in("dp_wan", {"ip", "link", "set", "lo", "up"});
  in("dp_wan", {"ip", "link", "set", "wan0", "up"});
  in("dp_wan", {"ip", "addr", "add", std::string(SERVER) + "/24", "dev", "wan0"});
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  made = true;
}

// The box as the services leave it with n clients connected: the ruleset, the empty runtime
// chains and trees, the test client's MAC authorized, then the clients' state.
void place_clients(int n) {
  make_topology();
  st::fresh_state();
  for (int k = 1; k <= SEGMENTS; ++k) taluvex::remote_vendos::insert_row(10 + k);
  run_batch({"nft", "-f", "-"}, taluvex::nft_ruleset::render(std::string(BOX_LAN)));
  nft::reset_client_mark_chain();
  nft::reset_tether_chain();
  nft::add_authorized_mac(CLIENT_MAC, 86400);
  tc::setup_root_qdiscs(TOTAL_KBPS, TOTAL_KBPS);
  std::vector<nft::ClientMark> marks;
  std::vector<tc::ClientCap> caps;
  for (int i = 0; i < n; ++i) {
    const std::optional<std::int64_t> vlan = vlan_of(i);
    marks.push_back({ip_of(i), tc::class_minor_for_ip(ip_of(i), vlan),
                     vlan ? taluvex::remote_vendos::vlan_iface(*vlan) : "eth1"});
    caps.push_back({ip_of(i), 2000, 1000, vlan});
  }
  if (!nft::add_client_marks_and_counters(marks).empty()) {
    throw std::runtime_error("nft refused the client marks and counters");
  }
  // This kernel has no fw classifier: every client's upload filter is refused, the rest of
  // its objects go in.
  tc::add_client_classes(caps);
}

// Softirq time, in /proc/stat's ticks, of the CPUs this process may run on.
double softirq_ticks() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::ifstream stat("/proc/stat");
  std::string line;
  double ticks = 0;
  while (std::getline(stat, line)) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d", &cpu) != 1 || !CPU_ISSET(cpu, &allowed)) continue;
    std::istringstream words(line);
    std::string name;
    double value = 0;
    words >> name;
    for (int field = 1; field <= 7 && words >> value; ++field) {
      if (field == 7) ticks += value;  // user nice system idle iowait irq softirq
    }
  }
  return ticks;
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

struct Run {
  double gbits_per_s = 0;
  double gbits = 0;
  double softirq_s = 0;
};

// One iperf3 run; the server serves this one test and ends.
Run measure(bool download) {
  const pid_t server = spawn({"ip", "netns", "exec", "dp_wan", "iperf3", "-s", "-1", "-B", SERVER});
  std::vector<std::string> client{"ip", "netns", "exec", "dp_lan", "iperf3", "-c", SERVER,
                                  "-t", std::to_string(SECONDS), "-J"};
  if (download) client.push_back("-R");
  nlohmann::json report;
  double before = 0;
  // The first attempts may come before the server listens.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    before = softirq_ticks();
    const taluvex::command::Result r =
        taluvex::command::run(client, {.timeout = std::chrono::seconds(SECONDS + 20), .input = ""});
    report = nlohmann::json::parse(r.out, nullptr, false);
    if (r.ok() && !report.is_discarded() && !report.contains("error")) break;
    report = {{"error", report.is_discarded() ? r.message() : report.value("error", "")}};
  }
  const double after = softirq_ticks();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (report.contains("error")) throw std::runtime_error("iperf3: " + report["error"].dump());
  const nlohmann::json& received = report.at("end").at("sum_received");
  Run run;
  run.gbits = received.at("bytes").get<double>() * 8 / 1e9;
  run.gbits_per_s = received.at("bits_per_second").get<double>() / 1e9;
  run.softirq_s = (after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return run;
}

void BM_DataPlane(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  const int n = static_cast<int>(state.range(0));
  const bool download = state.range(1) == 1;
  static int placed = -1;
  taluvex::log::get("taluvex-tc")->set_level(spdlog::level::off);
  taluvex::log::get("taluvex-nft")->set_level(spdlog::level::warn);
  try {
    if (placed != n) {
      place_clients(n);
      placed = n;
    }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  Run run;
  for (auto _ : state) {
    try {
      run = measure(download);
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
    state.SetIterationTime(SECONDS);
  }
  state.counters["gbit_per_s"] = run.gbits_per_s;
  state.counters["softirq_ms_per_gbit"] = run.softirq_s * 1e3 / run.gbits;
  state.counters["eth1_classes"] =
      static_cast<double>(tc::list_client_classes(std::string("eth1")).size());
  state.counters["marks"] =
      static_cast<double>(nft::internal::list_client_elements(nft::CLIENT_MARK_MAP, false).size());
}

double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_DataPlane)
    ->ArgNames({"clients", "download"})
    ->ArgsProduct({{0, 1000, 5000}, {1, 0}})
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", least)
    ->ComputeStatistics("max", most)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
