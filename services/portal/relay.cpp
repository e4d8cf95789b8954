#include "portal/relay.hpp"

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "common/base/text.hpp"
#include "portal/identity.hpp"

namespace taluvex::portal::relay {

namespace {

const char* const NOSNIFF_HEADER = "X-Content-Type-Options";

void answer_error(httplib::Response& res, int status, const char* error) {
  web::send(res, {status, {{"ok", false}, {"error", error}}});
}

}  // namespace

std::string sid_query(std::string_view value) {
  std::string out = "sid=";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '_' || c == '.' || c == '-' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

bool is_json_media_type(std::string_view content_type) {
  for (const char c : content_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  const std::string_view type = text::strip(content_type.substr(0, content_type.find(';')));
  return text::lower(type) == "application/json";
}

BoardReply esp_relay(const std::string& esp_ip, const std::string& path, const std::string& method,
                     const std::string& query, const std::optional<std::string>& body) {
  httplib::Client client(esp_ip, ESP_API_PORT);
  client.set_connection_timeout(ESP_PROXY_TIMEOUT);
  client.set_read_timeout(ESP_PROXY_TIMEOUT);
  client.set_write_timeout(ESP_PROXY_TIMEOUT);
  client.set_keep_alive(false);
  client.set_follow_location(false);
  // The query is encoded already; the client would encode its "%" and "+" again.
  client.set_url_encode(false);

  httplib::Request request;
  request.method = method;
  request.path = query.empty() ? path : path + "?" + query;
  if (body) {
    request.body = *body;
    request.set_header("Content-Type", "application/json");
  }
  std::string received;
  bool oversized = false;
  request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t,
                                 std::uint64_t) {
    if (received.size() + length > BODY_MAX_BYTES) {
      oversized = true;
      return false;
    }
    received.append(data, length);
    return true;
  };

  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  if (!client.send(request, response, error)) {
    if (oversized) throw RelayError(fmt::format("reply body over {} bytes", BODY_MAX_BYTES));
    throw RelayError(fmt::format("{} error", httplib::to_string(error)));
  }
  if (response.status < 200 || (response.status >= 300 && response.status < 400)) {
    throw RelayError(fmt::format("status {} not passed on", response.status));
  }
  std::string content_type = response.get_header_value("Content-Type");
  if (content_type.empty()) {
    content_type = "application/json";
  } else if (!is_json_media_type(content_type)) {
    throw RelayError(fmt::format("content type {} not passed on", text::repr(content_type)));
  }
  return {response.status, std::move(content_type), std::move(received)};
}

struct Pool::Task {
  std::function<BoardReply()> job;
  std::promise<BoardReply> result;
  std::atomic<bool> abandoned{false};
};

Pool::Pool(std::size_t workers, std::size_t queue_max) : queue_max_(queue_max) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::optional<BoardReply> Pool::run(std::function<BoardReply()> job,
                                    std::chrono::milliseconds wait) {
  auto task = std::make_shared<Task>();
  task->job = std::move(job);
  std::future<BoardReply> result = task->result.get_future();
  {
    const std::lock_guard lock(mutex_);
    if (queue_.size() >= queue_max_) return std::nullopt;
    queue_.push_back(task);
  }
  wake_.notify_one();
  if (result.wait_for(wait) != std::future_status::ready) {
    task->abandoned = true;
    return std::nullopt;
  }
  return result.get();
}

std::size_t Pool::queued() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

void Pool::work() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (task->abandoned) continue;
    try {
      task->result.set_value(task->job());
    } catch (...) {
      task->result.set_exception(std::current_exception());
    }
  }
}

Pool& pool() {
  static Pool instance(WORKERS, QUEUE_MAX);
  return instance;
}

void sub_proxy(const httplib::Request& req, httplib::Response& res, const std::string& path,
               const std::string& method, bool pass_sid) {
  res.set_header(NOSNIFF_HEADER, "nosniff");
  const Client client = web::client_of(req);
  const auto [vlan, esp_ip] = esp_for_client(client.ip());
  if (!vlan) {
    answer_error(res, 400, "not on a sub-vendo");
    return;
  }
  if (!esp_ip) {
    answer_error(res, 503, "vendo not ready \u2014 the ESP hasn't checked in yet");
    return;
  }
  std::string query;
  if (pass_sid) {
    const std::string sid = req.get_param_value("sid");
    if (!sid.empty()) query = sid_query(sid);
  }
  std::optional<std::string> body;
  if (method == "POST") body = req.body;

  std::string failure;
  try {
    const std::optional<BoardReply> reply =
        pool().run([ip = *esp_ip, path, method, query,
                    body] { return esp_relay(ip, path, method, query, body); },
                   HANDLER_WAIT);
    if (reply) {
      res.status = reply->status;
      res.set_content(reply->body, reply->content_type);
      return;
    }
    failure = "no relay worker free in time";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger()->warn("sub proxy {} vlan={} esp={} failed: {}", path, *vlan, *esp_ip, failure);
  answer_error(res, 502, "vendo unreachable");
}

void add_routes(web::App& app) {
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
    auto handler = [board_path, method, pass_sid](const httplib::Request& req,
                                                  httplib::Response& res) {
      sub_proxy(req, res, board_path, method, pass_sid);
    };
    if (method == "GET") {
      app.get(route.portal_path, std::move(handler));
    } else {
      app.post(route.portal_path, std::move(handler));
    }
  }
}

}  // namespace taluvex::portal::relay
