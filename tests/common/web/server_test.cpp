// The frame served as a program on a real port, as a device on the LAN meets it: what it
// answers, and what hostile clients (floods, endless bodies, slow heads, many connections)
// can and cannot take from it. Client addresses are 127.0.0.x, each another device.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "common/base/command.hpp"
#include "common/base/json.hpp"
#include "common/base/log.hpp"
#include "common/base/log_seams.hpp"
#include "common/web/app.hpp"
#include "common/web/own_names.hpp"
#include "common/web/server.hpp"
#include "common/web/server_seams.hpp"
#include "raw_http.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace web = taluvex::web;
using taluvex::coin::testing::DaemonProcess;
using taluvex::testing::TempDir;
using taluvex::testing::write_file;
using web::testing::Bystander;
using web::testing::endless_head;
using web::testing::get_request;
using web::testing::RawConnection;
using web::testing::send_until;
using web::testing::unsent_to;
using web::testing::Reply;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int PORT = 18231;
constexpr long RSS_GROWTH_MAX_KB = 2048;

// A connection the server has taken and answered path on, with the answer's body.
struct Held {
  std::unique_ptr<RawConnection> connection;
  std::string body;
};

// n connections from one address, each answered on path; fewer when the server kept refusing
// for 10 s. A place given back by a closed connection comes back once the server has seen the
// close, a moment after the client made it, so a refused batch is let go and tried again (all
// at once, so that none of it idles towards the server's idle timeout meanwhile).
std::vector<Held> hold(int port, const std::string& from, std::size_t n, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<Held> held;
  do {
    held.clear();
    for (std::size_t i = 0; i < n; ++i) {
      auto connection = std::make_unique<RawConnection>(port, from);
      const std::optional<Reply> reply = connection->request(get_request(path));
      if (!reply || reply->status != 200) break;
      held.push_back({std::move(connection), reply->body});
    }
    if (held.size() == n) return held;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return held;
}

// Whether the server ends a new connection from `from` without answering its request (it
// has 30 s to end it: one still open then was not refused).
bool refused(int port, const std::string& from) {
  RawConnection connection(port, from);
  connection.send(get_request("/hello"));
  return connection.until_end(30s) == std::optional<std::string>("");
}

class ServedApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    fs::create_directories(dir_->path() / "static" / "css");
    write_file(dir_->path() / "static" / "css" / "app.css", "body{}");
    write_file(dir_->path() / "secret.txt", "not for customers");
    fs::create_symlink("../secret.txt", dir_->path() / "static" / "link.txt");
    // ASan's quarantine keeps freed memory from reuse: without this every request would look
    // like growth of the resident set.
    std::string asan = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    app_ = std::make_unique<DaemonProcess>(
        taluvex::testing::built("taluvex_web_test_app"),
        std::map<std::string, std::string>{{"TALUVEX_WEB_TEST_PORT", std::to_string(PORT)},
                                           {"TALUVEX_WEB_TEST_STATIC", (dir_->path() / "static")},
                                           {"ASAN_OPTIONS", asan}});
    ASSERT_TRUE(app_->wait_for("serving on port")) << app_->output();
  }
  static void TearDownTestSuite() {
    app_.reset();
    dir_.reset();
  }

  static Reply get(const std::string& path, const std::string& from = "127.0.0.1",
                   const std::string& more = "") {
    RawConnection connection(PORT, from);
    const std::optional<Reply> reply = connection.request(get_request(path, more));
    if (!reply) throw std::runtime_error("no answer to GET " + path);
    return *reply;
  }

  static long resident_kb() { return std::stol(get("/rss", "127.0.0.99").body); }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<DaemonProcess> app_;
};

std::unique_ptr<TempDir> ServedApp::dir_;
std::unique_ptr<DaemonProcess> ServedApp::app_;

TEST_F(ServedApp, KeepsTheConnectionForSeveralRequests) {
  RawConnection connection(PORT);
  for (const char* path : {"/hello", "/items/7", "/static/css/app.css", "/nowhere", "/hello"}) {
    const std::optional<Reply> reply = connection.request(get_request(path));
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->head.find("Connection: close"), std::string::npos) << reply->head;
  }
  const std::optional<Reply> last = connection.request(get_request("/items/8"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "item 8");
}

TEST_F(ServedApp, AnswersARouteThatNeverBlocksWithoutAWorker) {
  EXPECT_EQ(get("/thread").body, "web-worker");
  const Reply quick = get("/thread/quick");
  EXPECT_EQ(quick.status, 200);
  EXPECT_NE(quick.body, "web-worker");
  EXPECT_FALSE(quick.body.empty());
}

TEST_F(ServedApp, SendsASharedTextWhole) {
  EXPECT_EQ(get("/shared").body, std::string(300000, 'k'));
  EXPECT_EQ(get("/shared?own=1").body, std::string(300000, 'o'));
  EXPECT_EQ(get("/shared").body, std::string(300000, 'k')) << "the kept text is still there";
}

TEST_F(ServedApp, AnswersOnlyGetAndPostAndHeadOfStaticFiles) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"PUT", "/", 405},          {"PUT", "/hello", 405},       {"DELETE", "/hello", 405},
      {"OPTIONS", "/hello", 405}, {"PATCH", "/nowhere", 405},   {"HEAD", "/hello", 405},
      {"POST", "/hello", 405},    {"GET", "/nowhere", 404},     {"POST", "/nowhere", 404},
      {"GET", "/items/", 404},    {"GET", "/items/a/b", 404},   {"HEAD", "/static/css/app.css", 200},
      {"POST", "/static/css/app.css", 405},
  };
  for (const Case& c : cases) {
    RawConnection connection(PORT);
    const std::string head = std::string(c.method) + " " + c.path +
                             " HTTP/1.1\r\nHost: box\r\nContent-Length: 0\r\n\r\n";
    const std::optional<Reply> reply = connection.request(head, std::string(c.method) == "HEAD");
    ASSERT_TRUE(reply) << c.method << " " << c.path;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path;
  }
  RawConnection wrong(PORT);
  const std::optional<Reply> refused = wrong.request(
      "POST /items/1 HTTP/1.1\r\nHost: box\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->head.find("\r\nAllow: GET\r\n"), std::string::npos) << refused->head;
  // The head of a static file tells its length and sends no body.
  RawConnection connection(PORT);
  const std::optional<Reply> head =
      connection.request("HEAD /static/css/app.css HTTP/1.1\r\nHost: box\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_NE(head->head.find("Content-Length: 6"), std::string::npos) << head->head;
  EXPECT_NE(head->head.find("text/css"), std::string::npos) << head->head;
  const std::optional<Reply> next = connection.request(get_request("/hello"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello") << "a body followed the HEAD answer";
}

TEST_F(ServedApp, NoPathLeavesTheStaticMountOrCarriesANul) {
  struct Case {
    std::string target;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {"/static/css/app.css", {200}},
      {"/static/../secret.txt", {404}},
      {"/static/css/../../secret.txt", {404}},
      {"/static/%2e%2e/secret.txt", {404}},
      {"/static/%2E%2E%2Fsecret.txt", {404}},
      {"/static/css/%2e%2e/%2e%2e/secret.txt", {404}},
      {"/static/link.txt", {404}},
      {"/static/css", {404}},
      {"/static/", {404}},
      {"/static/css/app.css%00.png", {400}},
      {"/hello%00", {400}},
      {"/static/" + std::string(3000, 'a'), {414}},
      {"/" + std::string(20000, 'a'), {414, 431}},
  };
  for (const Case& c : cases) {
    RawConnection connection(PORT);
    const std::optional<Reply> reply = connection.request(get_request(c.target));
    ASSERT_TRUE(reply) << c.target.substr(0, 60);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), reply->status), c.statuses.end())
        << c.target.substr(0, 60) << " answered " << reply->status;
    EXPECT_EQ(reply->body.find("not for customers"), std::string::npos);
  }
  // A raw NUL in the request line never reaches a handler.
  RawConnection raw(PORT);
  const std::optional<Reply> reply =
      raw.request(std::string("GET /hel\0lo HTTP/1.1\r\nHost: box\r\n\r\n", 35));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
}

TEST_F(ServedApp, ReadsFormsQueriesCookiesHeadersAndPathParameters) {
  {
    const Reply reply = get("/echo?a=1&b=x+y%21&a=2&flag", "127.0.0.1",
                            "Cookie: a=one; b=two\r\nCookie: a=three\r\nUSER-AGENT: probe\r\n");
    const Json echoed = Json::parse(reply.body);
    EXPECT_EQ(echoed["query"], Json({{"a", "2"}, {"b", "x y!"}, {"flag", ""}}));
    EXPECT_EQ(echoed["cookie_a"], "three");
    EXPECT_EQ(echoed["agent"], "probe");
  }
  {
    RawConnection connection(PORT);
    const std::string body = "name=A+b%26c&n=1&n=2&empty=";
    const std::optional<Reply> reply = connection.request(
        "POST /echo?n=query HTTP/1.1\r\nHost: box\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(reply->body)["form"], Json({{"empty", ""}, {"n", "2"}, {"name", "A b&c"}}));
  }
  {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfirst\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nline 1\r\nline 2\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nfile text\r\n--XyZ--\r\n";
    RawConnection connection(PORT);
    const std::optional<Reply> reply = connection.request(
        "POST /echo HTTP/1.1\r\nHost: box\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(reply);
    // A route without an upload sink keeps the text parts only.
    EXPECT_EQ(Json::parse(reply->body)["form"], Json({{"note", "line 1\r\nline 2"}}));
  }
  EXPECT_EQ(get("/items/42").body, "item 42");
  EXPECT_EQ(get("/items/a%20b").body, "item a b");
  EXPECT_EQ(get("/peer", "127.0.0.7", "X-Forwarded-For: 10.9.9.9\r\nX-Real-IP: 10.9.9.9\r\n").body,
            "127.0.0.7");
}

TEST_F(ServedApp, StreamsAnUploadThroughItsSinkWithoutHoldingIt) {
  const std::size_t file_bytes = std::size_t{12} * 1024 * 1024;
  const auto upload = [&](std::size_t bytes, const std::string& from) {
    const std::string part_head =
        "--B0und\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nbanner\r\n"
        "--B0und\r\nContent-Disposition: form-data; name=\"banner\"; filename=\"b.png\"\r\n"
        "Content-Type: image/png\r\n\r\n";
    const std::string tail = "\r\n--B0und--\r\n";
    RawConnection connection(PORT, from);
    connection.send("POST /upload HTTP/1.1\r\nHost: box\r\n"
                    "Content-Type: multipart/form-data; boundary=B0und\r\nContent-Length: " +
                    std::to_string(part_head.size() + bytes + tail.size()) + "\r\n\r\n" +
                    part_head);
    const std::string block(std::size_t{64} * 1024, 'z');
    for (std::size_t sent = 0; sent < bytes;) {
      const std::size_t n = std::min(block.size(), bytes - sent);
      if (!connection.send(std::string_view(block).substr(0, n))) break;
      sent += n;
    }
    connection.send(tail);
    return connection.read_reply();
  };
  upload(1024, "127.0.0.40");  // warms up the route
  const long before = resident_kb();
  const std::optional<Reply> reply = upload(file_bytes, "127.0.0.40");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json report = Json::parse(reply->body);
  ASSERT_EQ(report["files"].size(), 1U) << report;
  EXPECT_EQ(report["files"][0]["name"], "banner");
  EXPECT_EQ(report["files"][0]["filename"], "b.png");
  EXPECT_EQ(report["files"][0]["bytes"], file_bytes);
  EXPECT_EQ(report["finished"], true);
  EXPECT_EQ(report["form"], Json({{"kind", "banner"}}));
  EXPECT_LT(resident_kb() - before, RSS_GROWTH_MAX_KB);

  const std::optional<Reply> over = upload(std::size_t{17} * 1024 * 1024, "127.0.0.41");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

TEST_F(ServedApp, StreamsAnAnswerAndCutsOneWhoseProviderFails) {
  RawConnection whole(PORT);
  const std::optional<Reply> ok = whole.request(get_request("/stream?pieces=40"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->complete);
  EXPECT_EQ(ok->body.size(), 40U * 1024);
  EXPECT_NE(ok->head.find("text/csv"), std::string::npos);

  RawConnection failing(PORT);
  const std::optional<Reply> cut = failing.request(get_request("/stream?pieces=40&fail=1"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_FALSE(cut->complete) << "the failed transfer ended with its last chunk";
  EXPECT_EQ(cut->body.size(), 40U * 1024);
  EXPECT_TRUE(failing.ended_within(5s));
  EXPECT_TRUE(app_->wait_for("streamed answer failed: the rows could not be read"));
}

TEST_F(ServedApp, AFailingHandlerAnswers500WithoutItsReason) {
  const Reply reply = get("/boom");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.head.find("text/plain"), std::string::npos);
  EXPECT_EQ(reply.body.find("secret"), std::string::npos) << reply.body;
  EXPECT_TRUE(app_->wait_for("GET /boom failed: secret detail"));
}

// Each request the first of its client, whose line is written at INFO.
TEST_F(ServedApp, WritesAnAccessLineWithoutTheQuery) {
  get("/items/%01x?token=hunter2", "127.0.0.8");
  get("/nowhere?token=hunter2", "127.0.0.9");
  EXPECT_TRUE(app_->wait_for("\"GET /items/\\x01x HTTP/1.1\" 200"));
  EXPECT_TRUE(app_->wait_for("\"GET /nowhere HTTP/1.1\" 404"));
  EXPECT_EQ(app_->output().find("hunter2"), std::string::npos);
  EXPECT_NE(app_->output().find("127.0.0.8:"), std::string::npos);
}

TEST_F(ServedApp, CutsAHeaderFloodAtItsFirst16KiB) {
  get("/hello", "127.0.0.30");
  const long before = resident_kb();
  Bystander other(PORT, "127.0.0.31", "/hello", 200);

  // 16 KiB of head that never ends, then nothing: an answer now shows the cut came within it.
  RawConnection flood(PORT, "127.0.0.32");
  ASSERT_TRUE(flood.send(endless_head("/hello")));
  EXPECT_EQ(get("/hello", "127.0.0.33").status, 200);
  const std::optional<Reply> answer = flood.read_reply(false, 10s);
  ASSERT_TRUE(answer) << "no answer within the first 16 KiB";
  EXPECT_EQ(answer->status, 431);
  // The rest of 300 MB: the server has closed, so it stops at once.
  const std::size_t more =
      send_until(flood, std::string(std::size_t{64} * 1024, 'h'), std::size_t{300} * 1024 * 1024);
  EXPECT_LT(more, std::size_t{16} * 1024 * 1024);
  EXPECT_TRUE(flood.ended_within(5s));
  other.finish();
  EXPECT_GT(other.answered(), 0);
  EXPECT_EQ(other.failed(), 0);
  EXPECT_LT(resident_kb() - before, RSS_GROWTH_MAX_KB);
}

TEST_F(ServedApp, BoundsBodiesBeforeAndWhileTheyAreRead) {
  {
    // A length over the limit is refused before any of the body is sent.
    RawConnection connection(PORT, "127.0.0.50");
    const std::optional<Reply> reply = connection.request(
        "POST /echo HTTP/1.1\r\nHost: box\r\nContent-Length: 100000000\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(connection.ended_within(5s));
  }
  {
    // A POST with neither header has an empty body.
    RawConnection connection(PORT, "127.0.0.50");
    const std::optional<Reply> reply = connection.request("POST /echo HTTP/1.1\r\nHost: box\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(reply->body)["body_bytes"], 0);
  }
  {
    // Form routes that need the length up front.
    RawConnection chunked(PORT, "127.0.0.50");
    const std::optional<Reply> refused = chunked.request(
        "POST /strict-form HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 411);
    RawConnection sized(PORT, "127.0.0.50");
    const std::optional<Reply> taken =
        sized.request("POST /strict-form HTTP/1.1\r\nHost: box\r\nContent-Length: 3\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n\r\nk=v");
    ASSERT_TRUE(taken);
    EXPECT_EQ(Json::parse(taken->body)["form"], Json({{"k", "v"}}));
  }
  const long before = resident_kb();
  RawConnection connection(PORT, "127.0.0.51");
  ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  EXPECT_LT(send_until(connection, chunk, std::size_t{50} * 1024 * 1024),
            std::size_t{16} * 1024 * 1024);
  const std::optional<Reply> reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_LT(resident_kb() - before, RSS_GROWTH_MAX_KB);
}

TEST_F(ServedApp, RefusesASeventeenthConnectionFromOneAddress) {
  std::vector<std::unique_ptr<RawConnection>> held;
  held.reserve(16);
  for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<RawConnection>(PORT, "127.0.0.60"));
  RawConnection seventeenth(PORT, "127.0.0.60");
  seventeenth.send(get_request("/hello"));
  EXPECT_EQ(seventeenth.until_end(30s), std::optional<std::string>(""))
      << "the 17th connection was served or kept";
  EXPECT_EQ(get("/hello", "127.0.0.61").status, 200);
  const std::optional<Reply> first = held.front()->request(get_request("/hello"));
  ASSERT_TRUE(first) << "a held connection was not served";
  EXPECT_EQ(first->status, 200);
}

TEST_F(ServedApp, CountsAnAddressAcrossEveryPollingThreadAndGivesPlacesBack) {
  const std::string from = "127.0.0.62";
  std::vector<Held> held = hold(PORT, from, 16, "/thread/id");
  ASSERT_EQ(held.size(), 16U);
  std::set<std::string> threads;
  for (const Held& h : held) threads.insert(h.body);
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(threads.size(), 1U) << "one polling thread held every connection";
  }
  EXPECT_TRUE(refused(PORT, from)) << "a 17th connection was served";
  // Whichever thread holds a connection, it hands a request to a worker and resumes it.
  for (const Held& h : held) {
    const std::optional<Reply> reply = h.connection->request(get_request("/thread"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "web-worker");
  }
  for (int round = 0; round < 3; ++round) {
    held.erase(held.begin(), held.begin() + 4);
    std::vector<Held> more = hold(PORT, from, 4, "/thread/id");
    ASSERT_EQ(more.size(), 4U) << "a closed connection's place never came back";
    std::move(more.begin(), more.end(), std::back_inserter(held));
    EXPECT_TRUE(refused(PORT, from)) << "a 17th connection was served in round " << round;
  }
}

TEST_F(ServedApp, ConnectionsEndedAbruptlyGiveTheirPlacesBack) {
  const std::string from = "127.0.0.63";
  // Reset by the client: at once, in the request line, in the headers, while a worker makes
  // the answer, as the polling thread answers, and part-way through a streamed answer.
  const std::vector<std::function<void(RawConnection&)>> endings = {
      [](RawConnection&) {},
      [](RawConnection& c) { c.send("GET /hel"); },
      [](RawConnection& c) { c.send("GET /hello HTTP/1.1\r\nHo"); },
      [](RawConnection& c) { c.send(get_request("/hello")); },
      [](RawConnection& c) { c.send(get_request("/thread/quick")); },
      [](RawConnection& c) {
        c.send(get_request("/stream?pieces=400"));
        c.read_some(20ms);
      },
  };
  for (std::size_t round = 0; round < 24; ++round) {
    std::vector<std::unique_ptr<RawConnection>> batch;
    batch.reserve(16);
    for (int i = 0; i < 16; ++i) batch.push_back(std::make_unique<RawConnection>(PORT, from));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      endings[(round + i) % endings.size()](*batch[i]);
      batch[i]->reset();
    }
  }
  const std::vector<Held> held = hold(PORT, from, 16, "/hello");
  ASSERT_EQ(held.size(), 16U) << "places were not given back";
  EXPECT_TRUE(refused(PORT, from)) << "a 17th connection was served";
}

TEST_F(ServedApp, SlowAndIdleClientsHoldNothingAndAreDropped) {
  const std::string head = get_request("/hello");
  std::vector<std::unique_ptr<RawConnection>> slow;
  slow.reserve(25);
  for (int address = 70; address < 73; ++address) {
    for (int i = 0; i < 8; ++i) {
      slow.push_back(std::make_unique<RawConnection>(PORT, "127.0.0." + std::to_string(address)));
    }
  }
  // A kept connection's next head is held to the same deadline as a new connection's first.
  auto kept = std::make_unique<RawConnection>(PORT, "127.0.0.75");
  const std::optional<Reply> first = kept->request(head);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->body, "hello");
  slow.push_back(std::move(kept));
  RawConnection idle(PORT, "127.0.0.73");
  std::vector<bool> ended(slow.size(), false);
  int answered_while_all_slow_open = 0;
  bool idle_ended = false;
  std::size_t byte = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 16s) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (ended[i]) continue;
      if (!slow[i]->send(head.substr(byte % head.size(), 1)) || !slow[i]->read_some(0ms)) {
        ended[i] = true;
      }
    }
    ++byte;
    const bool all_open = std::none_of(ended.begin(), ended.end(), [](bool e) { return e; });
    const Reply reply = get("/hello", "127.0.0.74");
    EXPECT_EQ(reply.status, 200);
    if (all_open) ++answered_while_all_slow_open;
    idle_ended = idle_ended || !idle.read_some(0ms);
    if (idle_ended && std::all_of(ended.begin(), ended.end(), [](bool e) { return e; })) break;
    std::this_thread::sleep_for(2s);
  }
  EXPECT_GE(answered_while_all_slow_open, 3);
  EXPECT_TRUE(idle_ended) << "an idle connection stayed open";
  EXPECT_EQ(std::count(ended.begin(), ended.end(), true), static_cast<long>(slow.size()))
      << "a head that never ends stayed open";
}

TEST_F(ServedApp, AWaitingHandlerHoldsOnlyItsWorker) {
  const int from = static_cast<int>(app_->lines().size());
  const auto holding = [&](const std::string& route, int times) {
    return taluvex::coin::testing::eventually([&] {
      int seen = 0;
      for (int at = app_->find("holding " + route, from); at >= 0;
           at = app_->find("holding " + route, at + 1)) {
        ++seen;
      }
      return seen >= times;
    });
  };
  // The held handlers go however the test ends, so that they hold no worker of later tests.
  const std::shared_ptr<void> let_go(nullptr, [](void*) {
    try {
      get("/release", "127.0.0.85");
    } catch (const std::exception&) {
      ADD_FAILURE() << "the held handlers could not be let go";
    }
  });
  RawConnection slow(PORT, "127.0.0.80");
  ASSERT_TRUE(slow.send(get_request("/slow")));
  ASSERT_TRUE(holding("/slow", 1)) << "the slow handler never began\n" << app_->output();
  // The board share has one worker and a queue of one: with the worker held, of two more
  // waiting requests one is queued and the other is answered at once with the share's own
  // refusal (which of the two depends on which the server reads first).
  RawConnection board1(PORT, "127.0.0.81");
  RawConnection board2(PORT, "127.0.0.82");
  RawConnection board3(PORT, "127.0.0.83");
  ASSERT_TRUE(board1.send(get_request("/board")));
  ASSERT_TRUE(holding("/board", 1)) << "the first board request never reached its worker";
  ASSERT_TRUE(board2.send(get_request("/board")));
  ASSERT_TRUE(board3.send(get_request("/board")));
  std::optional<Reply> busy;
  RawConnection* queued = nullptr;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !busy && std::chrono::steady_clock::now() < until;) {
    if ((busy = board2.read_reply(false, 20ms))) queued = &board3;
    if (!busy && (busy = board3.read_reply(false, 20ms))) queued = &board2;
  }
  ASSERT_TRUE(busy) << "neither waiting board request was refused";
  EXPECT_EQ(busy->status, 502);
  EXPECT_EQ(Json::parse(busy->body)["error"], "vendo unreachable");

  EXPECT_EQ(get("/hello", "127.0.0.84").body, "hello");
  EXPECT_EQ(slow.read_some(0ms), std::optional<std::string>(""))
      << "the slow handler answered before the fast one";
  get("/release", "127.0.0.85");
  const std::optional<Reply> slow_reply = slow.read_reply();
  ASSERT_TRUE(slow_reply);
  EXPECT_EQ(slow_reply->body, "slow");
  for (RawConnection* board : {&board1, queued}) {
    const std::optional<Reply> reply = board->read_reply(false, 15s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "board");
  }
}

TEST(Server, CapsItsConnectionsInAllAcrossPollingThreads) {
  web::App app({.logger_name = "taluvex-web-test",
                .access_logger_name = "taluvex-web-test.access",
                .connections_max = 24});
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();
  std::vector<Held> held = hold(server.port(), "127.0.0.2", 16, "/hello");
  std::vector<Held> more = hold(server.port(), "127.0.0.3", 8, "/hello");
  ASSERT_EQ(held.size() + more.size(), 24U);
  EXPECT_TRUE(refused(server.port(), "127.0.0.4"));
  held.pop_back();
  const std::vector<Held> fourth = hold(server.port(), "127.0.0.4", 1, "/hello");
  EXPECT_EQ(fourth.size(), 1U) << "a closed connection's place never came back";
  EXPECT_TRUE(refused(server.port(), "127.0.0.3"));
}

// Waits until the server has read all the connection sent.
bool read_by_server(int server_port, const RawConnection& connection) {
  return taluvex::coin::testing::eventually([&] {
    return web::testing::all_read_by_server(server_port, connection.local_port());
  });
}

// With every place taken, a new connection displaces the one that has waited longest for a
// whole request head (before it, a connection left idle after its answer); a connection whose
// handler runs keeps its place.
TEST(Server, DisplacesTheConnectionLongestWaitingForAHead) {
  web::App app({.logger_name = "taluvex-web-test",
                .access_logger_name = "taluvex-web-test.access",
                .connections_max = 4,
                .displace_waiting_heads = true});
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  app.get("/wait", [&](web::Request&) {
    started.set_value();
    released.wait();
    return web::plain_text(200, "waited");
  });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();
  // Let go of the waiting handler however the test ends, so that the server can stop.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) {
    if (released.wait_for(0s) != std::future_status::ready) release.set_value();
  });

  RawConnection busy(server.port(), "127.0.0.2");
  ASSERT_TRUE(busy.send(get_request("/wait")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  RawConnection slow(server.port(), "127.0.0.3");
  ASSERT_TRUE(slow.send("GET /hello HTTP/1.1\r\nHo"));
  ASSERT_TRUE(read_by_server(server.port(), slow)) << "the server never read the slow head";
  std::vector<Held> idle = hold(server.port(), "127.0.0.4", 2, "/hello");
  ASSERT_EQ(idle.size(), 2U);

  RawConnection first(server.port(), "127.0.0.5");
  const std::optional<Reply> answered = first.request(get_request("/hello"));
  ASSERT_TRUE(answered) << "a new connection was refused";
  EXPECT_EQ(answered->body, "hello");
  EXPECT_TRUE(slow.ended_within(2s));

  RawConnection second(server.port(), "127.0.0.6");
  EXPECT_TRUE(second.request(get_request("/hello")));
  // The two idle ones were answered a moment apart on threads of their own, so which of them
  // the server began waiting for first is its threads' order, not the test's.
  EXPECT_TRUE(idle[0].connection->ended_within(2s) || idle[1].connection->ended_within(2s))
      << "no idle connection was displaced";

  release.set_value();
  const std::optional<Reply> waited = busy.read_reply();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->body, "waited");
}

// A connection the engine sets up only after its place lapsed (a loaded box) is counted all the
// same: with it and sixteen others of its address open, a further one is refused.
TEST(Server, CountsAConnectionSetUpAfterItsPlaceLapsed) {
  std::atomic<std::int64_t> ahead_ns{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool hold_next = true;
  bool holding = false;
  bool released = false;
  web::EngineSeams seams;
  seams.now = [&] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(ahead_ns.load()); };
  seams.setting_up = [&] {
    std::unique_lock lock(mutex);
    if (!std::exchange(hold_next, false)) return;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  web::App app({.logger_name = "taluvex-web-test",
                .access_logger_name = "taluvex-web-test.access",
                .idle_timeout = 60s});
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  web::Server server(app, seams);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();
  const auto let_go = [&] {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  // The held set-up ends however the test does, so that the server can stop.
  const std::shared_ptr<void> release(nullptr, [&](void*) { let_go(); });
  const std::string from = "127.0.0.70";

  RawConnection late(server.port(), from);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
  }
  ahead_ns = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  // Sixteen more of the address: the sixteenth only once the held one's place has lapsed.
  std::vector<std::unique_ptr<RawConnection>> others;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       others.size() < 16 && std::chrono::steady_clock::now() < until;) {
    auto connection = std::make_unique<RawConnection>(server.port(), from);
    if (connection->ended_within(300ms)) continue;
    others.push_back(std::move(connection));
  }
  ASSERT_EQ(others.size(), 16U) << "the held connection's place never lapsed";
  let_go();
  const std::optional<Reply> set_up = late.request(get_request("/hello"));
  ASSERT_TRUE(set_up) << "the held connection was not served once set up";
  EXPECT_EQ(set_up->body, "hello");

  // One of them ends; once the server has closed its side too, the address holds sixteen.
  const int ended = others.back()->local_port();
  others.pop_back();
  ASSERT_TRUE(taluvex::coin::testing::eventually([&] {
    return web::testing::server_sides(server.port(), ended, {"established", "close-wait"}) ==
           std::optional<std::vector<long>>(std::vector<long>{});
  })) << "the server never closed a connection its client ended";
  EXPECT_TRUE(refused(server.port(), from)) << "a 17th connection of the address was served";
}

// A polling thread that lags behind (a loaded box) sets a connection up only after the idle
// time-out has passed since it was accepted: the request its client sent at once, waiting in
// the socket, is answered all the same. The set-up is held until that time has passed for sure.
TEST(Server, AnswersARequestThatWaitedWhileItsConnectionWasSetUpLate) {
  constexpr auto IDLE = 3s;
  std::atomic<bool> hold_next{true};
  web::EngineSeams seams;
  // Entered after the connection was handed to the engine, where its idle time began.
  seams.setting_up = [&] {
    if (hold_next.exchange(false)) std::this_thread::sleep_for(IDLE + 1s);
  };
  web::App app({.logger_name = "taluvex-web-test",
                .access_logger_name = "taluvex-web-test.access",
                .idle_timeout = IDLE});
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  web::Server server(app, seams);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();
  RawConnection late(server.port(), "127.0.0.71");
  const std::optional<Reply> answer = late.request(get_request("/hello"));
  ASSERT_TRUE(answer) << "the connection set up late was closed with its request unread";
  EXPECT_EQ(answer->body, "hello");
}

// A POST head to path announcing a body of length bytes, none of which is sent.
std::string post_head(const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: box\r\nContent-Type: text/plain\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A server's settings with `places` connections in all, where a new one displaces the one that
// has held its place for nothing longest, and no idle or head time-out a test waits into.
web::Settings displacing(unsigned places) {
  return {.logger_name = "taluvex-web-test",
          .access_logger_name = "taluvex-web-test.access",
          .connections_max = places,
          .idle_timeout = 60s,
          .head_timeout = 60s,
          .displace_waiting_heads = true};
}

// With every place taken by bodies still arriving, a new connection displaces the one that
// has waited longest on a route open to anyone; a body sent to a signed-in route keeps its
// place, however long it has been coming.
TEST(Server, DisplacesASlowBodyOfARouteOpenToAnyone) {
  web::App app(displacing(3));
  const auto echo = [](web::Request& req) { return web::plain_text(200, req.body); };
  app.post("/open", echo);
  app.post("/member", echo, {.signed_in = true});
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();

  RawConnection member(server.port(), "127.0.0.2");
  ASSERT_TRUE(member.send(post_head("/member", 3) + "a"));
  ASSERT_TRUE(read_by_server(server.port(), member)) << "the server never read the member's head";
  RawConnection open1(server.port(), "127.0.0.3");
  ASSERT_TRUE(open1.send(post_head("/open", 9000) + "b"));
  ASSERT_TRUE(read_by_server(server.port(), open1)) << "the server never read the first head";
  RawConnection open2(server.port(), "127.0.0.4");
  ASSERT_TRUE(open2.send(post_head("/open", 9000) + "c"));
  ASSERT_TRUE(read_by_server(server.port(), open2)) << "the server never read the second head";

  RawConnection first(server.port(), "127.0.0.5");
  const std::optional<Reply> answered = first.request(get_request("/hello"));
  ASSERT_TRUE(answered) << "a new connection was refused";
  EXPECT_EQ(answered->body, "hello");
  EXPECT_TRUE(open1.ended_within(2s)) << "the oldest open body was not displaced";
  EXPECT_FALSE(member.ended_within(200ms)) << "a signed-in body was displaced";
  ASSERT_TRUE(member.send("bc"));
  const std::optional<Reply> whole = member.read_reply();
  ASSERT_TRUE(whole) << "the signed-in body was not answered";
  EXPECT_EQ(whole->body, "abc");
}

// A board of one core polls every connection from one thread. With every place taken by slow
// heads, each new connection in a row is answered in the place of one displaced, though the
// engine still counts that one until its thread has closed it.
TEST(Server, OnOneCoreEachNewConnectionIsAnsweredInTheDisplacedOnesPlace) {
  const web::ScopedSeams one_core({.polling_threads = 1U});
  web::App app(displacing(4));
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port(), "127.0.1." + std::to_string(i)));
    ASSERT_TRUE(slow.back()->send("GET /hello HTTP/1.1\r\nHo"));
    ASSERT_TRUE(read_by_server(server.port(), *slow.back())) << "slow head " << i << " unread";
  }
  for (int i = 0; i < 8; ++i) {
    RawConnection customer(server.port(), "127.0.2." + std::to_string(i));
    const std::optional<Reply> reply = customer.request(get_request("/hello"));
    ASSERT_TRUE(reply) << "new connection " << i << " was refused";
    EXPECT_EQ(reply->body, "hello");
  }
}

// A connection from `from` answered on /hello once the server, with every place taken, has
// given it one; none when it kept refusing for 30 s (a reader that stopped is judged over
// seconds). Until some connection may be displaced, a new one is closed at once.
std::unique_ptr<RawConnection> served_when_full(int port, const std::string& from) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  do {
    auto connection = std::make_unique<RawConnection>(port, from);
    const std::optional<Reply> reply = connection->request(get_request("/hello"));
    if (reply && reply->status == 200) return connection;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return nullptr;
}

// A connection from `from` whose answer to /export has begun arriving, and that reads no more
// of it; none when none was answered within 10 s.
std::unique_ptr<RawConnection> stalled_export(int port, const std::string& from) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    auto connection = std::make_unique<RawConnection>(port, from);
    if (connection->send(get_request("/export"))) {
      std::optional<std::string> got = std::string();
      while (got && got->empty() && std::chrono::steady_clock::now() < until) {
        got = connection->read_some(100ms);
      }
      if (got && !got->empty()) return connection;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return nullptr;
}

// A client taking a large answer over a weak link (the operator's export over Wi-Fi) has some
// of it unacknowledged at every look, yet keeps its place while it reads on; with every place
// taken, a new connection displaces one that has stopped reading instead, however much later
// that one came.
TEST(Server, DisplacesAStalledReaderButNotOneThatReadsOn) {
  web::App app({.logger_name = "taluvex-web-test",
                .access_logger_name = "taluvex-web-test.access",
                .connections_max = 2,
                .idle_timeout = 60s,
                .displace_waiting_heads = true});
  std::atomic<bool> exporting{true};
  app.get("/export", [&](web::Request&) {
    return web::stream("text/csv", [&](std::string& out) {
      if (!exporting) return false;
      out.assign(std::size_t{16} * 1024, 'x');
      return true;
    });
  });
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();
  // The export ends however the test does, so that the server can stop.
  const std::shared_ptr<void> end_export(nullptr, [&](void*) { exporting = false; });

  // Reads 16 KiB at a time, far slower than the server sends on loopback, so that its answer
  // is never all taken, until the answer's last chunk or the connection's end.
  RawConnection reading(server.port(), "127.0.0.2");
  ASSERT_TRUE(reading.send(get_request("/export")));
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> done{false};
  bool ended = false;
  std::string tail;
  std::jthread reader([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const std::optional<std::string> got = reading.take_at_most(std::size_t{16} * 1024);
      if (!got) {
        ended = true;
        break;
      }
      tail += *got;
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
      taken += got->size();
      if (tail.ends_with("\r\n0\r\n\r\n")) break;
      std::this_thread::sleep_for(10ms);
    }
    done = true;
  });
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       taken == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(taken.load(), 0U) << "the reading client's export never began";

  const std::unique_ptr<RawConnection> stalled = stalled_export(server.port(), "127.0.0.3");
  ASSERT_TRUE(stalled) << "the second export never began";
  std::unique_ptr<RawConnection> first = served_when_full(server.port(), "127.0.0.4");
  ASSERT_TRUE(first) << "no new connection was ever given a place";
  EXPECT_TRUE(stalled->ended_within(5s)) << "the stalled reader kept its place";

  // A client that stops reading long after the reading one began is still the one displaced.
  first.reset();
  const std::unique_ptr<RawConnection> stalled_later = stalled_export(server.port(), "127.0.0.5");
  ASSERT_TRUE(stalled_later) << "the third export never began";
  const std::unique_ptr<RawConnection> second = served_when_full(server.port(), "127.0.0.6");
  ASSERT_TRUE(second) << "no new connection was ever given a place";
  EXPECT_TRUE(stalled_later->ended_within(5s)) << "the later stalled reader kept its place";

  exporting = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !done && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  reader.request_stop();
  reader.join();
  EXPECT_FALSE(ended) << "the reading client was displaced";
  EXPECT_TRUE(tail.ends_with("\r\n0\r\n\r\n")) << "the reading client's export was cut";
}

// A connection from `from` with a place and the head of its next request begun, held there:
// answered first, so that the server has taken it (displacing the connection longest waiting
// when every place is taken) before the head begins; none when none was served within 30 s.
std::unique_ptr<RawConnection> slow_head(int port, const std::string& from) {
  std::unique_ptr<RawConnection> connection = served_when_full(port, from);
  if (connection && !connection->send("GET /hello HTTP/1.1\r\nHo")) return nullptr;
  return connection;
}

// Up to `most` bytes of what the connection has received, waiting up to 10 s for some: "" when
// none came, none when the connection ended.
std::optional<std::string> next_bytes(RawConnection& connection, std::size_t most) {
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    const std::optional<std::string> got = connection.take_at_most(most);
    if (!got || !got->empty()) return got;
    std::this_thread::sleep_for(5ms);
  }
  return std::string();
}

// How much of a chunked answer of 'x's has arrived in `got` (head and framing left out), and
// whether its last chunk has.
std::pair<std::size_t, bool> chunked_progress(const std::string& got) {
  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return {0, false};
  return {static_cast<std::size_t>(std::count(got.begin() + static_cast<std::ptrdiff_t>(head_end),
                                              got.end(), 'x')),
          got.ends_with("\r\n0\r\n\r\n")};
}

// An answer the server has handed whole to its socket is still being read while the client
// takes it: with slow heads taking every other place, one after another, the client that reads
// on keeps its place until its answer is whole, and one that stops reading is displaced all the
// same.
constexpr std::size_t PIECE = std::size_t{16} * 1024;

// An app with /hello and /export?pieces=N, a streamed answer of N pieces of 'x'.
std::unique_ptr<web::App> exporting_app(const web::Settings& settings) {
  auto app = std::make_unique<web::App>(settings);
  app->get("/export", [](web::Request& req) {
    auto left = std::make_shared<std::size_t>(std::stoul(req.query.at("pieces")));
    return web::stream("text/csv", [left](std::string& out) {
      if (*left == 0) return false;
      --*left;
      out.assign(PIECE, 'x');
      return true;
    });
  });
  app->get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  return app;
}

// Slow heads, one after another from addresses of their own, each taking a place; the oldest
// ones, displaced long since, are let go.
class SlowHeads {
 public:
  explicit SlowHeads(int port) : port_(port) {}
  // One more; false when none got a place.
  bool one_more() {
    ++opened_;
    heads_.push_back(slow_head(port_, "127.0.1." + std::to_string(opened_ % 250 + 1)));
    if (heads_.size() > 8) heads_.pop_front();
    return heads_.back() != nullptr;
  }
  int opened() const { return opened_; }

 private:
  int port_;
  int opened_ = 0;
  std::deque<std::unique_ptr<RawConnection>> heads_;
};

TEST(Server, AnAnswerLeftInItsSocketIsReadOnlyByAReaderThroughAFloodOfSlowHeads) {
  const std::unique_ptr<web::App> app = exporting_app(displacing(3));
  web::Server server(*app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();
  SlowHeads heads(server.port());

  // Half a megabyte, a little of it taken for each slow head that has taken a place: the server has
  // handed all of it to its socket long before the client has read it, and the flood goes on
  // past that. While much of it is still in the server's socket (more than the client's window
  // could take at once), the reader is never let go.
  constexpr std::size_t PIECES = 32;
  constexpr std::size_t FAR_FROM_DONE = std::size_t{64} * 1024;
  RawConnection reader(server.port(), "127.0.0.2", "127.0.0.1", static_cast<int>(PIECE));
  ASSERT_TRUE(reader.send(get_request("/export?pieces=" + std::to_string(PIECES))));
  std::string got;
  bool ended = false;
  std::optional<std::size_t> unsent = unsent_to(server.port(), reader.local_port());
  while (!chunked_progress(got).second && !ended) {
    const bool far_from_done = unsent && *unsent > FAR_FROM_DONE;
    ASSERT_TRUE(heads.one_more()) << "no slow head was given a place";
    unsent = unsent_to(server.port(), reader.local_port());
    ASSERT_TRUE(unsent || !far_from_done)
        << "the reader was let go with its answer in the server's socket, after " << got.size()
        << " bytes and " << heads.opened() << " slow heads";
    const std::optional<std::string> more = next_bytes(reader, PIECE);
    ASSERT_TRUE(!more || !more->empty()) << "the answer stopped coming for 10 s";
    if (more) got += *more;
    ended = !more;
  }
  EXPECT_FALSE(ended) << "the reader's answer was cut after " << got.size() << " bytes";
  EXPECT_EQ(chunked_progress(got), std::make_pair(PIECES * PIECE, true));

  // An answer that the client leaves in the socket, all of it handed over: displaced once it
  // has read nothing from one look of the server to the next.
  RawConnection stalled(server.port(), "127.0.0.3", "127.0.0.1", 4096);
  ASSERT_TRUE(stalled.send(get_request("/export?pieces=4")));
  const std::optional<std::string> begun = next_bytes(stalled, 1);
  ASSERT_TRUE(begun && !begun->empty()) << "the stalled client's answer never began";
  bool displaced = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !displaced && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(heads.one_more()) << "no slow head was given a place";
    displaced = !unsent_to(server.port(), stalled.local_port());
  }
  EXPECT_TRUE(displaced) << "the client that stopped reading kept its place for 20 s";
}

// What a client asking for /export?pieces=N and reading it at `rate` bytes a second got:
// whether the connection ended under it, and whether the server let it go (closed it, or is
// closing it) while more than far_from_done of the answer was still in its socket, which a
// client whose kernel goes on receiving what the server's kernel sends after the close would
// not see. It stops at the answer's last chunk, either of those, or 20 s without a byte.
struct SlowRead {
  std::string got;
  bool ended = false;
  bool let_go = false;
};

SlowRead read_export(int server_port, RawConnection& connection, std::size_t pieces,
                     std::size_t rate, std::size_t far_from_done) {
  SlowRead r;
  r.ended = !connection.send(get_request("/export?pieces=" + std::to_string(pieces)));
  const auto began = std::chrono::steady_clock::now();
  auto last_progress = began;
  auto last_asked = began;
  std::optional<std::size_t> unsent = unsent_to(server_port, connection.local_port());
  while (!r.ended && !r.let_go && !chunked_progress(r.got).second &&
         std::chrono::steady_clock::now() - last_progress < 20s) {
    std::this_thread::sleep_for(20ms);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_asked >= 250ms) {
      last_asked = now;
      const bool far = unsent && *unsent > far_from_done;
      unsent = unsent_to(server_port, connection.local_port());
      r.let_go = !unsent && far;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
    const std::size_t allowed = rate * static_cast<std::size_t>(elapsed.count()) / 1000;
    if (allowed <= r.got.size()) continue;
    const std::optional<std::string> more = connection.take_at_most(allowed - r.got.size());
    r.ended = !more;
    if (more && !more->empty()) {
      r.got += *more;
      last_progress = now;
    }
  }
  return r;
}

// An export read at 20 KiB a second, with a small receive buffer and with the kernel's own, is
// read whole while slow heads take every other place, one after another. Once its window has
// closed, TCP acknowledges what such a reader takes in bursts with seconds of nothing between
// them, which must not mark it as one that has stopped. The server may have handed the whole
// answer to its socket long before, so a reader let go would still get all of it: that the
// server kept the connection while much of the answer was unacknowledged (more than one burst)
// is asked of the server's side. Near the end, with the answer all acknowledged, it is an idle
// connection like any other.
TEST(Server, AnExportReadSlowlyIsReadWholeThroughAFloodOfSlowHeads) {
  constexpr std::size_t PIECES = 24;
  constexpr std::size_t FAR_FROM_DONE = PIECES * PIECE / 2;
  constexpr std::size_t RATE = std::size_t{20} * 1024;
  const std::unique_ptr<web::App> app = exporting_app(displacing(4));
  web::Server server(*app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();

  struct Reader {
    int receive_buffer;  // 0: the kernel's own
    SlowRead read;
  };
  std::vector<Reader> readers{{.receive_buffer = 16 * 1024, .read = {}},
                              {.receive_buffer = 0, .read = {}}};
  std::atomic<int> reading{static_cast<int>(readers.size())};
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    threads.emplace_back([&, i] {
      Reader& r = readers[i];
      RawConnection connection(server.port(), "127.0.0." + std::to_string(i + 2), "127.0.0.1",
                               r.receive_buffer);
      r.read = read_export(server.port(), connection, PIECES, RATE, FAR_FROM_DONE);
      --reading;
    });
  }
  SlowHeads heads(server.port());
  bool flooded = true;
  while (reading > 0 && flooded) flooded = heads.one_more();
  threads.clear();
  EXPECT_TRUE(flooded) << "no slow head was given a place";
  for (const Reader& r : readers) {
    EXPECT_FALSE(r.read.ended || r.read.let_go)
        << "the export read with a receive buffer of " << r.receive_buffer << " was let go after "
        << r.read.got.size() << " bytes";
    EXPECT_EQ(chunked_progress(r.read.got), std::make_pair(PIECES * PIECE, true))
        << "receive buffer " << r.receive_buffer;
  }
}

// The engine's own idle time-out counts its writes alone: into a full send buffer it is woken to
// write again only once a third of it is taken, and once an answer is all in the socket it has
// nothing left to write; closed meanwhile, the client never gets the rest of its answer, or gets
// it only within the kernel's limits on a closed socket. Under an idle time-out of 1 s, an export
// of 512 KiB read at 20 KiB a second through a small receive buffer, in an Ethernet link's
// segments (by which the server's kernel sizes its buffer), keeps its connection until it is
// whole; that connection, idle then, still closes, and so does one whose client stops reading with
// its answer in the socket.
TEST(Server, AnAnswerStillInItsSocketOutlastsTheIdleTimeOutWhileItIsRead) {
  constexpr std::size_t PIECES = 32;
  const std::unique_ptr<web::App> app =
      exporting_app({.logger_name = "taluvex-web-test",
                     .access_logger_name = "taluvex-web-test.access",
                     .idle_timeout = 1s});
  web::Server server(*app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();

  RawConnection reader(server.port(), "127.0.0.2", "127.0.0.1", 16 * 1024, 1448);
  const SlowRead read =
      read_export(server.port(), reader, PIECES, std::size_t{20} * 1024, std::size_t{64} * 1024);
  EXPECT_FALSE(read.ended || read.let_go)
      << "the export was let go after " << read.got.size() << " bytes";
  EXPECT_EQ(chunked_progress(read.got), std::make_pair(PIECES * PIECE, true));
  EXPECT_TRUE(reader.ended_within(20s)) << "the idle connection was kept once its answer was read";

  RawConnection stalled(server.port(), "127.0.0.3", "127.0.0.1", 4096);
  ASSERT_TRUE(stalled.send(get_request("/export?pieces=" + std::to_string(PIECES))));
  const std::optional<std::string> begun = next_bytes(stalled, 1);
  ASSERT_TRUE(begun && !begun->empty()) << "the stalled client's answer never began";
  bool let_go = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !let_go && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    let_go = !unsent_to(server.port(), stalled.local_port());
  }
  EXPECT_TRUE(let_go) << "the client that stopped reading kept its connection for 60 s";
}

// Every place held by a reader that takes its answer well above the minimum rate, as one still
// inside the span it is judged over may: a new connection is given a place at the door, where
// a trusted first request keeps it and any other is answered 503 and closed, and the readers
// keep theirs. A device once trusted keeps its door place until its head is in through a flood
// of new connections from other addresses that displace one another there; then it holds it
// as any other does, and another device at its address is not taken for it.
TEST(Server, TheOperatorComesInAtTheDoorWhileReadersHoldEveryPlace) {
  web::Settings settings = displacing(4);
  settings.trusted = [](const web::Request& request) {
    return request.cookie("session") == std::optional<std::string>("good");
  };
  std::atomic<char> device_at_5{'5'};
  settings.device_of = [&](const std::string& address) -> std::optional<std::string> {
    if (address == "127.0.0.5") return std::string("02:00:00:00:00:0") + device_at_5.load();
    return std::nullopt;
  };
  web::App app(settings);
  std::atomic<bool> exporting{true};
  app.get("/export", [&](web::Request&) {
    return web::stream("text/csv", [&](std::string& out) {
      if (!exporting) return false;
      out.assign(PIECE, 'x');
      return true;
    });
  });
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();
  // The exports end however the test does, so that the server can stop.
  const std::shared_ptr<void> end_exports(nullptr, [&](void*) { exporting = false; });

  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(
        std::make_unique<RawConnection>(server.port(), "127.0.1." + std::to_string(i + 1)));
    ASSERT_TRUE(readers.back()->send(get_request("/export")));
    const std::optional<std::string> begun = next_bytes(*readers.back(), 1);
    ASSERT_TRUE(begun && !begun->empty()) << "reader " << i << " was given no place";
  }
  // 4 KiB from each every 50 ms: 80 KiB a second.
  std::atomic<bool> reader_cut{false};
  std::jthread reading([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      for (const auto& reader : readers) {
        if (!reader->take_at_most(4096)) reader_cut = true;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto hello = [&](const std::string& from, const std::string& more) {
    RawConnection connection(server.port(), from);
    return connection.request(get_request("/hello", more));
  };
  const std::string session = "Cookie: session=good\r\n";

  const std::optional<Reply> trusted = hello("127.0.0.6", session);
  ASSERT_TRUE(trusted) << "a trusted request was closed at accept";
  EXPECT_EQ(trusted->body, "hello");
  const std::optional<Reply> stranger = hello("127.0.0.7", "Cookie: session=bad\r\n");
  ASSERT_TRUE(stranger) << "the stranger was closed at accept";
  EXPECT_EQ(stranger->status, 503);
  {
    // A door connection kept by its trusted first request: a later request without the
    // session (the operator's, once it ended) gets its own answer.
    RawConnection kept(server.port(), "127.0.0.8");
    const std::optional<Reply> first = kept.request(get_request("/hello", session));
    ASSERT_TRUE(first) << "a trusted request was closed at accept";
    const std::optional<Reply> later = kept.request(get_request("/hello"));
    ASSERT_TRUE(later) << "the kept connection was closed";
    EXPECT_EQ(later->status, 200);
    EXPECT_EQ(later->body, "hello");
  }

  // Twenty connections from addresses of their own, each with its head begun, each read by the
  // server before the next is opened; the first was displaced by the others.
  std::vector<std::unique_ptr<RawConnection>> flood;
  const auto flood_the_door = [&] {
    const std::size_t first = flood.size();
    for (int i = 0; i < 20; ++i) {
      flood.push_back(std::make_unique<RawConnection>(
          server.port(), "127.0.2." + std::to_string(flood.size() + 1)));
      if (!flood.back()->send("GET /hello HTTP/1.1\r\nHo") ||
          !read_by_server(server.port(), *flood.back())) {
        return false;
      }
    }
    return flood[first]->ended_within(5s);
  };
  const auto head_begun = [&](RawConnection& connection) {
    return connection.send("GET /hello HTTP/1.1\r\nHost: box\r\n") &&
           read_by_server(server.port(), connection);
  };
  ASSERT_TRUE(hello("127.0.0.5", session)) << "the operator's device was closed at accept";
  RawConnection own(server.port(), "127.0.0.5");
  ASSERT_TRUE(head_begun(own)) << "the server never read the device's line";
  ASSERT_TRUE(flood_the_door()) << "the flood displaced none of its own";
  ASSERT_TRUE(own.send(session + "\r\n"));
  const std::optional<Reply> answered = own.read_reply();
  ASSERT_TRUE(answered) << "the flood took the operator's device's place";
  EXPECT_EQ(answered->body, "hello");
  ASSERT_TRUE(flood_the_door());
  EXPECT_TRUE(own.ended_within(5s)) << "the device's idle connection kept its door place";

  device_at_5 = '6';
  RawConnection other(server.port(), "127.0.0.5");
  ASSERT_TRUE(head_begun(other)) << "the server never read the other device's line";
  ASSERT_TRUE(flood_the_door());
  EXPECT_TRUE(other.ended_within(5s)) << "another device at the known address was taken for it";

  reading.request_stop();
  reading.join();
  EXPECT_FALSE(reader_cut) << "a reader gave its place to the door";
}

// The settings under which an answer still in its socket lifts the idle time-out, short so that
// a reader judged to have stopped is closed soon after, and no head time-out a test waits into.
web::Settings brief_idle() {
  return {.logger_name = "taluvex-web-test",
          .access_logger_name = "taluvex-web-test.access",
          .idle_timeout = 1s,
          .head_timeout = 60s};
}

// Reads an answer of /export whole, a few KiB at a time with a pause between, so that its
// client's small window keeps the rest in the server's socket until the last of it; false when
// the connection ended first.
bool read_whole_export(RawConnection& connection) {
  std::string got;
  while (!chunked_progress(got).second) {
    const std::optional<std::string> more = next_bytes(connection, 4096);
    if (!more || more->empty()) return false;
    got += *more;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until the server holds none of its answers to the connection; false at once when the
// server has let it go.
bool drained(int server_port, const RawConnection& connection) {
  std::optional<std::size_t> unsent;
  taluvex::coin::testing::eventually([&] {
    unsent = unsent_to(server_port, connection.local_port());
    return unsent.value_or(0) == 0;
  });
  return unsent == std::optional<std::size_t>(0);
}

// Sends a byte of a begun head now and then, well inside the idle time-out, until `other` is
// closed; false when that took 30 s, or the server ended the trickling connection.
bool trickle_until_closed(RawConnection& trickling, RawConnection& other) {
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    if (!trickling.send("x")) return false;
    if (other.ended_within(200ms)) return trickling.read_some(0ms).has_value();
  }
  return false;
}

// With the idle time-out lifted for an answer until it drained, a client that then begins its
// next head, and sends it a byte at a time, is answered however long after the drain its head is
// whole; one that sends nothing is closed one idle time-out after its answer drained. That one,
// drained after it, shows the server has looked at both past the time-out.
TEST(Server, AHeadBegunAfterAnAnswerDrainedIsAnswered) {
  const std::unique_ptr<web::App> app = exporting_app(brief_idle());
  web::Server server(*app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();

  const std::string export_request = get_request("/export?pieces=16");
  RawConnection next(server.port(), "127.0.0.2", "127.0.0.1", 4096, 1448);
  RawConnection silent(server.port(), "127.0.0.3", "127.0.0.1", 4096, 1448);
  ASSERT_TRUE(next.send(export_request));
  ASSERT_TRUE(silent.send(export_request));
  ASSERT_TRUE(read_whole_export(next)) << "the first answer was cut";
  ASSERT_TRUE(drained(server.port(), next)) << "the first answer never left the server's socket";
  ASSERT_TRUE(next.send("GET /hello HTTP/1.1\r\nHost: box\r\nX-Slow: "));
  ASSERT_TRUE(read_whole_export(silent)) << "the second answer was cut";
  ASSERT_TRUE(trickle_until_closed(next, silent))
      << "the begun head was cut, or the silent connection kept";
  ASSERT_TRUE(next.send("\r\n\r\n"));
  const std::optional<Reply> reply = next.read_reply();
  ASSERT_TRUE(reply) << "the head begun after the drain was not answered";
  EXPECT_EQ(reply->body, "hello");
}

// Each answer on a kept connection read at about the minimum rate: a part at once, then nothing
// for 5 s (40 KiB at that rate, well inside what a reader may lag behind it), then the rest. Once
// the server has found nothing of its answers unread, the next answer's reader starts afresh:
// what it lagged on one is not held against the next.
TEST(Server, EachAnswerIsReadWithoutTheLagOfTheOneBefore) {
  const std::unique_ptr<web::App> app = exporting_app(brief_idle());
  web::Server server(*app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();

  RawConnection reader(server.port(), "127.0.0.2", "127.0.0.1", 4096, 1448);
  const std::string head = "GET /export?pieces=2 HTTP/1.1\r\nHost: box\r\nX-Next: ";
  ASSERT_TRUE(reader.send(head + "\r\n\r\n"));
  for (int answer = 1; answer <= 3; ++answer) {
    std::string got;
    while (got.size() < std::size_t{20} * 1024) {
      const std::optional<std::string> more = next_bytes(reader, 1024);
      ASSERT_TRUE(more && !more->empty()) << "answer " << answer << " was cut at its start";
      got += *more;
    }
    std::this_thread::sleep_for(5s);
    while (!chunked_progress(got).second) {
      const std::optional<std::string> more = next_bytes(reader, PIECE);
      ASSERT_TRUE(more && !more->empty()) << "answer " << answer << " was cut after its pause";
      got += *more;
    }
    ASSERT_TRUE(drained(server.port(), reader)) << "answer " << answer << " was let go";
    if (answer == 3) break;
    // The next head begins at once and is whole only after a connection idle meanwhile was
    // closed: the server has looked at the drained one since.
    ASSERT_TRUE(reader.send(head));
    RawConnection idle(server.port(), "127.0.0.3");
    ASSERT_TRUE(trickle_until_closed(reader, idle)) << "after answer " << answer;
    ASSERT_TRUE(reader.send("\r\n\r\n"));
  }
}

// A body trickled in, a byte at a time well inside the idle time-out, is closed once it has
// come slower than the minimum rate for longer than a head may take; one sent at an ordinary
// pace after a pause is answered.
TEST(Server, CutsABodyTrickledBelowTheMinimumRate) {
  web::App app({.logger_name = "taluvex-web-test",
                .access_logger_name = "taluvex-web-test.access",
                .idle_timeout = 60s,
                // Well beyond the pause below, however late a loaded machine wakes.
                .head_timeout = 2s,
                .body_min_rate = 1024});
  app.post("/echo", [](web::Request& req) {
    return web::plain_text(200, std::to_string(req.body.size()));
  });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();

  RawConnection paused(server.port(), "127.0.0.2");
  ASSERT_TRUE(paused.send(post_head("/echo", 4096)));
  std::this_thread::sleep_for(500ms);
  const std::optional<Reply> answered = paused.request(std::string(4096, 'p'));
  ASSERT_TRUE(answered) << "a body sent after a short pause was cut";
  EXPECT_EQ(answered->body, "4096");

  RawConnection trickle(server.port(), "127.0.0.3");
  ASSERT_TRUE(trickle.send(post_head("/echo", 9000)));
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !trickle.send("t") || !trickle.read_some(100ms);
  }
  EXPECT_TRUE(ended) << "a body trickled at 10 bytes a second held its connection for 10 s";
}

// A client looping at the server has its first request's access line written, and the
// 10,000 after it only counted, in one line once its spell has ended; its next request is
// written again. A warning raised amid the loop is written, and so is another client's first
// request. The spell is held open however long the loop takes.
TEST(Server, AClientLoopingWritesALineAndACountNotALinePerRequest) {
  std::atomic<std::int64_t> ahead_ns{0};
  const auto began = std::chrono::steady_clock::now();
  const taluvex::log::ScopedSeams clock(
      {.now = [&] { return began + std::chrono::nanoseconds(ahead_ns.load()); }});
  taluvex::testing::LogCapture log;
  web::App app({.logger_name = "taluvex-web-test",
                .access_logger_name = "taluvex-web-test.access"});
  app.get("/hello", [](web::Request&) { return web::plain_text(200, "hello"); });
  app.get("/warn", [](web::Request&) {
    taluvex::log::get("taluvex-web-test")->warn("a warning amid the loop");
    return web::plain_text(200, "warned");
  });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();

  RawConnection looping(server.port(), "127.0.0.7");
  for (int i = 0; i <= 10000; ++i) {
    const std::optional<Reply> reply = looping.request(get_request(i == 5000 ? "/warn" : "/hello"));
    ASSERT_TRUE(reply && reply->status == 200) << "request " << i;
  }
  RawConnection other(server.port(), "127.0.0.8");
  ASSERT_TRUE(other.request(get_request("/hello")));
  ASSERT_TRUE(taluvex::coin::testing::eventually(
      [&] { return log.contains("127.0.0.8:" + std::to_string(other.local_port())); }))
      << "another client's first request was not written";
  EXPECT_TRUE(log.contains("a warning amid the loop"));
  EXPECT_EQ(log.count("127.0.0.7:"), 1U) << "the loop wrote a line per request";

  ahead_ns = std::chrono::nanoseconds(taluvex::log::AsyncLogger::CLIENT_SPELL).count();
  EXPECT_TRUE(taluvex::coin::testing::eventually(
      [&] { return log.contains("127.0.0.7: 10000 more lines within 10 s, at DEBUG"); }))
      << "the loop's count was not written at the end of its spell";
  ASSERT_TRUE(looping.request(get_request("/hello")));
  EXPECT_TRUE(taluvex::coin::testing::eventually([&] { return log.count("127.0.0.7:") == 3; }))
      << "the client's request after its spell was not written";
}

// TCP_NODELAY of this process's socket whose peer has port peer_port, or -1 when none has.
int nodelay_of_peer(int peer_port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != peer_port) {
      continue;
    }
    int on = 0;
    socklen_t on_len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) == 0) return on;
  }
  return -1;
}

TEST(Server, SetsNoDelayAndItsBacklogAndStopsWithRequestsInFlight) {
  web::App app({.logger_name = "taluvex-web-test", .access_logger_name = "taluvex-web-test.access"});
  app.get("/nodelay", [](web::Request& req) {
    return web::plain_text(200, std::to_string(nodelay_of_peer(req.peer_port)));
  });
  // The handler runs until the test lets it go, once the stop is under way.
  std::promise<void> began;
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  app.get("/wait", [&](web::Request&) {
    began.set_value();
    released.wait_for(30s);
    return web::plain_text(200, "waited");
  });
  web::Server server(app);
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.start();
  const std::shared_ptr<void> let_go_at_end(nullptr, [&](void*) {
    if (released.wait_for(0s) != std::future_status::ready) let_go.set_value();
  });

  RawConnection connection(server.port());
  const std::optional<Reply> reply = connection.request(get_request("/nodelay"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "1");
  const auto listening = taluvex::command::run(
      {"ss", "-Hltn", "sport = :" + std::to_string(server.port())});
  ASSERT_TRUE(listening.ok()) << listening.message();
  std::istringstream columns(listening.out);
  std::string state, recv_q, send_q;
  columns >> state >> recv_q >> send_q;
  EXPECT_EQ(send_q, "1024") << listening.out;

  RawConnection waiting(server.port());
  ASSERT_TRUE(waiting.send(get_request("/wait")));
  ASSERT_EQ(began.get_future().wait_for(30s), std::future_status::ready)
      << "the waiting request never reached its handler";
  std::thread stopping([&] { server.stop(); });
  // The stop has begun once the server takes no new connection.
  const int port = server.port();
  const bool closed = taluvex::coin::testing::eventually([&] {
    try {
      RawConnection probe(port);
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  });
  let_go.set_value();
  stopping.join();
  EXPECT_TRUE(closed) << "the stop never closed the listening socket";
  const std::optional<Reply> waited = waiting.read_reply();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->body, "waited");
}

}  // namespace

// A request knows which address of the machine its connection reached, in IPv4's spelling also
// on a dual-stack socket; a redirect that keeps the browser there is absolute, port and all
// (an IPv6 address in brackets), unless the Host already names that address, however spelt.
TEST(Server, TellsTheAddressAConnectionReached) {
  web::App app({.logger_name = "taluvex-web-test",
                .access_logger_name = "taluvex-web-test.access"});
  app.get("/here", [](web::Request& req) {
    return web::plain_text(200, req.local_address + " " + std::to_string(req.local_port));
  });
  app.get("/probe", [](web::Request& req) { return web::redirect_to_own_address(req, "/login"); });
  web::Server server(app);
  ASSERT_TRUE(server.bind("::", 0));
  server.start();
  const std::string port = std::to_string(server.port());
  const auto ask = [&](const std::string& path, const std::string& host,
                       const std::string& to = "127.0.0.9") {
    RawConnection connection(server.port(), to == "::1" ? "::1" : "127.0.0.5", to);
    const std::optional<Reply> reply =
        connection.request("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    if (!reply) throw std::runtime_error("no answer to " + path);
    return *reply;
  };
  EXPECT_EQ(ask("/here", "box").body, "127.0.0.9 " + port);
  const auto location = [&](const std::string& host, const std::string& to = "127.0.0.9") {
    const std::string head = ask("/probe", host, to).head;
    const std::size_t at = head.find("Location: ");
    return at == std::string::npos ? "" : head.substr(at + 10, head.find('\r', at) - at - 10);
  };
  struct Case {
    std::string to, host, location;
  };
  const std::vector<Case> cases = {
      {"127.0.0.9", "captive.example.com", "http://127.0.0.9:" + port + "/login"},
      {"127.0.0.9", "127.0.0.1:" + port, "http://127.0.0.9:" + port + "/login"},
      {"127.0.0.9", "127.0.0.9:" + port, "/login"},
      {"::1", "captive.example.com", "http://[::1]:" + port + "/login"},
      {"::1", "127.0.0.1:" + port, "http://[::1]:" + port + "/login"},
      {"::1", "[::1]:" + port, "/login"},
      {"::1", "[0:0::1]:" + port, "/login"},
      {"::1", "[0:0:0:0:0:0:0:1]", "/login"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(location(c.host, c.to), c.location) << c.host << " at " << c.to;
  }
}
