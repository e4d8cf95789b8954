// The sub-vendo relay through the portal's own server and route table: customers on lo
// addresses of the primary LAN and of segment 12, and a raw board on 10.0.12.2:80 that
// records what reaches it and answers byte for byte as scripted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/web/raw_http.hpp"
#include "common/base/command.hpp"
#include "common/base/http_client.hpp"
#include "common/base/log.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/web/app.hpp"
#include "common/web/server.hpp"
#include "fake_board.hpp"
#include "lo_call.hpp"
#include "portal/http.hpp"
#include "portal/relay.hpp"
#include "portal/relay_seams.hpp"
#include "portal/routes.hpp"
#include "support.hpp"

namespace portal = taluvex::portal;
namespace relay = taluvex::portal::relay;
namespace rv = taluvex::remote_vendos;
namespace command = taluvex::command;
namespace http_client = taluvex::http_client;
namespace web = taluvex::web;
using portal::testing::Answer;
using portal::testing::FakeBoard;
using taluvex::testing::LogCapture;
using web::testing::RawConnection;

namespace {

constexpr int PORTAL_PORT = 8080;
constexpr const char* SEGMENT_CLIENT = "10.0.12.50";
constexpr const char* LAN_CLIENT = "10.0.10.57";
constexpr const char* BOARD = "10.0.12.2";
constexpr const char* WARNING = "sub proxy";
constexpr const char* UNREACHABLE = R"({"ok":false,"error":"vendo unreachable"})";

// One request from `from` (an address on lo), the connection closed after the answer.
Answer call(const std::string& from, const std::string& method, const std::string& target,
            const std::string& body = "") {
  return portal::testing::call_from(from, from, PORTAL_PORT, method, target, body);
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    for (const char* address : {SEGMENT_CLIENT, LAN_CLIENT}) {
      command::run({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"});
    }
    rv::insert_row(12);
    rv::set_esp_ip(12, BOARD);
    portal::register_routes(app, portal::paths_beside("/nonexistent"));
    server = std::make_unique<web::Server>(app);
    ASSERT_TRUE(server->bind("0.0.0.0", PORTAL_PORT));
    server->start();
  }
  void TearDown() override { server.reset(); }

  // No back-off: each failing case reaches the board.
  relay::BoardTurns turns{std::chrono::nanoseconds(0)};
  const relay::ScopedSeams seams{{.turns = &turns}};
  web::App app{portal::http::settings()};
  std::unique_ptr<web::Server> server;
};

}  // namespace

TEST_F(Relay, EachRouteReachesItsBoardPathAndPassesTheAnswerOn) {
  FakeBoard board(BOARD);
  board.answer(200, "application/json", R"({"vendoName":"Sari","busy":false})");
  struct Case {
    std::string method, portal_target, body, board_target;
  };
  const Case cases[] = {
      {"GET", "/api/sub/status?sid=a%20b%2Fc&x=1", "", "/api/status?sid=a+b%2Fc"},
      {"GET", "/api/sub/status?sid=%C3%A9~_.-Z9", "", "/api/status?sid=%C3%A9~_.-Z9"},
      {"GET", "/api/sub/status?sid=", "", "/api/status"},
      {"GET", "/api/sub/status", "", "/api/status"},
      {"GET", "/api/sub/rates?sid=abc", "", "/api/rates"},
      {"POST", "/api/sub/insert-coin/start?sid=abc", R"({"mac":"x"})", "/api/insert-coin/start"},
      {"POST", "/api/sub/insert-coin/stop", "{}", "/api/insert-coin/stop"},
      {"POST", "/api/sub/done", "", "/api/done"},
      {"POST", "/api/sub/extend/start", "not json at all", "/api/extend/start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portal_target);
    const std::size_t before = board.requests().size();
    const Answer answer = call(SEGMENT_CLIENT, c.method, c.portal_target, c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"vendoName":"Sari","busy":false})");
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(answer.nosniff, "nosniff");
    ASSERT_EQ(board.requests().size(), before + 1);
    const portal::testing::BoardRequest got = board.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.board_target);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.contains("content-type"), c.method == "POST");
    if (c.method == "POST") {
      EXPECT_EQ(got.headers.at("content-type"), "application/json");
    }
    EXPECT_FALSE(got.headers.contains("cookie"));
  }
}

TEST_F(Relay, BoardRefusalsAndTypesPassUnchanged) {
  FakeBoard board(BOARD);
  struct Case {
    int status;
    std::string type, body, served_type;
  };
  const Case cases[] = {
      {409, "application/json", R"({"ok":false,"error":"busy"})", "application/json"},
      {429, "", R"({"locked":true})", "application/json"},
      {200, "Application/JSON; charset=utf-8", "{\"m\":\"\xC3\xA9\"}",
       "Application/JSON; charset=utf-8"},
      {500, "application/json", "", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    board.answer(c.status, c.type, c.body);
    const Answer answer = call(SEGMENT_CLIENT, "POST", "/api/sub/done", "{}");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.content_type, c.served_type);
    EXPECT_EQ(answer.nosniff, "nosniff");
  }
}

// A board may frame its body by length, in chunks, or by closing the connection; a reply cut
// short or framed wrongly is no answer.
TEST_F(Relay, BoardBodiesInEveryFramingAndCutShort) {
  FakeBoard board(BOARD);
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {head + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\nb;x=1\r\n:[1,2,3,4]}\r\n0\r\n\r\n",
       200, R"({"a":[1,2,3,4]})"},
      {head + "\r\n{\"until\":\"closed\"}", 200, R"({"until":"closed"})"},
      {"HTTP/1.0 201 Created\r\nContent-Length: 2\r\n\r\n{}", 201, "{}"},
      {head + "Content-Length: 10\r\n\r\n{}", 502, UNREACHABLE},
      {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 502, UNREACHABLE},
      {head + "Transfer-Encoding: chunked\r\n\r\n20000\r\n", 502, UNREACHABLE},
      {head + "Content-Length: -1\r\n\r\n", 502, UNREACHABLE},
      {"HTTP/1.1 200 OK\r\n", 502, UNREACHABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    board.answer(c.raw);
    const Answer answer = call(SEGMENT_CLIENT, "GET", "/api/sub/rates");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(Relay, RepliesNotServedFromOurOriginAreUnreachable) {
  FakeBoard board(BOARD);
  const auto reply = [](const std::string& status_line, const std::string& headers,
                        const std::string& body) {
    return status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string big(std::size_t{100} * 1024, 'x');
  const std::string cases[] = {
      reply("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", "<script>alert(1)</script>"),
      reply("HTTP/1.1 200 OK", "Content-Type: application/jsonp\r\n", "{}"),
      reply("HTTP/1.1 200 OK", "Content-Type: application/json\x01\r\n", "{}"),
      reply("HTTP/1.1 302 Found", "Location: http://10.0.12.2/x\r\n", ""),
      "HTTP/1.1 100 Continue\r\n\r\n",
      reply("HTTP/1.1 200 OK", "Content-Type: application/json\r\n", big),
      "garbage\r\n\r\n",
  };
  LogCapture logs;
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 40));
    board.answer(raw);
    const Answer answer = call(SEGMENT_CLIENT, "GET", "/api/sub/rates");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, UNREACHABLE);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(answer.nosniff, "nosniff");
  }
  EXPECT_EQ(logs.count("sub proxy /api/rates vlan=12 esp=10.0.12.2 failed: "), std::size(cases));
}

TEST_F(Relay, ClientsOffASegmentOrBeforeTheBoardCheckedIn) {
  FakeBoard board(BOARD);
  rv::insert_row(13);
  command::run({"ip", "addr", "add", "10.0.13.20/32", "dev", "lo"});
  LogCapture logs;
  const Answer lan = call(LAN_CLIENT, "POST", "/api/sub/insert-coin/start", "{}");
  EXPECT_EQ(lan.status, 400);
  EXPECT_EQ(lan.body, R"({"ok":false,"error":"not on a sub-vendo"})");
  EXPECT_EQ(lan.nosniff, "nosniff");
  const Answer not_ready = call("10.0.13.20", "GET", "/api/sub/status?sid=1");
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body,
            "{\"ok\":false,\"error\":\"vendo not ready \xE2\x80\x94 the ESP hasn't checked in "
            "yet\"}");
  EXPECT_EQ(not_ready.nosniff, "nosniff");
  EXPECT_TRUE(board.requests().empty());
  EXPECT_FALSE(logs.contains(WARNING));
}

TEST_F(Relay, SilentDroppedAndRefusedBoards) {
  FakeBoard silent(BOARD);
  silent.silent();
  // Segment 14's board drops every packet; segment 15's has nothing listening.
  rv::insert_row(14);
  rv::set_esp_ip(14, "10.0.14.2");
  rv::insert_row(15);
  rv::set_esp_ip(15, "10.0.15.2");
  for (const char* address : {"10.0.14.2", "10.0.14.50", "10.0.15.2", "10.0.15.50"}) {
    command::run({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"});
  }
  ASSERT_TRUE(command::run({"/usr/sbin/nft",
                            "add table inet board_drop; add chain inet board_drop in { type "
                            "filter hook input priority 0; }; add rule inet board_drop in ip "
                            "daddr 10.0.14.2 tcp dport 80 drop"})
                  .ok());
  // Each exchange as the relay asks for it; the replaced send goes before the locals it holds.
  std::mutex sent_mutex;
  std::vector<http_client::Request> sent;
  const relay::ScopedSeams recording{
      {.turns = &turns, .send = [&](const http_client::Request& request) {
         {
           const std::lock_guard lock(sent_mutex);
           sent.push_back(request);
         }
         return http_client::send(request);
       }}};
  LogCapture logs;
  const auto status_from = [](const std::string& from) {
    return call(from, "GET", "/api/sub/status");
  };
  auto silent_call = std::async(std::launch::async, status_from, SEGMENT_CLIENT);
  auto dropped_call = std::async(std::launch::async, status_from, "10.0.14.50");
  const Answer refused = status_from("10.0.15.50");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, UNREACHABLE);
  for (auto* pending : {&silent_call, &dropped_call}) {
    const Answer answer = pending->get();
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, UNREACHABLE);
  }
  // The silent and the dropped board were given up when the exchange's bound ran out, the
  // refusing one at its refusal, without waiting for the bound.
  const std::string failed = "sub proxy /api/status vlan=";
  EXPECT_TRUE(logs.contains(failed + "12 esp=10.0.12.2 failed: read timed out"));
  EXPECT_TRUE(logs.contains(failed + "14 esp=10.0.14.2 failed: connect timed out"));
  EXPECT_TRUE(logs.contains(failed + "15 esp=10.0.15.2 failed: connect: Connection refused"));
  EXPECT_EQ(logs.count(WARNING), 3U);
  ASSERT_EQ(sent.size(), 3U);
  for (const http_client::Request& request : sent) {
    SCOPED_TRACE(request.address);
    EXPECT_EQ(request.timeout, relay::ESP_PROXY_TIMEOUT);
    EXPECT_EQ(request.total_timeout,
              std::optional<std::chrono::milliseconds>(relay::ESP_PROXY_TIMEOUT));
  }
  command::run({"/usr/sbin/nft", "delete table inet board_drop"});
}

// A board that answered, then answers a byte a second (its whole reply would take 40 s), holds
// its own turns of the relay and no more, and each for no longer than the exchange's bound: its
// segment's further customers are answered at once, another segment's board is reached all
// the while, and the portal's other routes never wait.
TEST_F(Relay, ATricklingBoardHoldsOnlyItsTurnsAndForNoLongerThanTheBound) {
  rv::insert_row(13);
  rv::set_esp_ip(13, "10.0.13.2");
  command::run({"ip", "addr", "add", "10.0.13.50/32", "dev", "lo"});
  FakeBoard other("10.0.13.2");
  other.answer(200, "application/json", R"({"segment":13})");
  FakeBoard board(BOARD);
  board.answer(200, "application/json", std::string(R"({"pad":")") + std::string(40, 'p') + "\"}");
  ASSERT_EQ(call(SEGMENT_CLIENT, "GET", "/api/sub/status").status, 200);
  board.trickle(std::chrono::seconds(1));
  LogCapture logs;

  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < relay::WORKERS + relay::QUEUE_MAX; ++i) {
    auto connection = std::make_unique<RawConnection>(PORTAL_PORT, SEGMENT_CLIENT);
    ASSERT_TRUE(connection->send(web::testing::get_request("/api/sub/status")));
    if (i < relay::BOARD_TURNS) {
      while (board.connections() < i + 2 || !web::testing::requests_all_read(PORTAL_PORT)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      held.push_back(std::move(connection));
      continue;
    }
    const std::optional<web::testing::Reply> turned_away = connection->read_reply();
    ASSERT_TRUE(turned_away) << "relay " << i << " waited on the board beyond its turns";
    EXPECT_EQ(turned_away->status, 502);
    EXPECT_EQ(turned_away->body, UNREACHABLE);
  }
  const Answer served = call("10.0.13.50", "GET", "/api/sub/status");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, R"({"segment":13})");
  EXPECT_NE(call(LAN_CLIENT, "GET", "/login").status, 0);
  for (const auto& waiting : held) {
    EXPECT_EQ(waiting->read_some(std::chrono::milliseconds(0)), std::optional<std::string>(""))
        << "a relay held by the board was answered before it";
  }
  EXPECT_EQ(board.connections(), 1 + relay::BOARD_TURNS);

  // Trickled, no single read waits long: only the bound of the whole exchange ends it, and
  // without that bound the board's reply would come whole, long after.
  for (const auto& waiting : held) {
    const std::optional<web::testing::Reply> reply =
        waiting->read_reply(false, std::chrono::minutes(2));
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, UNREACHABLE);
  }
  EXPECT_EQ(logs.count("sub proxy /api/status vlan=12 esp=10.0.12.2 failed: read timed out"),
            relay::BOARD_TURNS);
}

// A board's turns by how it answered lately: one at a time until it answered, then its own
// turns; none for the back-off after a failure, then one try; and the boards not known to
// answer together leave turns to the boards that do.
TEST(BoardTurns, TurnsFollowHowEachBoardAnswered) {
  using relay::BoardTurns;
  constexpr std::int64_t BACKOFF_NS = std::chrono::nanoseconds(relay::BOARD_BACKOFF).count();
  BoardTurns turns;
  std::optional<BoardTurns::Turn> first = turns.take("good", 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(turns.take("good", 0)) << "a second turn before the board ever answered";
  first->settle(true, 1);
  std::vector<BoardTurns::Turn> held;
  for (std::size_t i = 1; i < relay::BOARD_TURNS; ++i) {
    std::optional<BoardTurns::Turn> turn = turns.take("good", 2);
    ASSERT_TRUE(turn);
    held.push_back(std::move(*turn));
  }
  EXPECT_FALSE(turns.take("good", 2)) << "beyond an answering board's turns";
  first.reset();
  EXPECT_TRUE(turns.take("good", 3));

  std::optional<BoardTurns::Turn> dead = turns.take("dead", 0);
  ASSERT_TRUE(dead);
  dead->settle(false, 10);
  dead.reset();
  EXPECT_FALSE(turns.take("dead", 10));
  EXPECT_FALSE(turns.take("dead", 10 + BACKOFF_NS - 1));
  std::optional<BoardTurns::Turn> retry = turns.take("dead", 10 + BACKOFF_NS);
  ASSERT_TRUE(retry);
  EXPECT_FALSE(turns.take("dead", 10 + BACKOFF_NS)) << "one try after the back-off";
  retry.reset();

  std::vector<BoardTurns::Turn> unproven;
  for (std::size_t i = 0; i < relay::UNPROVEN_TURNS; ++i) {
    std::optional<BoardTurns::Turn> turn = turns.take("unknown-" + std::to_string(i), 20);
    ASSERT_TRUE(turn) << i;
    unproven.push_back(std::move(*turn));
  }
  EXPECT_FALSE(turns.take("one-more", 20)) << "every unproven turn is taken";
  EXPECT_TRUE(turns.take("good", 20)) << "an answering board keeps its turns";
  unproven.pop_back();
  EXPECT_TRUE(turns.take("one-more", 20));
}
