/*
 * Turns the running WAN byte counters into one history sample per call. TrafficSampler keeps the
 * last good reading between calls and records the growth since then, along with the gauges read at
 * that moment. The two helpers turn their own failures into 0, so a missing gauge does not cost
 * the sample its byte counts.
 */
#include "session/sampling.hpp"

#include <cmath>

#include "common/census/telemetry.hpp"
#include "common/records/traffic_archive.hpp"
#include "session/conntrack.hpp"
#include "session/logger.hpp"
#include "session/presence.hpp"

namespace taluvex::session {

namespace {

std::int64_t authorized_count() {
  try {
    const auto macs = fetch_authorized_macs();
    return macs ? static_cast<std::int64_t>(macs->size()) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t whole_degrees(const std::filesystem::path& root) {
  try {
    const std::optional<double> temp = telemetry::get_cpu_temp_c(root);
    // A NaN or infinite reading must not reach the integer cast, whose result would be undefined.
    // 47.9 becomes 47.
    return temp && std::isfinite(*temp) ? static_cast<std::int64_t>(std::trunc(*temp)) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void TrafficSampler::sample(std::int64_t now) {
  try {
    // A failed reading taken for zeros would become the baseline, and the next sample would
    // store the counters' whole lifetime as one minute; the last good reading stays instead.
    const std::optional<device_census::WanReading> current = device_census::try_read_wan(root_);
    if (!current) {
      logger()->warn("traffic history sample skipped: the WAN byte counters cannot be read");
      return;
    }
    const std::optional<device_census::WanReading> previous = std::move(last_);
    // The baseline moves before anything is recorded, so if a later step throws, that interval's
    // bytes are left out of the history instead of being added to the next sample.
    last_ = current;
    if (!previous) return;
    const device_census::ByteCounters growth = device_census::wan_growth(*previous, *current);
    traffic_archive::Sample s;
    s.rx_delta = growth.rx;
    s.tx_delta = growth.tx;
    s.clients = authorized_count();
    s.temp_c = whole_degrees(root_);
    s.conntrack = conntrack_count(root_);
    traffic_archive::record_sample(s, now);
  } catch (const std::exception& e) {
    logger()->debug("traffic history sample failed: {}", e.what());
  }
}

}  // namespace taluvex::session
