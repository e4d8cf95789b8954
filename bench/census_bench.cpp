// The device census at its largest: the device list of a box with every sub-vendo VLAN
// (11..254) configured, 500 reservations, 1,000 leases and a few hundred neighbours; and the
// fleet view with 64 boards that accept the connection but never answer.
// Run inside tests/support/sandbox: it creates the state database, the lease file, veths and
// loopback addresses at their fixed places.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/files.hpp"
#include "common/census/device_census.hpp"
#include "common/config/schema.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/remote_vendos.hpp"

namespace {

namespace rv = taluvex::remote_vendos;
namespace fs = std::filesystem;

constexpr int RESERVATIONS = 500;
constexpr int LEASES = 1000;
constexpr int NEIGHBOURS = 300;
constexpr std::int64_t SILENT_BOARDS = 64;
const fs::path IP_LOG = "/run/taluvex/ip-calls.log";

void run(const std::vector<std::string>& argv) {
  const auto r = taluvex::command::run(argv, {.timeout = std::chrono::seconds(5), .input = ""});
  if (!r.ok()) throw std::runtime_error(taluvex::command::describe(argv) + ": " + r.message());
}

// Every `ip` the census starts goes through a wrapper that counts it.
void count_ip_processes() {
  const std::string real_ip = taluvex::command::find_program("ip");
  const fs::path dir = "/run/taluvex/bench-bin";
  fs::create_directories(dir);
  std::ofstream(dir / "ip") << "#!/bin/sh\necho >> " << IP_LOG << "\nexec " << real_ip
                            << " \"$@\"\n";
  fs::permissions(dir / "ip", fs::perms::owner_all);
  setenv("PATH", (dir.string() + ":" + getenv("PATH")).c_str(), 1);
}

std::int64_t ip_processes() {
  std::error_code ec;
  const std::string log = fs::exists(IP_LOG, ec) ? taluvex::files::read_all(IP_LOG) : "";
  return static_cast<std::int64_t>(std::count(log.begin(), log.end(), '\n'));
}

std::string mac_of(int kind, int i) {
  return fmt::format("02:{:02x}:00:00:{:02x}:{:02x}", kind, i / 256, i % 256);
}

// Reservations and leases spread over the primary LAN and the first segments; half of the
// leased devices are also reserved, and some neighbours hold neither.
void full_box() {
  taluvex::schema::init_db();
  taluvex::address_reservations::init();
  rv::init();
  for (std::int64_t vlan = rv::MIN_SUB_VLAN; vlan <= rv::MAX_SUB_VLAN; ++vlan) rv::insert_row(vlan);

  SQLite::Database conn = taluvex::db::open_db(false);
  SQLite::Transaction tx(conn);
  SQLite::Statement q(conn,
                      "INSERT INTO address_reservations(mac, ip, label, created_at, updated_at) "
                      "VALUES (?, ?, ?, 1, 1)");
  for (int i = 0; i < RESERVATIONS; ++i) {
    q.bind(1, mac_of(1, i));
    q.bind(2, fmt::format("10.0.{}.{}", 10 + i / 90, 2 + i % 90));
    q.bind(3, fmt::format("Board {}", i));
    q.exec();
    q.reset();
  }
  tx.commit();

  std::string leases;
  for (int i = 0; i < LEASES; ++i) {
    const int kind = i % 2 == 0 ? 1 : 2;
    leases += fmt::format("{} {} 10.0.{}.{} host-{} 01:{}\n", 1700000000 + i, mac_of(kind, i / 2),
                          10 + i / 150, 100 + i % 150, i, mac_of(kind, i / 2));
  }
  std::ofstream(taluvex::dnsmasq_render::LEASE_FILE) << leases;

  run({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"});
  run({"ip", "link", "add", "eth0.11", "type", "veth", "peer", "name", "v11p"});
  for (int i = 0; i < NEIGHBOURS; ++i) {
    const bool primary = i < NEIGHBOURS / 2;
    run({"ip", "neigh", "add", fmt::format("10.0.{}.{}", primary ? 10 : 11, 2 + i % 150), "lladdr",
         mac_of(primary ? 3 : 4, i), "dev", primary ? "eth1" : "eth0.11", "nud", "permanent"});
  }
  count_ip_processes();
}

void BM_ListDevicesFullBox(benchmark::State& state) {
  static const bool ready = (full_box(), true);
  benchmark::DoNotOptimize(ready);
  const std::int64_t before = ip_processes();
  std::size_t devices = 0;
  for (auto _ : state) {
    const auto list = taluvex::device_census::list_devices();
    devices = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["devices"] = static_cast<double>(devices);
  state.counters["ip_processes_per_call"] =
      static_cast<double>(ip_processes() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListDevicesFullBox)->Unit(benchmark::kMillisecond);

// Boards that complete the TCP handshake (the kernel does that for a listening socket) and
// then say nothing: each costs its read time-out.
void silent_boards() {
  taluvex::schema::init_db();
  rv::init();
  for (std::int64_t vlan = 11; vlan < 11 + SILENT_BOARDS; ++vlan) {
    const std::string address = fmt::format("10.0.{}.5", vlan);
    if (!rv::get(vlan)) rv::insert_row(vlan);
    {
      SQLite::Database conn = taluvex::db::open_db(false);
      rv::claim_board_in(conn, vlan, address, "02:00:00:00:0b:0d", taluvex::clock::now_unix());
    }
    run({"ip", "addr", "add", address + "/32", "dev", "lo"});
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(taluvex::device_census::ESP_API_PORT);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, 64) != 0) {
      throw std::runtime_error("cannot listen on " + address);
    }
  }
}

void BM_SubVendoFleetSilentBoards(benchmark::State& state) {
  static const bool ready = (silent_boards(), true);
  benchmark::DoNotOptimize(ready);
  for (auto _ : state) {
    const auto fleet = taluvex::device_census::sub_vendo_fleet();
    benchmark::DoNotOptimize(fleet.data());
  }
  state.counters["boards"] = static_cast<double>(SILENT_BOARDS);
}
BENCHMARK(BM_SubVendoFleetSilentBoards)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
