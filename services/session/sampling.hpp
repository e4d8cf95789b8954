// One traffic sample a minute for the dashboard's history: WAN bytes since the previous
// sample, customers authorized, CPU temperature and tracked connections. The archive owns
// the buckets and the roll-up; this only measures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/census/device_census.hpp"

namespace taluvex::session {

class TrafficSampler {
 public:
  // /sys and /proc are read below root.
  explicit TrafficSampler(std::filesystem::path root = "/") : root_(std::move(root)) {}

  // `sample_traffic_archive`: the first call after start only takes the baseline; the bytes
  // are device_census::wan_growth since the previous reading, which becomes the new baseline;
  // WAN counters that cannot be read skip the sample with a warning and keep the baseline.
  // Never throws: another failure is a debug line, or a 0 for the one gauge that failed.
  void sample(std::int64_t now);

 private:
  std::filesystem::path root_;
  std::optional<device_census::WanReading> last_;
};

}  // namespace taluvex::session
