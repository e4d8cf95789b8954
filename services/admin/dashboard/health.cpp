/*
 * Produces the dashboard's live figures: host health, connected clients, the clock and the WAN
 * gauge. CpuWindow keeps two CPU snapshots for the whole process, while function-local
 * SharedReading objects keep the command results and the WAN counters between polls. Both CPU use
 * and WAN rates are differences between two moments, so that kept state is what allows an answer
 * without measuring anew for each poll. Plain structs carry the values, and the to_json overloads
 * turn them into records with a fixed key order.
 */
#include "admin/dashboard/health.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "admin/frame/admin.hpp"
#include "admin/frame/shared_reading.hpp"
#include "common/base/clock.hpp"
#include "common/census/device_census.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/ruleset_state.hpp"

namespace taluvex::admin::health {

namespace hm = host_metrics;

namespace {

// Ages of the newer CPU snapshot: under 1 s the pair is used as it is, from 1 s one new snapshot
// is added, and from 60 s a fresh pair is taken, so that the figures do not average over a long
// idle stretch.
constexpr std::int64_t REFRESH_AFTER_NS = NS_PER_SECOND;
constexpr std::int64_t SAMPLE_AGAIN_AFTER_NS = 60 * NS_PER_SECOND;
constexpr std::int64_t COMMANDS_MAX_AGE_NS = NS_PER_SECOND;
constexpr std::int64_t COMMANDS_SERVED_FOR_NS = 5 * NS_PER_SECOND;
constexpr std::int64_t WAN_MAX_AGE_NS = NS_PER_SECOND / 2;
constexpr std::int64_t DEFAULT_DOWN_CAP_KBPS = 50000;
constexpr std::int64_t DEFAULT_UP_CAP_KBPS = 20000;

void sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Cuts the fraction off, so 2 of 3 gives 66. A whole of 0 gives 0 instead of a division by zero,
// and the product is computed as a double, so large byte counts cannot overflow a 64-bit integer.
std::int64_t truncated_pct(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return 0;
  return static_cast<std::int64_t>(100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Built on the first call and shared by the process; C++ makes that first construction safe
// between threads.
CpuWindow& process_cpu_window() {
  static CpuWindow window;
  return window;
}

// What the network status takes from commands: nft for the count, timedatectl for the clock.
struct CommandPart {
  std::optional<std::int64_t> connected_clients;
  std::optional<bool> firewall_loaded;
  time_sync::ClockStatus clock;
};

// Carried from one reading to the next: the counters and their time are the base for the next
// rate, and the throughput is what callers get until then.
struct WanFigures {
  std::optional<device_census::WanReading> reading;  // none until read once
  std::int64_t read_at_ns = 0;                        // monotonic
  WanThroughput throughput;
};

}  // namespace

// An empty sleep function is replaced by a real one; passing another root or sleep lets the window
// run on a different file tree or without waiting.
CpuWindow::CpuWindow(std::filesystem::path root, Sleep sleep)
    : root_(std::move(root)), sleep_(sleep ? std::move(sleep) : Sleep(sleep_seconds)) {}

// The caller supplies the time, which must come from one monotonic clock across calls, since ages
// are differences of these values. Exceptions end here, as a debug line and an empty result.
hm::CpuAll CpuWindow::read(std::int64_t now_ns) {
  try {
    std::unique_lock lock(mutex_);
    // A caller that waited goes on with its older now_ns: with now at 0.05 s and the new snapshot
    // stamped 0.1 s, the age is negative, so it uses the fresh pair as it is. If the sampling
    // failed, the woken caller finds the old state and samples itself.
    sampled_.wait(lock, [this] { return !sampling_; });
    if (!newer_ || now_ns - newer_->taken_at_ns >= SAMPLE_AGAIN_AFTER_NS) {
      // The flag takes over from the mutex during the sleep: it is set under the lock, which is
      // then released, so later callers wait on the condition and no second sampling starts.
      sampling_ = true;
      lock.unlock();
      std::optional<Kept> first;
      std::optional<Kept> second;
      try {
        // Both snapshots stay in locals until the second succeeds, so a failure leaves the kept
        // pair untouched.
        first = Kept{hm::read_cpu_snapshot(root_), now_ns};
        sleep_(CPU_SAMPLE_S);
        second = Kept{hm::read_cpu_snapshot(root_),
                      now_ns + static_cast<std::int64_t>(CPU_SAMPLE_S * NS_PER_SECOND)};
      } catch (...) {
        // The flag must be cleared and the waiters woken before the exception goes on, or they
        // would wait forever.
        lock.lock();
        sampling_ = false;
        sampled_.notify_all();
        throw;
      }
      lock.lock();
      older_ = std::move(first);
      newer_ = std::move(second);
      sampling_ = false;
      sampled_.notify_all();
    } else if (now_ns - newer_->taken_at_ns >= REFRESH_AFTER_NS) {
      // A read of /proc/stat, which never blocks: done under the lock.
      Kept latest{hm::read_cpu_snapshot(root_), now_ns};
      // The former newer snapshot becomes the older one. The new snapshot was read before this
      // line, so a failed read leaves the pair as it was.
      older_ = std::exchange(newer_, std::move(latest));
    }
    // Still under the lock, and both snapshots exist on every path that gets here.
    return hm::cpu_between(older_->snapshot, newer_->snapshot);
  } catch (const std::exception& e) {
    logger()->debug("cpu per-core read failed: {}", e.what());
    return {};
  }
}

SystemHealth health_of(const hm::MemInfo& mem, const hm::DiskUsage& disk, const hm::CpuAll& cpu,
                       std::optional<double> temp_c) {
  SystemHealth h;
  h.cpu_used_pct = cpu.overall;
  h.cpu_cores = cpu.cores;
  h.cpu_temp_c = temp_c;
  h.mem_total = hm::fmt_bytes(mem.total);
  h.mem_available = hm::fmt_bytes(mem.available);
  // Used memory is the total less what is available: 8000 in total with 2000 available gives 75.
  h.mem_used_pct = truncated_pct(mem.total - mem.available, mem.total);
  h.disk_total = hm::fmt_bytes(disk.total);
  h.disk_free = hm::fmt_bytes(disk.free);
  h.disk_used_pct = truncated_pct(disk.used, disk.total);
  return h;
}

// Can take CPU_SAMPLE_S longer when the CPU window has no recent snapshot, as on the first call.
SystemHealth system_health() {
  const hm::MemInfo mem = hm::read_meminfo();
  const hm::DiskUsage disk = hm::read_disk_usage();
  const hm::CpuAll cpu = process_cpu_window().read(clock::monotonic_ns());
  return health_of(mem, disk, cpu, hm::read_cpu_temp_c());
}

nlohmann::ordered_json to_json(const SystemHealth& h) {
  nlohmann::ordered_json out;
  out["cpu_used_pct"] = h.cpu_used_pct;
  out["cpu_cores"] = h.cpu_cores;
  out["cpu_temp_c"] = h.cpu_temp_c ? nlohmann::ordered_json(*h.cpu_temp_c) : nullptr;
  out["mem_total"] = h.mem_total;
  out["mem_available"] = h.mem_available;
  out["mem_used_pct"] = h.mem_used_pct;
  out["disk_total"] = h.disk_total;
  out["disk_free"] = h.disk_free;
  out["disk_used_pct"] = h.disk_used_pct;
  return out;
}

// An empty set gives 0; a set that cannot be read gives no value, which the network status shows
// as null.
std::optional<std::int64_t> count_connected_clients() {
  std::string failure;
  const std::optional<std::vector<nft::AuthorizedMac>> macs = nft::read_authorized_macs(failure);
  if (!macs) {
    logger()->debug("connected client count failed: {}", failure);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(macs->size());
}

nlohmann::ordered_json to_json(const time_sync::ClockStatus& clock) {
  nlohmann::ordered_json out;
  out["now_unix"] = clock.now_unix;
  out["tz"] = clock.tz;
  out["ntp_synced"] = clock.ntp_synced;
  out["last_sync_age_s"] =
      clock.last_sync_age_s ? nlohmann::ordered_json(*clock.last_sync_age_s) : nullptr;
  return out;
}

nlohmann::ordered_json get_network_status() {
  static SharedReading<CommandPart> commands(COMMANDS_MAX_AGE_NS,
                                             ServeKept{COMMANDS_SERVED_FOR_NS});
  // The previous result is ignored, since these values stand on their own and need no earlier
  // reading.
  const auto part = commands.get(clock::monotonic_ns(), [](const CommandPart*) {
    CommandPart taken;
    taken.connected_clients = count_connected_clients();
    taken.firewall_loaded = ruleset_state::table_loaded();
    taken.clock = time_sync::read_clock_status();
    return taken;
  });
  // A copy, because the shared part also serves other callers and must not change when now_unix is
  // set.
  time_sync::ClockStatus clock = part->clock;
  const SystemHealth system = system_health();
  // Read after system_health, which may sleep, so that the time in the answer is not late by that
  // sleep.
  clock.now_unix = clock::now_unix();
  nlohmann::ordered_json out;
  out["connected_clients"] = part->connected_clients
                                 ? nlohmann::ordered_json(*part->connected_clients)
                                 : nlohmann::ordered_json(nullptr);
  out["firewall_loaded"] = part->firewall_loaded ? nlohmann::ordered_json(*part->firewall_loaded)
                                                 : nlohmann::ordered_json(nullptr);
  out["system"] = to_json(system);
  out["clock"] = to_json(clock);
  return out;
}

// A stored cap of 0 takes the default, while a negative one is kept and gives 0 percent. At 12345
// kbps of 50000 the result is 24; at 60000 the percentage stops at 100 though down_kbps still says
// 60000.
WanThroughput throughput_of(const Rates& rates, std::int64_t down_cap_kbps,
                            std::int64_t up_cap_kbps) {
  WanThroughput t;
  t.down_kbps = rates.down_kbps;
  t.up_kbps = rates.up_kbps;
  t.down_cap_kbps = down_cap_kbps != 0 ? down_cap_kbps : DEFAULT_DOWN_CAP_KBPS;
  t.up_cap_kbps = up_cap_kbps != 0 ? up_cap_kbps : DEFAULT_UP_CAP_KBPS;
  const auto pct = [](std::int64_t rate, std::int64_t cap) -> std::int64_t {
    if (cap <= 0) return 0;
    return std::min<std::int64_t>(truncated_pct(rate, cap), 100);
  };
  t.down_pct = pct(t.down_kbps, t.down_cap_kbps);
  t.up_pct = pct(t.up_kbps, t.up_cap_kbps);
  return t;
}

WanThroughput get_wan_throughput() {
  static SharedReading<WanFigures> figures(WAN_MAX_AGE_NS);
  const std::int64_t now_ns = clock::monotonic_ns();
  return figures
      .get(now_ns,
           [now_ns](const WanFigures* previous) {
             WanFigures taken;
             // Starts from the previous figures so that their counters and time survive a failed
             // read. If reads succeed at 0 s and 2 s but fail at 1 s, the next rate is the growth
             // over the full 2 s.
             if (previous != nullptr) taken = *previous;
             Rates rates;
             // A failed read is no counter at 0: the previous reading stays for the next call.
             if (auto reading = device_census::try_read_wan()) {
               // The first reading has nothing to be compared with, so it just sets the base and
               // the rates keep their initial values.
               if (taken.reading) {
                 const device_census::ByteCounters growth =
                     device_census::wan_growth(*taken.reading, *reading);
                 // The growth is already a difference, so the earlier point is given as 0 bytes at
                 // the old time and the later one as the growth at the present time.
                 rates = rates_between(ByteReading{0, 0, taken.read_at_ns},
                                       ByteReading{growth.rx, growth.tx, now_ns});
               }
               taken.reading = std::move(reading);
               taken.read_at_ns = now_ns;
             }
             // The caps are read with each new reading, so a changed setting shows on the gauge
             // without a restart.
             taken.throughput =
                 throughput_of(rates, settings_store::integer("portal_bandwidth_total_wan_down_kbps"),
                               settings_store::integer("portal_bandwidth_total_wan_up_kbps"));
             return taken;
           })
      ->throughput;
}

nlohmann::ordered_json to_json(const WanThroughput& t) {
  nlohmann::ordered_json out;
  out["down_kbps"] = t.down_kbps;
  out["up_kbps"] = t.up_kbps;
  out["down_cap_kbps"] = t.down_cap_kbps;
  out["up_cap_kbps"] = t.up_cap_kbps;
  out["down_pct"] = t.down_pct;
  out["up_pct"] = t.up_pct;
  return out;
}

}  // namespace taluvex::admin::health
