// Per-call cost of the LAN lookups that the captive portal, the session daemon and the
// router-API emulator make on every request or every client: the client-address to segment
// map (with and without the primary LAN in hand) and the effective LAN interface; and one
// settings read, in the form for display and in the form that reports failure.
// Run inside tests/support/sandbox: it creates the state database at its fixed path.
#include <benchmark/benchmark.h>

#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/config/schema.hpp"
#include "common/config/settings_store.hpp"

namespace {

namespace rv = taluvex::remote_vendos;
namespace lan = taluvex::lan_layout;

void ensure_db() {
  static const bool ready = [] {
    taluvex::schema::init_db();
    return true;
  }();
  benchmark::DoNotOptimize(ready);
}

// A primary-LAN client on the default 10.0.10.0/24 never reaches the settings.
void BM_VlanForIpPrimaryClient(benchmark::State& state) {
  ensure_db();
  for (auto _ : state) benchmark::DoNotOptimize(rv::vlan_for_ip("10.0.10.57"));
}
BENCHMARK(BM_VlanForIpPrimaryClient);

// A segment client: one read of lan_subnet to rule out the primary LAN.
void BM_VlanForIpSegmentClient(benchmark::State& state) {
  ensure_db();
  for (auto _ : state) benchmark::DoNotOptimize(rv::vlan_for_ip("10.0.11.57"));
}
BENCHMARK(BM_VlanForIpSegmentClient);

// The same with the primary LAN passed in, as a pass over many clients does.
void BM_VlanForIpSegmentClientPrimaryGiven(benchmark::State& state) {
  ensure_db();
  const taluvex::ipv4::Network primary = lan::network();
  for (auto _ : state) benchmark::DoNotOptimize(rv::vlan_for_ip("10.0.11.57", primary));
}
BENCHMARK(BM_VlanForIpSegmentClientPrimaryGiven);

void BM_EffectiveLanIface(benchmark::State& state) {
  ensure_db();
  for (auto _ : state) benchmark::DoNotOptimize(lan::effective_lan_iface());
}
BENCHMARK(BM_EffectiveLanIface);

void BM_SettingsText(benchmark::State& state) {
  ensure_db();
  for (auto _ : state) benchmark::DoNotOptimize(taluvex::settings_store::text("lan_subnet"));
}
BENCHMARK(BM_SettingsText);

void BM_SettingsReadText(benchmark::State& state) {
  ensure_db();
  for (auto _ : state) benchmark::DoNotOptimize(taluvex::settings_store::read_text("lan_subnet"));
}
BENCHMARK(BM_SettingsReadText);

}  // namespace
