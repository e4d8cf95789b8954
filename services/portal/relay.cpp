#include "portal/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"
#include "portal/relay_seams.hpp"

namespace taluvex::portal::relay {

namespace {

const char* const SHARE = "relay";

// The devices whose last turns a board remembers: one forgotten counts as never served there,
// as the least lately served of those remembered nearly was.
constexpr std::size_t SERVED_KEPT = 64;

// The addresses whose devices the share remembers, and the devices pressing their boards: an
// address forgotten asks as a device of its own, and a device forgotten as one not turned away,
// as the least lately told of those remembered nearly did.
constexpr std::size_t ASKERS_KEPT = 256;

// Every relay answer, the board's or ours: a browser must not read it as anything but JSON.
web::Response no_sniff(web::Response res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

web::Response answer_error(int status, const char* error) {
  return no_sniff(web::json(error_answer(status, error)));
}

// Of a map whose values say when each key was last told of, forgets the key told of least lately
// once more than `kept` are held.
template <typename Map, typename When>
void keep_latest(Map& map, std::size_t kept, When when) {
  if (map.size() > kept) map.erase(std::ranges::min_element(map, {}, when));
}

// What each device asks of the relay: its relays not answered yet, counted from the moment
// the share ranks them to their answer, the board's or ours, and whether its last relay that
// came to a board was turned away there. A device asks for further relays while an earlier one
// of its is queued or running, and a device turned away presses the board until it has a turn
// or a place to wait (a page polls again after an answer, a loop asks at once): both come
// behind every other device's first relay. The share ranks on the event thread, which looks
// nothing up: a relay is counted under its address, and an address is the device that the
// workers last found there (one never found is a device of its own), so that a device on many
// addresses asks as one, whichever address it was known by when each relay was counted.
class Askers {
 public:
  // One more relay from the address; whether it comes behind the others' first.
  bool add(const std::string& address) {
    const std::lock_guard lock(mutex_);
    ++pending_[address];
    const std::string& device = device_of(address);
    if (pressing_.contains(device)) return true;
    std::size_t asked = 0;
    for (const auto& [each, count] : pending_) {
      if (device_of(each) == device) asked += count;
    }
    return asked > 1;
  }
  void answered(const std::string& address) {
    const std::lock_guard lock(mutex_);
    const auto it = pending_.find(address);
    // A relay run without a rank is none of these.
    if (it == pending_.end()) return;
    if (--it->second == 0) pending_.erase(it);
  }
  // The device a worker found at the address: the key of its turns.
  void found(const std::string& address, const std::string& device) {
    const std::lock_guard lock(mutex_);
    if (device == address) {
      devices_.erase(address);
      return;
    }
    devices_[address] = {device, ++told_};
    keep_latest(devices_, ASKERS_KEPT, [](const auto& entry) { return entry.second.told; });
  }
  // Whether the device's relay had a turn or a place to wait at its board.
  void came_to_board(const std::string& device, bool turned_away) {
    const std::lock_guard lock(mutex_);
    if (!turned_away) {
      pressing_.erase(device);
      return;
    }
    pressing_[device] = ++told_;
    keep_latest(pressing_, ASKERS_KEPT, [](const auto& entry) { return entry.second; });
  }

  // Counts the relay answered when it goes, however it ends.
  class Answer {
   public:
    Answer(Askers& askers, std::string address) : askers_(askers), address_(std::move(address)) {}
    ~Answer() { askers_.answered(address_); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

   private:
    Askers& askers_;
    std::string address_;
  };

 private:
  struct Device {
    std::string key;
    std::uint64_t told = 0;
  };
  const std::string& device_of(const std::string& address) const {
    const auto it = devices_.find(address);
    return it == devices_.end() ? address : it->second.key;
  }
  std::mutex mutex_;
  // By address; no more than the share's relays queued or running, as each is answered.
  std::map<std::string, std::size_t, std::less<>> pending_;
  std::map<std::string, Device, std::less<>> devices_;
  // When each device pressing was last turned away, in the order of all told.
  std::map<std::string, std::uint64_t, std::less<>> pressing_;
  std::uint64_t told_ = 0;
};

BoardTurns& board_turns() {
  static BoardTurns turns;
  return seams().turns ? *seams().turns : turns;
}

}  // namespace

::taluvex::seams::Slot<Seams> installed_seams;

BoardTurns::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      board_(std::move(other.board_)),
      client_(std::move(other.client_)),
      unproven_(other.unproven_) {}

BoardTurns::Turn::~Turn() {
  if (owner_) owner_->give_back(board_, client_, unproven_);
}

void BoardTurns::Turn::settle(bool answered, std::int64_t now_ns) {
  {
    const std::lock_guard lock(owner_->mutex_);
    BoardTurns::Board& board = owner_->boards_[board_];
    board.answered = answered;
    if (answered) {
      board.failed_at.reset();
    } else {
      board.failed_at = now_ns;
    }
  }
  // A board that answered has more turns for the waiting; one that failed has none for looks.
  owner_->changed_.notify_all();
}

bool BoardTurns::backed_off(const Board& board, std::int64_t now_ns) const {
  return board.failed_at && now_ns - *board.failed_at < backoff_.count();
}

// Lower stands ahead: a device without a relay running at the board, a change, the device
// served least lately (never: 0).
BoardTurns::Standing BoardTurns::standing(const Board& board, const Waiter& waiter) const {
  const auto served = board.served.find(waiter.client);
  return {board.running_by_client.contains(waiter.client), waiter.kind == Kind::look,
          served == board.served.end() ? 0 : served->second};
}

bool BoardTurns::free_for(const Board& board, const Waiter& waiter) const {
  if (board.running_by_client.contains(waiter.client)) return false;
  if (board.answered) return board.running < BOARD_TURNS;
  return board.running == 0 && (waiter.kind == Kind::change || unproven_running_ < UNPROVEN_TURNS);
}

// Its turn is free and no waiter standing ahead of it (or level with it and come before it)
// could take one.
bool BoardTurns::may_go(const Board& board, const Waiter& waiter) const {
  if (!free_for(board, waiter)) return false;
  const Standing own = standing(board, waiter);
  bool came_before = true;
  for (const Waiter* other : board.waiters) {
    if (other == &waiter) {
      came_before = false;
      continue;
    }
    const Standing theirs = standing(board, *other);
    if ((theirs < own || (came_before && theirs == own)) && free_for(board, *other)) return false;
  }
  return true;
}

void BoardTurns::dismiss(Board& board, Waiter& waiter) {
  waiter.dismissed = true;
  std::erase(board.waiters, &waiter);
  --waiting_;
  changed_.notify_all();
}

// A waiting place for the waiter, who is counted already: its kind's at its board, and one of
// all boards' together. Where one is short, the waiter that stands last of those who take them
// gives its place up, unless that is this one (the later come of two that stand level).
bool BoardTurns::find_place(Board& board, const Waiter& waiter) {
  const auto last_of = [this](auto&& candidates) {
    std::pair<Board*, Waiter*> last{nullptr, nullptr};
    Standing worst{};
    for (auto [where, other] : candidates) {
      const Standing theirs = standing(*where, *other);
      if (!last.second || !(theirs < worst)) {
        last = {where, other};
        worst = theirs;
      }
    }
    return last;
  };
  const std::size_t places = waiter.kind == Kind::change ? CHANGE_PLACES
                             : board.answered            ? BOARD_TURNS
                                                         : 1;
  std::vector<std::pair<Board*, Waiter*>> same_kind;
  for (Waiter* other : board.waiters) {
    if (other->kind == waiter.kind) same_kind.emplace_back(&board, other);
  }
  if (same_kind.size() > places) {
    const auto [where, last] = last_of(same_kind);
    if (last == &waiter) return false;
    dismiss(*where, *last);
  }
  if (waiting_ > WAITING_PLACES) {
    std::vector<std::pair<Board*, Waiter*>> everyone;
    for (auto& [name, each] : boards_) {
      for (Waiter* other : each.waiters) everyone.emplace_back(&each, other);
    }
    const auto [where, last] = last_of(everyone);
    if (last == &waiter) return false;
    dismiss(*where, *last);
  }
  return true;
}

std::optional<BoardTurns::Turn> BoardTurns::take(const std::string& board,
                                                 const std::string& client, Kind kind,
                                                 std::int64_t now_ns) {
  std::unique_lock lock(mutex_);
  Board& state = boards_[board];
  if (kind == Kind::look && backed_off(state, now_ns)) return std::nullopt;
  const auto own = std::ranges::find(state.waiters, client, &Waiter::client);
  if (own != state.waiters.end()) {
    if (kind == Kind::look || (*own)->kind == Kind::change) return std::nullopt;
    // The client's change replaces its own look: a page waits on one answer at a time.
    dismiss(state, **own);
  }
  Waiter waiter{.client = client, .kind = kind};
  state.waiters.push_back(&waiter);
  ++waiting_;
  if (may_go(state, waiter)) {
    state.waiters.pop_back();
    --waiting_;
    return start(board, state, client);
  }
  if (!find_place(state, waiter)) {
    state.waiters.pop_back();
    --waiting_;
    leave(board);
    return std::nullopt;
  }
  return wait_for_turn(lock, board, state, waiter, now_ns);
}

std::optional<BoardTurns::Turn> BoardTurns::wait_for_turn(std::unique_lock<std::mutex>& lock,
                                                          const std::string& name, Board& board,
                                                          Waiter& waiter, std::int64_t now_ns) {
  const bool look = waiter.kind == Kind::look;
  if (const auto& waiting = seams().waiting) waiting();
  const auto deadline =
      std::chrono::steady_clock::now() + (look ? seams().look_wait : seams().change_wait);
  const bool ready = changed_.wait_until(lock, deadline, [&] {
    return waiter.dismissed || (look && backed_off(board, now_ns)) || may_go(board, waiter);
  });
  bool go = false;
  if (!waiter.dismissed) {
    // A change that waited its whole while is sent all the same.
    go = !(look && backed_off(board, now_ns)) && (ready ? may_go(board, waiter) : !look);
    std::erase(board.waiters, &waiter);
    --waiting_;
  }
  if (go) return start(name, board, waiter.client);
  leave(name);
  changed_.notify_all();
  return std::nullopt;
}

BoardTurns::Turn BoardTurns::start(const std::string& name, Board& board,
                                   const std::string& client) {
  ++board.running;
  ++board.running_by_client[client];
  board.served[client] = ++turns_given_;
  keep_latest(board.served, SERVED_KEPT, [](const auto& entry) { return entry.second; });
  const bool unproven = !board.answered;
  if (unproven) ++unproven_running_;
  return Turn(this, name, client, unproven);
}

// A board that never answered is forgotten with its last relay: the map holds only what it
// has learnt.
void BoardTurns::leave(const std::string& name) {
  const auto it = boards_.find(name);
  if (it == boards_.end()) return;
  const Board& board = it->second;
  if (board.running == 0 && board.waiters.empty() && !board.answered && !board.failed_at) {
    boards_.erase(it);
  }
}

void BoardTurns::give_back(const std::string& name, const std::string& client, bool unproven) {
  {
    const std::lock_guard lock(mutex_);
    if (unproven) --unproven_running_;
    Board& board = boards_[name];
    --board.running;
    if (const auto it = board.running_by_client.find(client); --it->second == 0) {
      board.running_by_client.erase(it);
    }
    leave(name);
  }
  changed_.notify_all();
}

std::string sid_query(std::string_view value) { return "sid=" + web::form_encode(value); }

bool is_json_media_type(std::string_view content_type) {
  for (const char c : content_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  const std::string_view type = text::strip(content_type.substr(0, content_type.find(';')));
  return text::lower(type) == "application/json";
}

http_client::Reply esp_relay(const std::string& esp_ip, const std::string& path,
                             const std::string& method, const std::string& query,
                             const std::optional<std::string>& body) {
  http_client::Request request;
  request.address = esp_ip;
  request.port = ESP_API_PORT;
  request.method = method;
  request.path = path;
  request.query = query;
  request.json_body = body;
  request.timeout = ESP_PROXY_TIMEOUT;
  request.total_timeout = ESP_PROXY_TIMEOUT;
  request.body_max_bytes = BODY_MAX_BYTES;
  http_client::Reply reply = seams().send(request);
  if (reply.content_type.empty()) {
    reply.content_type = "application/json";
  } else if (!is_json_media_type(reply.content_type)) {
    throw RelayError(fmt::format("content type {} not passed on", text::repr(reply.content_type)));
  }
  return reply;
}

namespace {

web::Response relay_for(const web::Request& req, const std::string& path, const std::string& method,
                        bool pass_sid, Askers* askers) {
  if (const auto& starting = seams().starting) starting();
  Client client = http::client_of(req);
  const auto [vlan, esp_ip] = esp_for_client(client.ip());
  if (!vlan) return answer_error(400, "not on a sub-vendo");
  if (!esp_ip) return answer_error(503, "vendo not ready \u2014 the ESP hasn't checked in yet");
  std::string query;
  if (pass_sid) {
    const std::string sid = web::field(req.query, "sid").value_or("");
    if (!sid.empty()) query = sid_query(sid);
  }
  const Kind kind = method == "POST" ? Kind::change : Kind::look;
  // A customer is its device: one device on many addresses still gets one turn at a time.
  const std::string customer = client.mac().value_or(client.ip());
  // Known before its turn is waited for: the device's relays from its other addresses are
  // ranked as its own meanwhile.
  if (askers) askers->found(client.ip(), customer);
  std::optional<BoardTurns::Turn> turn =
      board_turns().take(*esp_ip, customer, kind, clock::monotonic_ns());
  if (askers) askers->came_to_board(customer, !turn);
  if (!turn) {
    logger()->debug("sub proxy {} vlan={}: the board failed lately or had no turn in time", path,
                    *vlan);
    return answer_error(502, "vendo unreachable");
  }
  std::optional<std::string> body;
  if (method == "POST") body = req.body;
  try {
    const http_client::Reply reply = esp_relay(*esp_ip, path, method, query, body);
    turn->settle(true, clock::monotonic_ns());
    web::Response res;
    res.status = reply.status;
    res.body = reply.body;
    res.set_header("Content-Type", reply.content_type);
    return no_sniff(std::move(res));
  } catch (const std::exception& e) {
    turn->settle(false, clock::monotonic_ns());
    logger()->warn("sub proxy {} vlan={} esp={} failed: {}", path, *vlan, *esp_ip, e.what());
  }
  return answer_error(502, "vendo unreachable");
}

}  // namespace

web::Response sub_proxy(const web::Request& req, const std::string& path, const std::string& method,
                        bool pass_sid) {
  return relay_for(req, path, method, pass_sid, nullptr);
}

void add_routes(web::App& app) {
  const auto askers = std::make_shared<Askers>();
  // Runs on the event thread: it answers without a look-up.
  const auto busy = [askers](web::Request& req) {
    askers->answered(http::client_of(req).ip());
    logger()->debug("sub proxy {}: no relay worker free in time", web::printable(req.path));
    return answer_error(502, "vendo unreachable");
  };
  // Changes before looks, and a device's further relays behind everyone else's first.
  const auto rank = [askers](const web::Request& req) {
    const int look = req.method == "POST" ? 0 : 1;
    return askers->add(http::client_of(req).ip()) ? 2 + look : look;
  };
  app.add_share(SHARE, {.workers = WORKERS + WAITING_PLACES,
                        .queue_max = QUEUE_MAX,
                        .max_wait = QUEUE_WAIT,
                        .busy = busy,
                        .rank = rank});
  struct Route {
    const char* portal_path;
    const char* board_path;
    const char* method;
  };
  static constexpr Route routes[] = {
      {"/api/sub/status", "/api/status", "GET"},
      {"/api/sub/rates", "/api/rates", "GET"},
      {"/api/sub/insert-coin/start", "/api/insert-coin/start", "POST"},
      {"/api/sub/insert-coin/stop", "/api/insert-coin/stop", "POST"},
      {"/api/sub/done", "/api/done", "POST"},
      {"/api/sub/extend/start", "/api/extend/start", "POST"},
  };
  for (const Route& route : routes) {
    const std::string method = route.method;
    const std::string board_path = route.board_path;
    const bool pass_sid = board_path == "/api/status";
    auto handler = [board_path, method, pass_sid, askers](web::Request& req) {
      const Askers::Answer answer(*askers, http::client_of(req).ip());
      return relay_for(req, board_path, method, pass_sid, askers.get());
    };
    if (method == "GET") {
      app.get(route.portal_path, std::move(handler), {.share = SHARE});
    } else {
      app.post(route.portal_path, std::move(handler), {.share = SHARE});
    }
  }
}

}  // namespace taluvex::portal::relay
