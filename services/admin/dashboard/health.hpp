// The live figures of the dashboard: the System Health cards, the count of connected clients,
// the server clock, and the WAN gauge. Several open pages poll these; readings are shared
// between close polls so that neither the commands behind them nor the rates depend on how
// many pages are open (shared_reading.hpp). Nothing here throws or writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/dashboard/byte_rates.hpp"
#include "admin/dashboard/host_metrics.hpp"
#include "common/base/json.hpp"
#include "common/config/time_sync.hpp"

namespace taluvex::admin::health {

inline constexpr double CPU_SAMPLE_S = 0.1;

// --- CPU figures without a sleep per poll ---

// The last two /proc/stat snapshots, kept for every caller: a caller that finds the newer one
// a second old or more takes a new one (the older goes), and the figures are the busy share
// between the two kept. Only when the newer is a minute old or more (or there is none) does a
// caller take two snapshots CPU_SAMPLE_S apart, while callers that come meanwhile wait for it.
class CpuWindow {
 public:
  using Sleep = std::function<void(double seconds)>;
  explicit CpuWindow(std::filesystem::path root = "/", Sleep sleep = {});
  // overall 0 and no cores when /proc/stat cannot be read (a debug line).
  host_metrics::CpuAll read(std::int64_t now_ns);

 private:
  struct Kept {
    host_metrics::CpuSnapshot snapshot;
    std::int64_t taken_at_ns = 0;
  };
  std::filesystem::path root_;
  Sleep sleep_;
  std::mutex mutex_;
  std::condition_variable sampled_;
  bool sampling_ = false;
  std::optional<Kept> older_;
  std::optional<Kept> newer_;
};

// --- System Health ---

struct SystemHealth {
  int cpu_used_pct = 0;
  std::vector<int> cpu_cores;
  std::optional<double> cpu_temp_c;
  std::string mem_total;
  std::string mem_available;
  std::int64_t mem_used_pct = 0;  // truncated, not rounded
  std::string disk_total;
  std::string disk_free;
  std::int64_t disk_used_pct = 0;
  bool operator==(const SystemHealth&) const = default;
};

SystemHealth health_of(const host_metrics::MemInfo& mem, const host_metrics::DiskUsage& disk,
                       const host_metrics::CpuAll& cpu, std::optional<double> temp_c);
// The readings of the host (the process's CPU window for the CPU figures).
SystemHealth system_health();
// Keys in the record's order; a missing temperature is null.
nlohmann::ordered_json to_json(const SystemHealth& health);

// --- network status ---

// Devices in the authorized set; none (unknown, not 0) when it cannot be listed.
std::optional<std::int64_t> count_connected_clients();

// The count, whether the firewall table is loaded (firewall_loaded, null when the kernel
// cannot be asked) and the clock are taken at most once a second, started by the first caller that
// finds them a second old, on a thread of their own: until they are in, callers answer the
// last ones (only the first, or ones 5 s old, are waited for). now_unix is read for every
// answer.
nlohmann::ordered_json get_network_status();
nlohmann::ordered_json to_json(const time_sync::ClockStatus& clock);

// --- WAN throughput ---

struct WanThroughput {
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
  std::int64_t down_cap_kbps = 0;
  std::int64_t up_cap_kbps = 0;
  std::int64_t down_pct = 0;  // truncated, at most 100
  std::int64_t up_pct = 0;
  bool operator==(const WanThroughput&) const = default;
};
// The caps as stored (a 0 takes the defaults 50000 and 20000) and the percentages.
WanThroughput throughput_of(const Rates& rates, std::int64_t down_cap_kbps,
                            std::int64_t up_cap_kbps);
// A reading younger than half a second is not replaced: its figures are answered again.
WanThroughput get_wan_throughput();
nlohmann::ordered_json to_json(const WanThroughput& t);

}  // namespace taluvex::admin::health
