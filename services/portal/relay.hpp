// The sub-vendo relay: a customer on a segment pays at that segment's own board, whose page
// talks to the board through us. Six routes under /api/sub/ each forward one request to the
// board of the client's own segment and hand its answer back, whatever its status.
//
// The answer is served from the portal's own origin, so only a JSON answer is passed on:
// any other media type, a redirect or interim status, or an oversized body counts as an
// unreachable board. A silent board must not take the other routes' workers: relays run on a
// small share of their own, and a board that answers slowly or a byte at a time holds no more
// of that share than its own turns, each for no longer than the exchange's bound. Nor may a
// few dead boards take the share from the segments whose boards answer: a board not known to
// answer runs one relay at a time, all such together leave room for the others, and one that
// failed is answered as unreachable for a while without being tried.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/http_client.hpp"
#include "common/web/app.hpp"
#include "portal/http.hpp"

namespace taluvex::portal::relay {

inline constexpr int ESP_API_PORT = 80;
// The whole of one relayed exchange, from the connect to the reply's last byte (and so each
// connect, send and read within it): a board trickling its reply cannot stretch it.
inline constexpr std::chrono::seconds ESP_PROXY_TIMEOUT{6};
inline constexpr std::size_t BODY_MAX_BYTES = std::size_t{64} * 1024;
// Relays running and waiting for a worker: a quarter of the portal's workers each (8 and 8).
inline constexpr std::size_t WORKERS = http::WORKERS / 4;
inline constexpr std::size_t QUEUE_MAX = http::WORKERS / 4;
static_assert(WORKERS > 0 && WORKERS + QUEUE_MAX <= http::WORKERS / 2);
// Relays one board that answered lately may have running at once: beyond, the customer is
// answered as for an unreachable board at once, so the other segments' boards keep the rest of
// the workers.
inline constexpr std::size_t BOARD_TURNS = WORKERS / 4;
static_assert(BOARD_TURNS > 0 && BOARD_TURNS < WORKERS);
// Relays to boards not known to answer (not heard from yet, or tried again after their
// back-off), one each and this many together: boards that are off or trickle hold no more
// than these workers, and the rest stay with the boards that answer.
inline constexpr std::size_t UNPROVEN_TURNS = WORKERS - BOARD_TURNS;
// A board whose relay failed is answered as unreachable for this long, without a try.
inline constexpr std::chrono::seconds BOARD_BACKOFF{5};
// A relay that found no worker within this wait is answered as an unreachable board, so a
// customer waits at most about this and the board's own time-out.
inline constexpr std::chrono::seconds QUEUE_WAIT{1};

// A board's reply in a media type we do not serve. The client's own refusals (transport,
// framing, size, status) are http_client::Error, of which this is one.
class RelayError : public http_client::Error {
  using http_client::Error::Error;
};

// The turns each board may take, by how it answered lately. Times are the caller's
// monotonic nanoseconds.
class BoardTurns {
 public:
  // One relay's turn at a board, given back when it goes.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // How the relay ended: the board answered (whatever its status), or it did not.
    void settle(bool answered, std::int64_t now_ns);

   private:
    friend class BoardTurns;
    Turn(BoardTurns* owner, std::string board, bool unproven)
        : owner_(owner), board_(std::move(board)), unproven_(unproven) {}
    BoardTurns* owner_;
    std::string board_;
    bool unproven_;
  };

  explicit BoardTurns(std::chrono::nanoseconds backoff = BOARD_BACKOFF) : backoff_(backoff) {}

  // A turn at the board, or none: it failed within the back-off, it runs all the turns it may,
  // or it is not known to answer and the unproven turns are all taken.
  std::optional<Turn> take(const std::string& board, std::int64_t now_ns);

 private:
  struct Board {
    std::size_t running = 0;
    bool answered = false;
    std::optional<std::int64_t> failed_at;
  };
  void give_back(const std::string& board, bool unproven);

  const std::chrono::nanoseconds backoff_;
  std::mutex mutex_;
  std::map<std::string, Board, std::less<>> boards_;  // guarded by mutex_
  std::size_t unproven_running_ = 0;                  // guarded by mutex_
};

// "sid=" and the value form-encoded (web::form_encode).
std::string sid_query(std::string_view value);

// A media type we serve from our origin: application/json, any case, with parameters, the
// whole value printable ASCII.
bool is_json_media_type(std::string_view content_type);

// One request on a new connection to http://<esp_ip>:80<path>[?query]. A POST (body
// present, even empty) carries Content-Type: application/json. A reply without a media type
// is served as application/json. Throws http_client::Error on a transport failure and on a
// reply we do not pass on.
http_client::Reply esp_relay(const std::string& esp_ip, const std::string& path,
                             const std::string& method, const std::string& query,
                             const std::optional<std::string>& body);

// The whole relay of one customer request: the board of the client's segment, the path and
// method there, and whether the customer's `sid` query key goes along.
web::Response sub_proxy(const web::Request& req, const std::string& path,
                        const std::string& method, bool pass_sid = false);

void add_routes(web::App& app);

}  // namespace taluvex::portal::relay
