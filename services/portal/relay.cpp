#include "portal/relay.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"
#include "portal/relay_seams.hpp"

namespace taluvex::portal::relay {

namespace {

const char* const SHARE = "relay";

// Every relay answer, the board's or ours: a browser must not read it as anything but JSON.
web::Response no_sniff(web::Response res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

web::Response answer_error(int status, const char* error) {
  return no_sniff(web::json(error_answer(status, error)));
}

BoardTurns& board_turns() {
  static BoardTurns turns;
  return seams().turns ? *seams().turns : turns;
}

}  // namespace

::taluvex::seams::Slot<Seams> installed_seams;

BoardTurns::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      board_(std::move(other.board_)),
      unproven_(other.unproven_) {}

BoardTurns::Turn::~Turn() {
  if (owner_) owner_->give_back(board_, unproven_);
}

void BoardTurns::Turn::settle(bool answered, std::int64_t now_ns) {
  const std::lock_guard lock(owner_->mutex_);
  BoardTurns::Board& board = owner_->boards_[board_];
  board.answered = answered;
  if (answered) {
    board.failed_at.reset();
  } else {
    board.failed_at = now_ns;
  }
}

std::optional<BoardTurns::Turn> BoardTurns::take(const std::string& board, std::int64_t now_ns) {
  const std::lock_guard lock(mutex_);
  Board& state = boards_[board];
  if (state.failed_at && now_ns - *state.failed_at < backoff_.count()) return std::nullopt;
  if (state.answered) {
    if (state.running >= BOARD_TURNS) return std::nullopt;
    ++state.running;
    return Turn(this, board, false);
  }
  if (state.running > 0 || unproven_running_ >= UNPROVEN_TURNS) return std::nullopt;
  ++state.running;
  ++unproven_running_;
  return Turn(this, board, true);
}

// A board that never answered is forgotten with its last turn: the map holds only what it
// has learnt.
void BoardTurns::give_back(const std::string& board, bool unproven) {
  const std::lock_guard lock(mutex_);
  if (unproven) --unproven_running_;
  const auto it = boards_.find(board);
  if (it == boards_.end()) return;
  Board& state = it->second;
  --state.running;
  if (state.running == 0 && !state.answered && !state.failed_at) boards_.erase(it);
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

web::Response sub_proxy(const web::Request& req, const std::string& path, const std::string& method,
                        bool pass_sid) {
  const Client client = http::client_of(req);
  const auto [vlan, esp_ip] = esp_for_client(client.ip());
  if (!vlan) return answer_error(400, "not on a sub-vendo");
  if (!esp_ip) return answer_error(503, "vendo not ready \u2014 the ESP hasn't checked in yet");
  std::string query;
  if (pass_sid) {
    const std::string sid = web::field(req.query, "sid").value_or("");
    if (!sid.empty()) query = sid_query(sid);
  }
  std::optional<BoardTurns::Turn> turn = board_turns().take(*esp_ip, clock::monotonic_ns());
  if (!turn) {
    logger()->debug("sub proxy {} vlan={}: the board failed lately or has no turn free", path,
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

void add_routes(web::App& app) {
  // Runs on the event thread: it answers without a look-up.
  const auto busy = [](web::Request& req) {
    logger()->debug("sub proxy {}: no relay worker free in time", web::printable(req.path));
    return answer_error(502, "vendo unreachable");
  };
  app.add_share(SHARE,
                {.workers = WORKERS, .queue_max = QUEUE_MAX, .max_wait = QUEUE_WAIT, .busy = busy});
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
    auto handler = [board_path, method, pass_sid](web::Request& req) {
      return sub_proxy(req, board_path, method, pass_sid);
    };
    if (method == "GET") {
      app.get(route.portal_path, std::move(handler), {.share = SHARE});
    } else {
      app.post(route.portal_path, std::move(handler), {.share = SHARE});
    }
  }
}

}  // namespace taluvex::portal::relay
