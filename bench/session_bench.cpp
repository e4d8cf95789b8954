// The session daemon's passes over N present customers (half vouchers, half grants) spread
// over the primary LAN (eth1) and 20 segments (eth0.11 to eth0.30), with their neighbour
// entries and their MACs in the authorized set: a billing pass and a plain pass (the voucher
// step and the grant step on one reading, as the loop runs them), the nft, tc and ip processes
// one pass starts (counted through the pass-through stand-ins of the session tests), and two
// writers that begin an immediate transaction every 5 ms while the passes run: one polling the
// lock every 50 us while it waits (its longest wait is the longest hold it met), one opening
// its connection as the services do (its waits are a service's); beside them the shell floor,
// a shell running the same nft commands. Also a pass that expires 100, 1,000 or 5,000
// customers and tears their objects down (the classes it leaves live and parked, and the
// kernel's memory they take), and how long a pass's write transaction holds the lock with
// 100,000 grants stored. Runs only inside tests/support/sandbox, whose network namespace it
// changes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"
#include "common/lan/remote_vendos.hpp"
#include "session/effects.hpp"
#include "session/grant_pass.hpp"
#include "session/pass_reading.hpp"
#include "session/pieces.hpp"
#include "session/voucher_pass.hpp"
#include "client_spread.hpp"
#include "session_support.hpp"

namespace {

namespace st = taluvex::session::testing;
namespace nft = taluvex::nft;
namespace db = taluvex::db;
using Clock = std::chrono::steady_clock;
using taluvex::session::PassKind;

using taluvex::bench::iface_of;
using taluvex::bench::mac_of;
using taluvex::bench::ip_of;
using taluvex::bench::SEGMENTS;
constexpr std::int64_t WINDOW = 20;
constexpr std::int64_t ELAPSED = 10;

bool in_sandbox() { return std::filesystem::exists("/run/.taluvex-sandbox"); }


void run_batch(const std::vector<std::string>& argv, const std::string& input) {
  const auto r = taluvex::command::run(argv, {.timeout = std::chrono::seconds(60), .input = input});
  if (!r.ok()) throw std::runtime_error(taluvex::command::describe(argv) + ": " + r.message());
}

// The box's interfaces, each made unless a run before this one in the same sandbox left it.
void make_interfaces() {
  static bool made = false;
  if (made) return;
  std::vector<std::pair<std::string, std::string>> pairs{{"eth0", "eth0p"}, {"eth1", "eth1p"}};
  for (int k = 1; k <= SEGMENTS; ++k) {
    pairs.emplace_back(taluvex::remote_vendos::vlan_iface(10 + k), "p" + std::to_string(10 + k));
  }
  std::string links;
  for (const auto& [name, peer] : pairs) {
    if (!std::filesystem::exists("/sys/class/net/" + name)) {
      links += "link add " + name + " type veth peer name " + peer + "\n";
    }
    links += "link set " + name + " up\n";
  }
  run_batch({"ip", "-batch", "-"}, links);
  made = true;
}

// A fresh database and table holding n present customers with an unlimited allowance.
void seed(int n) {
  make_interfaces();
  st::fresh_state();
  for (int k = 1; k <= SEGMENTS; ++k) taluvex::remote_vendos::insert_row(10 + k);
  st::load_sets();
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn(conn);
  std::string neighbours;
  std::vector<std::string> elements;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      db::statement(conn,
                    "INSERT INTO vouchers(code, mac, minutes_total, minutes_used, "
                    "validity_minutes, created_at, expires_at, status, source, paid_pesos, "
                    "paid_coins, client_ip) VALUES (?, ?, 100000, 0, 60, 1, 9999999999, "
                    "'active', 'vend', 5, 5, ?)",
                    "V" + std::to_string(i), mac_of(i), ip_of(i))
          .exec();
    } else {
      db::statement(conn,
                    "INSERT INTO guest_grants(vlan, ros_id, name, mac, status, client_ip, "
                    "created_at, updated_at) VALUES (?, '*1', ?, ?, 'active', ?, 1, 1)",
                    10 + i % (SEGMENTS + 1), "G" + std::to_string(i), mac_of(i), ip_of(i))
          .exec();
    }
    neighbours += "neigh replace " + ip_of(i) + " lladdr " + mac_of(i) + " dev " + iface_of(i) +
                  " nud permanent\n";
    elements.push_back(mac_of(i) + " timeout 3600s");
  }
  txn.commit();
  if (n == 0) return;
  run_batch({"ip", "-batch", "-"}, neighbours);
  run_batch({"nft", "-f", "-"}, "add element inet taluvex authorized_macs { " +
                                    taluvex::text::join(elements, ", ") + " }\n");
}

void pass(PassKind kind) {
  taluvex::session::RefreshMark mark;
  taluvex::session::PassReading reading;
  taluvex::session::tick(kind, WINDOW, mark, reading);
  taluvex::session::tick_grants({.elapsed_s = ELAPSED, .window_s = WINDOW}, mark, reading);
}

// Two writers that begin an immediate transaction every 5 ms while the passes run. The hold
// probe polls the lock every 50 us while it waits, so its longest wait is the longest hold it
// met (a piece of a pass). The service writer opens its connection as the services do
// (db::open_db, its own wait for the lock), so its waits are what a purchase or an admin write
// waits beside a pass.
class LockProbe {
 public:
  explicit LockProbe(bool as_service) : as_service_(as_service) {
    thread_ = std::jthread([this](std::stop_token stop) { probe(stop); });
  }
  // The waits met, in milliseconds, sorted.
  std::vector<double> waits() {
    thread_.request_stop();
    thread_.join();
    std::sort(waits_.begin(), waits_.end());
    return waits_;
  }

 private:
  static int poll_lock(void*, int attempts) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return attempts < 100'000 ? 1 : 0;
  }
  void probe(std::stop_token stop) {
    SQLite::Database conn = db::open_db(false);
    if (!as_service_) sqlite3_busy_handler(conn.getHandle(), poll_lock, nullptr);
    while (!stop.stop_requested()) {
      const auto started = Clock::now();
      {
        SQLite::Transaction txn = db::begin_immediate(conn);
        waits_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        txn.commit();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool as_service_;
  std::vector<double> waits_;
  std::jthread thread_;
};

// The longest hold and the service writer's waits (99th percentile and longest) beside what
// runs while they live.
class LockProbes {
 public:
  void report(benchmark::State& state) {
    const std::vector<double> held = hold_.waits();
    const std::vector<double> waited = service_.waits();
    state.counters["longest_hold_ms"] = held.empty() ? 0 : held.back();
    state.counters["writer_wait_p99_ms"] =
        waited.empty() ? 0 : waited[std::min(waited.size() - 1, waited.size() * 99 / 100)];
    state.counters["writer_wait_max_ms"] = waited.empty() ? 0 : waited.back();
    state.counters["writer_waits"] = static_cast<double>(waited.size());
  }

 private:
  LockProbe hold_{false};
  LockProbe service_{true};
};

// Processes of each program during one more pass, through the recording stand-ins.
void count_processes(benchmark::State& state, PassKind kind) {
  st::FakeCommands fake;
  st::HostStandIns stand_ins(fake);
  pass(kind);
  for (const char* name : {"nft", "tc", "ip"}) {
    state.counters[std::string(name) + "_processes"] = static_cast<double>(fake.calls(name).size());
  }
}

void run_passes(benchmark::State& state, PassKind kind) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  taluvex::log::get("taluvex-session")->set_level(spdlog::level::warn);
  seed(static_cast<int>(state.range(0)));
  LockProbes locks;
  for (auto _ : state) pass(kind);
  locks.report(state);
  count_processes(state, kind);
}

// The pass benchmarks' numbers of present customers.
void present_counts(benchmark::internal::Benchmark* b) {
  for (const int n : {10, 1000, 5000, 10000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_BillingPass(benchmark::State& state) { run_passes(state, PassKind::billing); }
void BM_PlainPass(benchmark::State& state) { run_passes(state, PassKind::plain); }

BENCHMARK(BM_BillingPass)->Apply(present_counts);
BENCHMARK(BM_PlainPass)->Apply(present_counts);

// The floor under a pass over N present customers: a shell doing a pass's nft work with the
// commands a shell has (one listing of the authorized set, the vouchers' refresh transaction
// and the grants'), with the same transactions, and nothing else. The pass itself reads the
// set from the kernel without a process.
void BM_ShellFloor(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  const int n = static_cast<int>(state.range(0));
  seed(n);
  taluvex::testing::TempDir dir{"/run"};
  for (const int half : {0, 1}) {
    std::vector<std::string> bare;
    std::vector<std::string> timed;
    for (int i = half; i < n; i += 2) {
      bare.push_back(mac_of(i));
      timed.push_back(mac_of(i) + " timeout " + std::to_string(WINDOW) + "s");
    }
    const auto line = [](const char* verb, const std::vector<std::string>& elements) {
      return std::string(verb) + " element inet taluvex authorized_macs { " +
             taluvex::text::join(elements, ", ") + " }\n";
    };
    std::ofstream(dir.path() / ("refresh" + std::to_string(half) + ".nft"))
        << line("add", bare) + line("delete", bare) + line("add", timed);
  }
  const std::vector<std::string> argv{
      "sh", "-c",
      "nft --json list set inet taluvex authorized_macs >/dev/null && nft -f \"$1\" && "
      "nft -f \"$2\"",
      "sh", (dir.path() / "refresh0.nft").string(), (dir.path() / "refresh1.nft").string()};
  for (auto _ : state) run_batch(argv, "");
}
BENCHMARK(BM_ShellFloor)->Apply(present_counts);

// User and system time, in milliseconds, of this process (RUSAGE_SELF; the lock probe's
// thread included) or of the children it has waited for (RUSAGE_CHILDREN).
double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Counts the runners' one debug line per nft and tc process.
class ProcessCount : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::map<std::string, int> counts;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    for (const char* name : {"nft", "tc"}) {
      if (text.starts_with(std::string(name) + ": ")) ++counts[name];
    }
  }
  void flush_() override {}
};

// The client classes of an interface as the kernel holds them: live, and parked by a removal.
struct ClassCount {
  double live = 0;
  double parked = 0;
  ClassCount& operator+=(const ClassCount& other) {
    live += other.live;
    parked += other.parked;
    return *this;
  }
};

ClassCount classes_on(const std::string& iface) {
  ClassCount count;
  const std::string shown = taluvex::tc::run_tc({"class", "show", "dev", iface});
  for (const std::string& line : taluvex::text::split(shown, '\n')) {
    const std::vector<std::string> words = taluvex::text::split_space(line);
    if (words.size() < 3 || words[0] != "class") continue;
    const std::int64_t minor = std::stoll(words[2].substr(words[2].find(':') + 1), nullptr, 16);
    if (!taluvex::tc::is_client_minor(minor)) continue;
    (taluvex::tc::internal::shows_parked(line) ? count.parked : count.live) += 1;
  }
  return count;
}

// The kernel's slab memory now, in kB (the whole machine's: other work moves it too).
double slab_kb() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kb = 0;
  std::string unit;
  while (meminfo >> key >> kb >> unit) {
    if (key == "Slab:") return kb;
  }
  return 0;
}

// N vouchers past their deadline, each with its mark rule, tether counters and classes,
// made through the stand-ins (this kernel has no fw classifier); the pass runs the real
// programs and its processes are counted from the runners' debug lines.
void BM_ExpiryPass(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  const int n = static_cast<int>(state.range(0));
  const auto nft_logger = taluvex::log::get("taluvex-nft");
  const auto tc_logger = taluvex::log::get("taluvex-tc");
  nft_logger->sinks().front()->set_level(spdlog::level::warn);
  taluvex::log::get("taluvex-session")->set_level(spdlog::level::warn);
  double own_cpu = 0, children_cpu = 0, slab_before = 0, slab_clients = 0, slab_after = 0;
  ClassCount left;
  std::map<std::string, int> processes;
  for (auto _ : state) {
    state.PauseTiming();
    {
      st::FakeCommands fake;
      st::HostStandIns stand_ins(fake);
      seed(0);
      taluvex::tc::setup_root_qdiscs(100000, 50000);
      slab_before = slab_kb();
      // What the portal gives each connected client, made in batches: one at a time, each
      // add lists its chain first and 5,000 clients take the best part of an hour to set up.
      std::vector<taluvex::nft::MacTimeout> macs;
      std::vector<taluvex::nft::ClientMark> marks;
      std::vector<taluvex::tc::ClientCap> caps;
      for (int i = 0; i < n; ++i) {
        const int k = i % (SEGMENTS + 1);
        const std::optional<std::int64_t> vlan =
            k == 0 ? std::nullopt : std::optional<std::int64_t>(10 + k);
        st::add_voucher({"E" + std::to_string(i), mac_of(i), "active", 30, 0, 1, ip_of(i)});
        macs.push_back({mac_of(i), st::CONNECTED_S});
        marks.push_back({ip_of(i), taluvex::tc::class_minor_for_ip(ip_of(i), vlan),
                         vlan ? taluvex::remote_vendos::vlan_iface(*vlan) : "eth1"});
        caps.push_back({ip_of(i), 2000, 1000, vlan});
      }
      if (!taluvex::nft::add_client_marks_and_counters(marks).empty()) {
        return state.SkipWithError("nft refused the client rules");
      }
      if (!taluvex::nft::apply_authorized_changes(macs, {}).empty()) {
        return state.SkipWithError("nft refused the authorized set");
      }
      if (!taluvex::tc::add_client_classes(caps).empty()) {
        return state.SkipWithError("tc refused the classes");
      }
    }
    slab_clients = slab_kb();
    const auto count = std::make_shared<ProcessCount>();
    taluvex::log::add_sink(count);
    nft_logger->set_level(spdlog::level::debug);
    tc_logger->set_level(spdlog::level::debug);
    std::optional<LockProbes> locks(std::in_place);
    const double cpu_before = cpu_ms(RUSAGE_SELF), children_before = cpu_ms(RUSAGE_CHILDREN);
    state.ResumeTiming();
    taluvex::session::tick(PassKind::billing, WINDOW);
    state.PauseTiming();
    own_cpu = cpu_ms(RUSAGE_SELF) - cpu_before;
    children_cpu = cpu_ms(RUSAGE_CHILDREN) - children_before;
    locks->report(state);
    locks.reset();
    nft_logger->set_level(spdlog::level::warn);
    tc_logger->set_level(spdlog::level::warn);
    taluvex::log::remove_sink(count);
    processes = count->counts;
    // What the pass left of its clients' classes: none live, when every removal went, and
    // each class parked for the next client of its number, in the kernel's memory.
    left = classes_on(taluvex::tc::WAN_IFACE);
    for (int k = 0; k <= SEGMENTS; ++k) left += classes_on(iface_of(k));
    slab_after = slab_kb();
    state.ResumeTiming();
  }
  state.counters["nft_processes"] = processes["nft"];
  state.counters["tc_processes"] = processes["tc"];
  state.counters["cpu_ms"] = own_cpu;
  state.counters["children_cpu_ms"] = children_cpu;
  state.counters["live_classes_left"] = left.live;
  state.counters["parked_classes_left"] = left.parked;
  // The kernel's slab before the clients, with them, and after the pass (their classes parked).
  state.counters["slab_clients_kb"] = slab_clients - slab_before;
  state.counters["slab_after_pass_kb"] = slab_after - slab_before;
}
BENCHMARK(BM_ExpiryPass)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// How long a pass's writes take with 100,000 grants in the table, 100 of them active (the
// rest long over, as a busy year leaves them): the billing of the 100, committed, and the read
// of what is still active after it; with the status index (range 1) and without it (0).
void BM_WriteLockHold(benchmark::State& state) {
  if (!in_sandbox()) return state.SkipWithError("run inside tests/support/sandbox");
  constexpr int GRANTS = 100'000;
  constexpr int ACTIVE = 100;
  st::fresh_state();
  {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    SQLite::Statement insert(conn,
                             "INSERT INTO guest_grants(vlan, ros_id, name, mac, status, client_ip, "
                             "created_at, updated_at) VALUES (?, '*1', ?, ?, ?, ?, 1, 1)");
    for (int i = 0; i < GRANTS; ++i) {
      insert.reset();
      db::bind_all(insert, 11 + i % SEGMENTS, "G" + std::to_string(i), mac_of(i),
                   i < ACTIVE ? "active" : "expired", ip_of(i));
      insert.exec();
    }
    if (state.range(0) == 0) conn.exec("DROP INDEX idx_guest_grants_status");
    txn.commit();
  }
  SQLite::Database conn = db::open_db(false);
  std::size_t still_active = 0;
  for (auto _ : state) {
    const std::vector<std::string> macs(ACTIVE);
    const taluvex::session::PieceWrites written = taluvex::session::write_in_pieces(
        conn, taluvex::session::pieces_of(macs), macs.size(), taluvex::session::GRANT_BILLING,
        taluvex::session::Billing::none, 1, [](taluvex::session::Updater& update, std::size_t i) {
          return update(
              "UPDATE guest_grants SET used_s = used_s + 10, last_seen_at = 1, "
              "updated_at = 1 WHERE id = ? AND status = 'active'",
              static_cast<std::int64_t>(i + 1));
        },
        [](std::size_t) { return true; });
    still_active = written.still ? written.still->macs.size() : 0;
  }
  state.counters["still_active"] = static_cast<double>(still_active);
}
BENCHMARK(BM_WriteLockHold)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
