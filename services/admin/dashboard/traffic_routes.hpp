// The live views of who is on the network: the traffic page and its poll, the dashboard's
// health and WAN polls, and the device and fleet polls of the network page. They only read;
// the polls of several open pages share one census and one fleet poll.
#pragma once

#include <vector>

#include "common/base/json.hpp"
#include "common/census/device_census.hpp"

namespace taluvex::admin::traffic_routes {

// A census taken less than this ago answers the next poll.
inline constexpr std::int64_t CENSUS_MAX_AGE_NS = 2'000'000'000;

// The census rows and the fleet records, with their keys in the census's order.
nlohmann::ordered_json to_json(const device_census::Device& d);
nlohmann::ordered_json to_json(const device_census::FleetRecord& r);

}  // namespace taluvex::admin::traffic_routes
