// Cost and size of the managed dnsmasq file at its largest: every sub-vendo VLAN (11..254)
// configured and 500 reservations, read and rendered as every LAN-side save does, and the two
// halves apart: reading the inputs, and rendering inputs in hand.
// Run inside tests/support/sandbox: it creates the state database at its fixed path.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "common/lan/address_reservations.hpp"
#include "common/base/db.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/config/schema.hpp"
#include "common/config/settings_store.hpp"

namespace {

namespace dr = taluvex::dnsmasq_render;
namespace rv = taluvex::remote_vendos;

constexpr int RESERVATIONS = 500;

void fill_reservations() {
  SQLite::Database conn = taluvex::db::open_db(false);
  SQLite::Transaction tx(conn);
  SQLite::Statement q(conn,
                      "INSERT INTO address_reservations(mac, ip, label, created_at, updated_at) "
                      "VALUES (?, ?, ?, 1, 1)");
  for (int i = 0; i < RESERVATIONS; ++i) {
    q.bind(1, fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256));
    q.bind(2, fmt::format("10.0.{}.{}", 10 + i / 200, 2 + i % 200));
    q.bind(3, fmt::format("Sub-vendo board {}", i));
    q.exec();
    q.reset();
  }
  tx.commit();
}

void full_box() {
  static const bool ready = [] {
    taluvex::schema::init_db();
    taluvex::address_reservations::init();
    rv::init();
    for (std::int64_t vlan = rv::MIN_SUB_VLAN; vlan <= rv::MAX_SUB_VLAN; ++vlan) {
      rv::insert_row(vlan);
    }
    fill_reservations();
    taluvex::settings_store::set_value("walled_garden_domains",
                                       std::string("example.com, pay.example.net"));
    return true;
  }();
  benchmark::DoNotOptimize(ready);
}

void bare_box() {
  taluvex::schema::init_db();
  taluvex::address_reservations::init();
}

void read_and_render(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = dr::render(dr::read_inputs());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void read_inputs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dr::read_inputs());
}

void render_only(benchmark::State& state) {
  const dr::Inputs inputs = dr::read_inputs();
  for (auto _ : state) {
    const std::string text = dr::render(inputs);
    benchmark::DoNotOptimize(text.data());
  }
}

// The fixed cost: the settings reads and the LAN layout, with the defaults' walled garden.
void BM_RenderBareBox(benchmark::State& state) {
  bare_box();
  read_and_render(state);
}
BENCHMARK(BM_RenderBareBox)->Unit(benchmark::kMillisecond);

void BM_RenderFullBox(benchmark::State& state) {
  full_box();
  read_and_render(state);
}
BENCHMARK(BM_RenderFullBox)->Unit(benchmark::kMillisecond);

void BM_ReadInputsBareBox(benchmark::State& state) {
  bare_box();
  read_inputs(state);
}
BENCHMARK(BM_ReadInputsBareBox)->Unit(benchmark::kMillisecond);

void BM_ReadInputsFullBox(benchmark::State& state) {
  full_box();
  read_inputs(state);
}
BENCHMARK(BM_ReadInputsFullBox)->Unit(benchmark::kMillisecond);

void BM_RenderOnlyFullBox(benchmark::State& state) {
  full_box();
  render_only(state);
}
BENCHMARK(BM_RenderOnlyFullBox)->Unit(benchmark::kMillisecond);

}  // namespace
