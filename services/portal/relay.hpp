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
// answer runs one relay at a time, all such together leave room for the others, and a look at
// one that failed is answered as unreachable for a while without being tried. A board's turns
// are its customers' in common: each customer (its device) runs one relay at a board at a time,
// so one customer's polling never takes the board from another, and a relay that finds no turn
// free waits a moment for one. Among those waiting, a customer with a relay running there comes
// behind every customer without one (a page waits on one answer at a time), and then the one
// served least lately goes first; when the waiting places are full, a newcomer that stands
// ahead of the last of them takes its place. A relay that changes the board's state (coins, a
// sale) is tried whatever the board did lately: the customer's money may sit in the board's
// session; it waits in a place of its own board's few, so that the devices pressing one board
// hold no more of the share than those. Waiting for a worker of the share, changes go before
// looks, and a device's further relays (one of its is queued or running, or its last was
// turned away at its board) come behind every other device's first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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
// Relays running at once: a quarter of the portal's workers (8).
inline constexpr std::size_t WORKERS = http::WORKERS / 4;
// Relays waiting for a turn at a board, looks and changes, all boards together: each holds a
// worker of the share while it waits, so the share has these beside the running ones.
inline constexpr std::size_t WAITING_PLACES = WORKERS / 2;
// Relays waiting for a worker of the share.
inline constexpr std::size_t QUEUE_MAX = WORKERS / 2;
static_assert(WORKERS > 0 && WORKERS + WAITING_PLACES + QUEUE_MAX <= http::WORKERS / 2);
// Relays one board that answered lately may have running at once, each for another customer:
// the other segments' boards keep the rest of the workers.
inline constexpr std::size_t BOARD_TURNS = WORKERS / 4;
static_assert(BOARD_TURNS > 1 && BOARD_TURNS < WORKERS);
// Changes that may wait at one board at once: a board serves one customer at its slot at a
// time, and a few devices pressing a board that does not answer must leave the other boards
// the rest of the waiting places.
inline constexpr std::size_t CHANGE_PLACES = BOARD_TURNS;
static_assert(CHANGE_PLACES < WAITING_PLACES);
// Relays to boards not known to answer (not heard from yet, or tried again after their
// back-off), one each and this many together: boards that are off or trickle hold no more
// than these workers, and the rest stay with the boards that answer.
inline constexpr std::size_t UNPROVEN_TURNS = WORKERS - BOARD_TURNS;
// A look at a board whose relay failed is answered as unreachable for this long, without a try.
inline constexpr std::chrono::seconds BOARD_BACKOFF{5};
// How long a look waits for a turn at its board before it is answered as unreachable: about a
// page's poll, so that the next poll comes instead.
inline constexpr std::chrono::seconds LOOK_WAIT{1};
// How long a change waits for a turn before it is sent all the same: a turn is held no longer
// than one exchange's bound, so with changes going before looks one is free by then unless the
// board's other customers press at the same moment.
inline constexpr std::chrono::seconds CHANGE_WAIT = ESP_PROXY_TIMEOUT;
// A relay that found no worker within this wait is answered as an unreachable board, so a
// customer waits at most about this, its turn's wait and the board's own time-out.
inline constexpr std::chrono::seconds QUEUE_WAIT{1};

// A board's reply in a media type we do not serve. The client's own refusals (transport,
// framing, size, status) are http_client::Error, of which this is one.
class RelayError : public http_client::Error {
  using http_client::Error::Error;
};

// What a relay does at the board: a look (status, rates) changes nothing and may be refused
// without a try; a change (coins in, stop, done, extend) is always tried.
enum class Kind { look, change };

// The turns each board may take, by how it answered lately and whose they are. Times are the
// caller's monotonic nanoseconds; the waits for a turn are the steady clock's.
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
    Turn(BoardTurns* owner, std::string board, std::string client, bool unproven)
        : owner_(owner),
          board_(std::move(board)),
          client_(std::move(client)),
          unproven_(unproven) {}
    BoardTurns* owner_;
    std::string board_;
    std::string client_;
    bool unproven_;
  };

  explicit BoardTurns(std::chrono::nanoseconds backoff = BOARD_BACKOFF) : backoff_(backoff) {}

  // A turn at the board for the client (its device), once one is free, or none. A look gets
  // none at once when the board failed within the back-off or when the client has a relay
  // waiting there already; none after LOOK_WAIT; none when the board fails while it waits. A
  // change waits whatever the board did lately, in place of the client's waiting look, and
  // after CHANGE_WAIT it is sent all the same; it gets none at once when a change of the same
  // client is waiting there already. Either gets none, at once or while it waits, when the
  // waiting places it needs are taken by relays that stand ahead of it.
  std::optional<Turn> take(const std::string& board, const std::string& client, Kind kind,
                           std::int64_t now_ns);

 private:
  struct Waiter {
    std::string client;
    Kind kind;
    bool dismissed = false;
  };
  struct Board {
    std::size_t running = 0;
    bool answered = false;
    std::optional<std::int64_t> failed_at;
    std::map<std::string, std::size_t, std::less<>> running_by_client;
    // When its latest clients last had a turn here, in the order of all turns given.
    std::map<std::string, std::uint64_t, std::less<>> served;
    // In the order they came.
    std::list<Waiter*> waiters;
  };
  using Standing = std::tuple<bool, bool, std::uint64_t>;
  Standing standing(const Board& board, const Waiter& waiter) const;
  bool free_for(const Board& board, const Waiter& waiter) const;
  bool may_go(const Board& board, const Waiter& waiter) const;
  bool backed_off(const Board& board, std::int64_t now_ns) const;
  bool find_place(Board& board, const Waiter& waiter);
  void dismiss(Board& board, Waiter& waiter);
  std::optional<Turn> wait_for_turn(std::unique_lock<std::mutex>& lock, const std::string& name,
                                    Board& board, Waiter& waiter, std::int64_t now_ns);
  Turn start(const std::string& name, Board& board, const std::string& client);
  void leave(const std::string& name);
  void give_back(const std::string& board, const std::string& client, bool unproven);

  const std::chrono::nanoseconds backoff_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Board, std::less<>> boards_;  // guarded by mutex_
  std::size_t unproven_running_ = 0;                  // guarded by mutex_
  std::size_t waiting_ = 0;                           // guarded by mutex_
  std::uint64_t turns_given_ = 0;                     // guarded by mutex_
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
