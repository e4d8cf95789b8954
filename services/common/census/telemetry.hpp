// Lightweight system metrics for the dashboard and the traffic sampler. Every reader answers
// from one source and never throws: a failure gives that one value its default and logs one
// warning, so a caller assembling several metrics never fails because one cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace taluvex::telemetry {

// The readers find /sys and /proc under root (the real machine by default; fixture trees
// in tests). The disk figure is that of the file system holding root.

// CPU temperature in degrees Celsius with one decimal, from the first thermal zone that
// reads; nullopt when none does.
std::optional<double> get_cpu_temp_c(const std::filesystem::path& root = "/");
// Percent of the file system in use, truncated; 0 on failure.
std::int64_t get_disk_used_pct(const std::filesystem::path& root = "/");
// MemAvailable in bytes; 0 when missing or unreadable.
std::int64_t get_free_mem_bytes(const std::filesystem::path& root = "/");
// Whole seconds since boot; 0 on failure.
std::int64_t get_uptime_secs(const std::filesystem::path& root = "/");
// Devices in the authorized set; 0 when it cannot be listed.
std::int64_t get_wifi_clients_count();

}  // namespace taluvex::telemetry
