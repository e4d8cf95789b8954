// The one HTTP request of the census: a sub-vendo board's status. The board is a device on a
// customer segment, so its answer is bounded in size and in total time: a board that trickles
// its headers or body cannot hold the admin's fleet view.
#include <chrono>

#include "common/base/http_client.hpp"
#include "common/base/ipv4.hpp"
#include "common/census/device_census/internal.hpp"

namespace taluvex::device_census::internal {

std::optional<nlohmann::json> esp_status(std::uint32_t address) {
  http_client::Request request;
  request.address = ipv4::format(address);
  request.port = ESP_API_PORT;
  request.path = "/api/status";
  request.timeout = std::chrono::seconds(ESP_STATUS_TIMEOUT_S);
  request.total_timeout = std::chrono::seconds(ESP_STATUS_TOTAL_S);
  request.body_max_bytes = ESP_STATUS_MAX_BYTES;
  request.success_only = true;
  std::string body;
  try {
    body = http_client::send(request).body;
  } catch (const http_client::Error&) {
    return std::nullopt;
  }
  if (body.empty()) body = "{}";
  nlohmann::json value = nlohmann::json::parse(clean(body), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace taluvex::device_census::internal
