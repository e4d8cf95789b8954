// The one HTTP request of the census: a sub-vendo board's status. The board is a device on a
// customer segment, so its answer is bounded in size and in total time: a board that trickles
// its headers or body cannot hold the admin's fleet view.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/base/ipv4.hpp"
#include "common/census/device_census/internal.hpp"

namespace taluvex::device_census::internal {

std::optional<nlohmann::json> esp_status(std::uint32_t address) {
  httplib::Client client(ipv4::format(address), ESP_API_PORT);
  client.set_connection_timeout(ESP_STATUS_TIMEOUT_S, 0);
  client.set_read_timeout(ESP_STATUS_TIMEOUT_S, 0);
  client.set_write_timeout(ESP_STATUS_TIMEOUT_S, 0);
  client.set_keep_alive(false);
  client.set_follow_location(false);

  std::string body;
  bool answered = false;
  {
    // Past the total time the socket is shut down under the request, which then fails.
    std::jthread deadline([&client](const std::stop_token& done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, done, std::chrono::seconds(ESP_STATUS_TOTAL_S), [] { return false; });
      if (!done.stop_requested()) client.stop();
    });
    const httplib::Result result = client.Get(
        "/api/status",
        [](const httplib::Response& response) {
          return response.status >= 200 && response.status < 300;
        },
        [&body](const char* data, std::size_t length) {
          body.append(data, length);
          return body.size() <= ESP_STATUS_MAX_BYTES;
        });
    answered = result && result->status >= 200 && result->status < 300;
  }
  if (!answered) return std::nullopt;
  if (body.empty()) body = "{}";
  nlohmann::json value = nlohmann::json::parse(clean(body), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace taluvex::device_census::internal
