// The portal's hot reads and its rebuild. Settings reads on the thread's kept connection
// against a new connection per read (how every read was made before); the shaping rebuild of
// a box with 200 active vouchers on the LAN and 10 segments; and the rebuild after a ruleset
// load (every mark and counter to give again) of 1,000 vouchers' devices on the segments,
// alone and beside 1,000 grants' devices: their nft and tc processes counted. Real nft, tc and ip on veth pairs named as on the box: run inside
// tests/support/sandbox. This kernel has no fw classifier: the fw filter lines fail, at the
// cost of a working one.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/config/schema.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "portal/holding.hpp"
#include "portal/identity.hpp"
#include "portal/shaping.hpp"

namespace {

namespace rv = taluvex::remote_vendos;
namespace db = taluvex::db;

constexpr int VOUCHERS = 200;
constexpr int SEGMENTS = 10;

// Counts the processes of a runner by its debug line for each ("nft: ...", "tc: ...").
class ProcessCounter : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ProcessCounter(std::string prefix) : prefix_(std::move(prefix)) {}
  std::size_t processes = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    processes += std::string_view(msg.payload.data(), msg.payload.size()).starts_with(prefix_);
  }
  void flush_() override {}

 private:
  std::string prefix_;
};

std::shared_ptr<ProcessCounter> count_runs(const char* logger_name, const char* prefix) {
  auto sink = std::make_shared<ProcessCounter>(prefix);
  const auto logger = taluvex::log::get(logger_name);
  logger->sinks().clear();
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::debug);
  return sink;
}

void run_ok(const std::vector<std::string>& argv, const std::string& input = "") {
  const auto r = taluvex::command::run(argv, {.timeout = std::chrono::seconds(60), .input = input});
  if (!r.ok()) throw std::runtime_error(taluvex::command::describe(argv) + ": " + r.message());
}

void fresh_state() {
  static const bool made = [] {
    taluvex::schema::init_db();
    return true;
  }();
  benchmark::DoNotOptimize(made);
}

void BM_SettingsGetKeptConnection(benchmark::State& state) {
  fresh_state();
  for (auto _ : state) {
    benchmark::DoNotOptimize(taluvex::settings_store::get("portal_business_name"));
  }
}
BENCHMARK(BM_SettingsGetKeptConnection);

// The same read as every settings read was made before: a new read-only connection each time.
void BM_SettingsGetNewConnection(benchmark::State& state) {
  fresh_state();
  for (auto _ : state) {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn, "SELECT value FROM config WHERE key = ?");
    q.bind(1, "portal_business_name");
    benchmark::DoNotOptimize(q.executeStep());
  }
}
BENCHMARK(BM_SettingsGetNewConnection);

// The box: eth1 with 200 neighbours (permanent: the kernel collects stale entries past 128),
// each the device of an active voucher, eth0, and the segments eth0.11 to eth0.20; the
// rendered ruleset loaded.
void make_box() {
  static bool made = false;
  if (made) return;
  made = true;
  std::string links =
      "link add eth1 type veth peer name eth1-p\nlink set eth1 up\n"
      "link add eth0 type veth peer name eth0-p\n";
  for (int vlan = 11; vlan < 11 + SEGMENTS; ++vlan) {
    links +=
        fmt::format("link add eth0.{0} type veth peer name p{0}\nlink set eth0.{0} up\n", vlan);
    rv::insert_row(vlan);
  }
  for (int i = 0; i < VOUCHERS; ++i) {
    const std::string mac = fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256);
    links += fmt::format("neigh replace 10.0.10.{} lladdr {} dev eth1 nud permanent\n", 2 + i, mac);
    db::exec(
        "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
        "expires_at, status, source, paid_pesos, paid_coins) VALUES (?, ?, 60, 60, 1, "
        "4102444800, 'active', 'vend', 5, 5)",
        fmt::format("V{:04}", i), mac);
  }
  run_ok({"ip", "-batch", "-"}, links);
  run_ok({"nft", "-f", "-"}, "flush ruleset\n" + taluvex::nft_ruleset::render());
}

void BM_Rebuild200Vouchers10Segments(benchmark::State& state) {
  fresh_state();
  static const bool made = [] {
    make_box();
    return true;
  }();
  benchmark::DoNotOptimize(made);
  const auto nft = count_runs("taluvex-nft", "nft: ");
  const auto tc = count_runs("taluvex-tc", "tc: ");
  taluvex::log::get("taluvex-portal")->set_level(spdlog::level::err);
  for (auto _ : state) taluvex::portal::setup_bandwidth_tree();
  const auto per_rebuild = [&](std::size_t n) {
    return benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
  };
  state.counters["nft"] = per_rebuild(nft->processes);
  state.counters["tc"] = per_rebuild(tc->processes);
}
BENCHMARK(BM_Rebuild200Vouchers10Segments)->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr int SEGMENT_DEVICES = 200;  // on each segment

// The n-th device of the segments: its MAC and its address.
std::pair<std::string, std::string> segment_device(int n) {
  return {fmt::format("02:01:00:00:{:02x}:{:02x}", n / 256, n % 256),
          fmt::format("10.0.{}.{}", 11 + n / SEGMENT_DEVICES, 2 + n % SEGMENT_DEVICES)};
}

// The box of make_box with 200 devices on each segment, the first `vouchers` of them paying
// with an active voucher and the next `grants` with an active grant of their segment.
void pay_on_segments(int vouchers, int grants) {
  static const bool placed = [] {
    make_box();
    std::string neighbours;
    for (int n = 0; n < SEGMENTS * SEGMENT_DEVICES; ++n) {
      const auto [mac, ip] = segment_device(n);
      neighbours += fmt::format("neigh replace {} lladdr {} dev eth0.{} nud permanent\n", ip, mac,
                                11 + n / SEGMENT_DEVICES);
    }
    run_ok({"ip", "-batch", "-"}, neighbours);
    return true;
  }();
  benchmark::DoNotOptimize(placed);
  db::exec("DELETE FROM vouchers");
  db::exec("DELETE FROM guest_grants");
  SQLite::Database conn = db::open_db();
  SQLite::Transaction txn(conn);
  for (int n = 0; n < vouchers + grants; ++n) {
    const auto [mac, ip] = segment_device(n);
    if (n < vouchers) {
      db::statement(conn,
                    "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
                    "expires_at, status, source, paid_pesos, paid_coins) VALUES (?, ?, 60, 60, "
                    "1, 4102444800, 'active', 'vend', 5, 5)",
                    fmt::format("S{:04}", n), mac)
          .exec();
    } else {
      db::statement(conn,
                    "INSERT INTO guest_grants(vlan, ros_id, name, mac, client_ip, status, "
                    "created_at, updated_at) VALUES (?, '*1', ?, ?, ?, 'active', 1, 1)",
                    11 + n / SEGMENT_DEVICES, fmt::format("guest{}", n), mac, ip)
          .exec();
    }
  }
  txn.commit();
}

// The portal's start or reload after the ruleset was loaded (a firewall restart, a LAN
// change): every client's mark, counters and classes to give again.
void BM_RebuildAfterLoad(benchmark::State& state) {
  fresh_state();
  pay_on_segments(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto nft = count_runs("taluvex-nft", "nft: ");
  const auto tc = count_runs("taluvex-tc", "tc: ");
  taluvex::log::get("taluvex-portal")->set_level(spdlog::level::err);
  for (auto _ : state) {
    state.PauseTiming();
    run_ok({"nft", "-f", "-"}, "flush ruleset\n" + taluvex::nft_ruleset::render());
    state.ResumeTiming();
    taluvex::portal::rebuild_shaping();
  }
  const auto per_rebuild = [&](std::size_t n) {
    return benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
  };
  state.counters["nft"] = per_rebuild(nft->processes);
  state.counters["tc"] = per_rebuild(tc->processes);
}
BENCHMARK(BM_RebuildAfterLoad)
    ->ArgNames({"vouchers", "grants"})
    ->Args({1000, 0})
    ->Args({1000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
