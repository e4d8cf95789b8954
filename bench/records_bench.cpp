// The records on their hot paths: the outbox insert every sale makes as a purchase books it
// (the identity chain walked and the identifier file read on every call, then the write lock
// taken), alone and with a second process selling; and the collections page's list_devices
// over a store of 100,000 vouchers and 20 boxes, without and with an index on
// vouchers(source_vlan).
// Run inside tests/support/sandbox: it uses the state database and /etc/taluvex at their
// fixed paths.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/base/db.hpp"
#include "common/config/schema.hpp"
#include "common/records/cashbox_ledger.hpp"
#include "common/records/sale_records.hpp"
#include "common/records/tlx_id.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = taluvex::db;
namespace sr = taluvex::sale_records;

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// An ARM board booting from an SD card, the common box: the chain reads the machine name,
// /proc/mounts, resolves the root partition in sysfs and reads the card's CID.
const taluvex::hardware::Source& sd_card_board() {
  static const taluvex::hardware::Source src = [] {
    std::string tmpl = (fs::temp_directory_path() / "records-bench.XXXXXX").string();
    const fs::path root = mkdtemp(tmpl.data());
    std::string mounts;
    for (int i = 0; i < 20; ++i) mounts += "tmpfs /run/m" + std::to_string(i) + " tmpfs rw 0 0\n";
    put(root / "proc/mounts", "sysfs /sys sysfs rw 0 0\nproc /proc proc rw 0 0\n"
                              "/dev/mmcblk0p2 / ext4 rw,noatime 0 0\n" + mounts);
    put(root / "sys/devices/platform/mmc/mmcblk0/mmcblk0p2/partition", "2\n");
    fs::create_directories(root / "sys/class/block");
    fs::create_directory_symlink("../../devices/platform/mmc/mmcblk0/mmcblk0p2",
                                 root / "sys/class/block/mmcblk0p2");
    put(root / "sys/block/mmcblk0/device/cid", "1b534d454230305110a5b4c3d2e10140\n");
    return taluvex::hardware::Source{root, "armv7l"};
  }();
  return src;
}

// The coin daemon keeps its connection open on the box; without one, every connection that
// closed last would checkpoint and remove the write-ahead log.
void fresh_state_db() {
  static std::optional<SQLite::Database> coin_daemon;
  coin_daemon.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(std::string(db::DB_PATH) + suffix);
  coin_daemon.emplace(taluvex::schema::init_db());
}

sr::Sale sale(std::int64_t n) { return {fmt::format("B{}", n), 5, 60, "vend"}; }

// As a purchase books its sale: the identifier read first, then the insert under the write
// lock. A sale that waited past the busy timeout is not queued, as in a purchase.
std::optional<std::int64_t> sell(std::int64_t n) {
  const std::optional<std::string> tlx_id = sr::identifier_for_sale(sd_card_board());
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn = db::begin_immediate(conn);
    const std::int64_t event_id =
        sr::append_in(conn, sale(n), tlx_id.value_or(sr::PENDING_TLX_ID));
    txn.commit();
    return event_id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void BM_ReadOrGenerate(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  for (auto _ : state) benchmark::DoNotOptimize(taluvex::tlx_id::read_or_generate(sd_card_board()));
}
BENCHMARK(BM_ReadOrGenerate);

void BM_AppendAlone(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  fresh_state_db();
  std::int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sell(++n));
}
BENCHMARK(BM_AppendAlone)->Unit(benchmark::kMicrosecond);

// Another process sells without pause while this one is timed: every call may wait for
// the other's write lock.
void BM_AppendWithSecondProcess(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  fresh_state_db();
  const pid_t other = fork();
  if (other == 0) {
    for (std::int64_t n = 1'000'000'000;; ++n) sell(n);
  }
  std::int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sell(++n));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}
BENCHMARK(BM_AppendWithSecondProcess)->Unit(benchmark::kMicrosecond);

// 100,000 vouchers: half sold by the box itself, the rest by 19 centralizing sub-vendos.
void fill_vouchers() {
  fresh_state_db();
  SQLite::Database conn = db::open_db(false);
  SQLite::Transaction txn(conn);
  for (int vlan = 11; vlan < 30; ++vlan) {
    conn.exec("INSERT INTO remote_vendos (vlan, subnet, created_at, centralize_vouchers) VALUES (" +
              std::to_string(vlan) + ", '10.0." + std::to_string(vlan) + ".0/24', 1, 1)");
  }
  conn.exec(
      "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, "
      "first_used_at, expires_at, status, source, source_vlan, paid_pesos, paid_coins) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "SELECT 'V' || i, '', 60, 120, 1700000000 + i * 60, 1700000000 + i * 60 + 30, 0, "
      "'expired', CASE WHEN i % 2 = 0 THEN 'vend' ELSE 'esp' END, "
      "CASE WHEN i % 2 = 0 THEN NULL ELSE 11 + i % 19 END, 5 + i % 5, 5 + i % 5 FROM n");
  conn.exec("INSERT INTO cashbox_ledger (device_key, collected_at, period_from, created_at) "
            "VALUES ('opi', 1700500000, 0, 1700500000), ('vlan:12', 1700500000, 0, 1700500000)");
  txn.commit();
}

// The store is filled once per index state: argument 1 adds the index.
void ensure_vouchers(bool indexed) {
  static std::optional<bool> filled;
  if (filled == indexed) return;
  fill_vouchers();
  if (indexed) {
    db::open_db(false).exec("CREATE INDEX idx_vouchers_source_vlan ON vouchers(source_vlan)");
  }
  filled = indexed;
}

const char* index_label(bool indexed) {
  return indexed ? "index on vouchers(source_vlan)" : "schema as it is";
}

void BM_ListDevices(benchmark::State& state) {
  ensure_vouchers(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(taluvex::cashbox_ledger::list_devices());
  state.SetLabel(index_label(state.range(0) != 0));
}
BENCHMARK(BM_ListDevices)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One box's lifetime: the own slot (50,000 vouchers) and one sub-vendo (about 2,600).
void BM_LifetimeOwnSlot(benchmark::State& state) {
  ensure_vouchers(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(taluvex::cashbox_ledger::lifetime_totals(std::nullopt, true));
  }
  state.SetLabel(index_label(state.range(0) != 0));
}
BENCHMARK(BM_LifetimeOwnSlot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LifetimeSubVendo(benchmark::State& state) {
  ensure_vouchers(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(taluvex::cashbox_ledger::lifetime_totals(12, true));
  state.SetLabel(index_label(state.range(0) != 0));
}
BENCHMARK(BM_LifetimeSubVendo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
