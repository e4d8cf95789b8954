// A small web service on the frame, run as a program by the frame's tests so that what a
// client does to it shows in its own memory and log. It listens on all addresses at
// TALUVEX_WEB_TEST_PORT with the static files of TALUVEX_WEB_TEST_STATIC, prints
// "serving on port N" once it listens, and stops on SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/base/json.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/web/app.hpp"
#include "common/web/server.hpp"

namespace web = taluvex::web;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t UPLOAD_MAX_BYTES = std::size_t{16} * 1024 * 1024;
constexpr std::size_t FORM_MAX_BYTES = std::size_t{64} * 1024;

// Counts what streams through it; keeps nothing of the data.
class CountingSink : public web::UploadSink {
 public:
  bool begin_file(const std::string& name, const std::string& filename,
                  const std::string&) override {
    files_.push_back({{"name", name}, {"filename", filename}, {"bytes", 0}, {"sum", 0}});
    return true;
  }
  bool write(std::string_view data) override {
    Json& file = files_.back();
    file["bytes"] = file["bytes"].get<std::size_t>() + data.size();
    std::uint64_t sum = file["sum"].get<std::uint64_t>();
    for (const char c : data) sum = (sum * 31 + static_cast<unsigned char>(c)) % 1000000007;
    file["sum"] = sum;
    return true;
  }
  void finish() override { finished_ = true; }
  Json report() const { return {{"files", files_}, {"finished", finished_}}; }

 private:
  Json files_ = Json::array();
  bool finished_ = false;
};

std::string resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::to_string(std::stoll(line.substr(6)));
  }
  return "0";
}

// Handlers that keep their worker until the test lets them go (GET /release, or the stop), as
// a slow board or service does: a test sees what they hold without timing them. Each says in
// the log that it holds; a minute at most, so that a test that never lets go still ends.
class Holds {
 public:
  void hold(const std::string& route) {
    taluvex::log::get("taluvex-web-test")->info("holding {}", route);
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, std::chrono::minutes{1}, [this] { return let_go_; });
  }
  void let_go() {
    {
      const std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool let_go_ = false;
};

Holds& holds() {
  static Holds instance;
  return instance;
}

Json fields(const web::Fields& in) {
  Json out = Json::object();
  for (const auto& [key, value] : in) out[key] = value;
  return out;
}

void add_routes(web::App& app) {
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  app.get("/peer", [](web::Request& req) { return web::plain_text(200, req.peer_address); });
  app.get("/rss", [](web::Request&) { return web::plain_text(200, resident_kb()); });
  // The name of the thread a handler runs on.
  const auto thread_name = [](web::Request&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return web::plain_text(200, name);
  };
  app.get("/thread", thread_name);
  app.get("/thread/quick", thread_name, {.never_blocks = true});
  // Which polling thread holds the connection.
  app.get("/thread/id", [](web::Request&) {
    return web::plain_text(200, std::to_string(gettid()));
  }, {.never_blocks = true});
  // A text many answers share, or one the answer alone holds: either is sent whole, however
  // long the engine takes to write it after the handler has returned.
  static const auto kept = std::make_shared<const std::string>(300000, 'k');
  app.get("/shared", [](web::Request& req) {
    web::Response answer;
    answer.shared_body =
        req.query.contains("own") ? std::make_shared<const std::string>(300000, 'o') : kept;
    return answer;
  });
  app.get("/slow", [](web::Request&) {
    holds().hold("/slow");
    return web::plain_text(200, "slow");
  });
  app.get("/release", [](web::Request&) {
    holds().let_go();
    return web::plain_text(200, "released");
  }, {.never_blocks = true});
  app.get("/boom", [](web::Request&) -> web::Response {
    throw std::runtime_error("secret detail");
  });
  app.get("/items/{id}", [](web::Request& req) {
    return web::plain_text(200, "item " + req.params.at("id"));
  });
  app.get("/echo", [](web::Request& req) {
    return web::json({200, {{"query", fields(req.query)},
                            {"cookie_a", req.cookie("a").value_or("")},
                            {"agent", req.header("user-agent").value_or("")}}});
  });
  app.post("/echo", [](web::Request& req) {
    return web::json({200, {{"form", fields(req.form)}, {"body_bytes", req.body.size()}}});
  });
  app.post("/strict-form", [](web::Request& req) {
    return web::json({200, {{"form", fields(req.form)}}});
  }, {.body_max_bytes = FORM_MAX_BYTES, .chunked_body = false});
  app.post("/upload", [](web::Request& req) {
    const auto sink = std::dynamic_pointer_cast<CountingSink>(req.upload);
    Json report = sink ? sink->report() : Json::object();
    report["form"] = fields(req.form);
    return web::json({200, report});
  }, {.body_max_bytes = UPLOAD_MAX_BYTES,
      .upload = [](const web::Request&) { return std::make_shared<CountingSink>(); }});
  // Pieces of 1 KiB; with fail=1 the provider throws after the last one instead of ending.
  app.get("/stream", [](web::Request& req) {
    const int pieces = std::stoi(req.query.contains("pieces") ? req.query.at("pieces") : "3");
    const bool fail = req.query.contains("fail");
    auto sent = std::make_shared<int>(0);
    return web::stream("text/csv; charset=utf-8", [pieces, fail, sent](std::string& out) {
      if (*sent == pieces) {
        if (fail) throw std::runtime_error("the rows could not be read");
        return false;
      }
      out.assign(1024, static_cast<char>('a' + *sent % 26));
      ++*sent;
      return true;
    });
  });
  app.add_share("boards", {.workers = 1,
                           .queue_max = 1,
                           .max_wait = std::chrono::milliseconds{0},
                           .busy = [](web::Request&) {
                             return web::json(web::error_answer(502, "vendo unreachable"));
                           }});
  app.get("/board", [](web::Request&) {
    holds().hold("/board");
    return web::plain_text(200, "board");
  }, {.share = "boards"});
}

}  // namespace

int main() {
  const char* port = std::getenv("TALUVEX_WEB_TEST_PORT");
  const char* static_dir = std::getenv("TALUVEX_WEB_TEST_STATIC");
  if (port == nullptr || static_dir == nullptr) {
    std::fprintf(stderr, "TALUVEX_WEB_TEST_PORT and TALUVEX_WEB_TEST_STATIC must be set\n");
    return 2;
  }
  taluvex::signals::SignalSet signals{SIGTERM, SIGINT};
  taluvex::signals::ignore_sigpipe();
  if (!taluvex::log::setup()) return 2;
  web::App app({.logger_name = "taluvex-web-test", .access_logger_name = "taluvex-web-test.access"});
  app.mount_static("/static", static_dir);
  add_routes(app);
  web::Server server(app);
  if (!server.bind("0.0.0.0", std::stoi(port))) return 1;
  server.start();
  taluvex::log::get("taluvex-web-test")->info("serving on port {}", server.port());
  while (!signals.wait(std::chrono::seconds{1})) {
  }
  holds().let_go();
  server.stop();
  taluvex::log::get("taluvex-web-test")->info("stopped");
  return 0;
}
