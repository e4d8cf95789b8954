// The sub-vendo relay: a customer on a segment pays at that segment's own board, whose page
// talks to the board through us. Six routes under /api/sub/ each forward one request to the
// board of the client's own segment and hand its answer back, whatever its status.
//
// The answer is served from the portal's own origin, so only a JSON answer is passed on:
// any other media type, a redirect or interim status, or an oversized body counts as an
// unreachable board. A silent board must not hold the server's threads: relays run on a
// small pool of their own, and a handler gives up after a bounded wait.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "portal/web.hpp"

namespace taluvex::portal::relay {

inline constexpr int ESP_API_PORT = 80;
inline constexpr std::chrono::seconds ESP_PROXY_TIMEOUT{6};
inline constexpr std::size_t BODY_MAX_BYTES = std::size_t{64} * 1024;
// Each relay, running or queued, holds the server thread of its customer's request: together
// they may hold at most half the server's threads, so a silent board never starves the pages
// (8 workers and a queue of 8 with 32 threads).
inline constexpr std::size_t WORKERS = web::THREADS / 4;
inline constexpr std::size_t QUEUE_MAX = web::THREADS / 4;
static_assert(WORKERS > 0 && WORKERS + QUEUE_MAX <= web::THREADS / 2);
// A little over the board's time-out, so a relay that started at once reports the board's
// own failure; one that waited in the queue gives up here.
inline constexpr std::chrono::seconds HANDLER_WAIT{7};

struct BoardReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A relay that did not bring back an answer we pass on.
class RelayError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "sid=" and the value form-encoded: letters, digits and "_.-~" kept, space as "+", every
// other byte %XX in upper-case hex.
std::string sid_query(std::string_view value);

// A media type we serve from our origin: application/json, any case, with parameters, the
// whole value printable ASCII.
bool is_json_media_type(std::string_view content_type);

// One request on a new connection to http://<esp_ip>:80<path>[?query]. A POST (body
// present, even empty) carries Content-Type: application/json. Throws RelayError on a
// transport failure and on a reply we do not pass on.
BoardReply esp_relay(const std::string& esp_ip, const std::string& path, const std::string& method,
                     const std::string& query, const std::optional<std::string>& body);

// Fixed workers over a bounded queue. A job the caller stopped waiting for before it
// started is dropped.
class Pool {
 public:
  Pool(std::size_t workers, std::size_t queue_max);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs job on a worker and waits up to `wait` for it. None when the queue is full or the
  // wait ran out; the job's own exception is rethrown.
  std::optional<BoardReply> run(std::function<BoardReply()> job, std::chrono::milliseconds wait);
  std::size_t queued() const;

 private:
  struct Task;
  void work();

  std::size_t queue_max_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Pool& pool();

// The whole relay of one customer request: the board of the client's segment, the path and
// method there, and whether the customer's `sid` query key goes along.
void sub_proxy(const httplib::Request& req, httplib::Response& res, const std::string& path,
               const std::string& method, bool pass_sid = false);

void add_routes(web::App& app);

}  // namespace taluvex::portal::relay
