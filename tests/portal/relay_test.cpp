// The sub-vendo relay through the portal's own server and route table: customers on lo
// addresses of the primary LAN and of segment 12, and a raw board on 10.0.12.2:80 that
// records what reaches it and answers byte for byte as scripted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/web/raw_http.hpp"
#include "coin/daemon_process.hpp"
#include "common/base/clock.hpp"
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
using taluvex::coin::testing::eventually;
using taluvex::testing::LogCapture;
using web::testing::RawConnection;

namespace {

constexpr int PORTAL_PORT = 8080;
constexpr const char* SEGMENT_CLIENT = "10.0.12.50";
constexpr const char* NEIGHBOUR = "10.0.12.51";  // another customer of the same board
constexpr const char* LAN_CLIENT = "10.0.10.57";
constexpr const char* BOARD = "10.0.12.2";
constexpr const char* WARNING = "sub proxy";
constexpr const char* UNREACHABLE = R"({"ok":false,"error":"vendo unreachable"})";

// One request from `from` (an address on lo), the connection closed after the answer.
Answer call(const std::string& from, const std::string& method, const std::string& target,
            const std::string& body = "") {
  return portal::testing::call_from(from, from, PORTAL_PORT, method, target, body);
}

// A segment's interface as a veth whose neighbour entries the test writes: the devices of the
// segment have MACs, as on a box. It goes with the guard.
class SegmentLink {
 public:
  explicit SegmentLink(std::int64_t vlan) : iface_(rv::vlan_iface(vlan)) {
    const std::string peer = "seg" + std::to_string(vlan) + "peer";
    made_ =
        command::run({"ip", "link", "add", iface_, "type", "veth", "peer", "name", peer}).ok() &&
        command::run({"ip", "link", "set", iface_, "up"}).ok();
  }
  ~SegmentLink() { command::run({"ip", "link", "del", iface_}); }
  SegmentLink(const SegmentLink&) = delete;
  SegmentLink& operator=(const SegmentLink&) = delete;
  bool made() const { return made_; }
  bool add_device(const std::string& address, const std::string& mac) const {
    return command::run({"ip", "neigh", "replace", address, "lladdr", mac, "dev", iface_, "nud",
                         "permanent"})
        .ok();
  }

 private:
  std::string iface_;
  bool made_ = false;
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    for (const char* address : {SEGMENT_CLIENT, NEIGHBOUR, LAN_CLIENT}) {
      command::run({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"});
    }
    rv::insert_row(12);
    taluvex::testing::record_board(12, BOARD);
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
  taluvex::testing::record_board(14, "10.0.14.2");
  rv::insert_row(15);
  taluvex::testing::record_board(15, "10.0.15.2");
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
// further relays are answered within their wait, another segment's board is reached all the
// while, and the portal's other routes never wait.
TEST_F(Relay, ATricklingBoardHoldsOnlyItsTurnsAndForNoLongerThanTheBound) {
  rv::insert_row(13);
  taluvex::testing::record_board(13, "10.0.13.2");
  command::run({"ip", "addr", "add", "10.0.13.50/32", "dev", "lo"});
  FakeBoard other("10.0.13.2");
  other.answer(200, "application/json", R"({"segment":13})");
  FakeBoard board(BOARD);
  board.answer(200, "application/json", std::string(R"({"pad":")") + std::string(40, 'p') + "\"}");
  ASSERT_EQ(call(SEGMENT_CLIENT, "GET", "/api/sub/status").status, 200);
  board.trickle(std::chrono::seconds(1));
  LogCapture logs;

  // One customer for each of the board's turns, each keeping it.
  std::vector<std::string> customers;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < relay::BOARD_TURNS; ++i) {
    customers.push_back("10.0.12." + std::to_string(60 + i));
    command::run({"ip", "addr", "add", customers.back() + "/32", "dev", "lo"});
    auto connection = std::make_unique<RawConnection>(PORTAL_PORT, customers.back());
    ASSERT_TRUE(connection->send(web::testing::get_request("/api/sub/status")));
    ASSERT_TRUE(eventually([&] { return board.connections() >= i + 2; }))
        << "relay " << i << " never reached the trickling board";
    held.push_back(std::move(connection));
  }
  // Each of those customers asks again, and so does one more: the second waits for a turn the
  // board does not give back in time, the others are refused at once.
  customers.push_back(SEGMENT_CLIENT);
  std::vector<std::unique_ptr<RawConnection>> turned_away;
  for (std::size_t round = 0; round < 2; ++round) {
    for (const std::string& customer : customers) {
      turned_away.push_back(std::make_unique<RawConnection>(PORTAL_PORT, customer));
      ASSERT_TRUE(turned_away.back()->send(web::testing::get_request("/api/sub/status")));
    }
  }
  for (const auto& connection : turned_away) {
    const std::optional<web::testing::Reply> reply = connection->read_reply();
    ASSERT_TRUE(reply) << "a relay waited on the board beyond its turns";
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, UNREACHABLE);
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

// Two customers of one board, whose answers the test holds: one customer's relays, however
// many at once, take one of the board's turns, and the other customer is served beside them.
TEST_F(Relay, OneCustomersRelaysLeaveTheBoardToAnother) {
  FakeBoard board(BOARD);
  board.answer(200, "application/json", R"({"busy":false})");
  ASSERT_EQ(call(SEGMENT_CLIENT, "GET", "/api/sub/status").status, 200);
  std::atomic<std::size_t> waiting{0};
  const relay::ScopedSeams counting{{.turns = &turns, .waiting = [&] { ++waiting; }}};
  board.hold();
  std::vector<std::unique_ptr<RawConnection>> polls;
  for (std::size_t i = 0; i < relay::BOARD_TURNS + 2; ++i) {
    polls.push_back(std::make_unique<RawConnection>(PORTAL_PORT, SEGMENT_CLIENT));
    ASSERT_TRUE(polls.back()->send(web::testing::get_request("/api/sub/status")));
  }
  // Every poll is at the board, waiting for a turn, or answered.
  std::vector<bool> answered(polls.size(), false);
  ASSERT_TRUE(eventually([&] {
    std::size_t settled = board.requests().size() - 1 + waiting;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (!answered[i]) answered[i] = polls[i]->read_some(std::chrono::milliseconds(0)) != "";
      settled += answered[i];
    }
    return settled >= polls.size();
  })) << "the polls were neither at the board, waiting nor answered";
  board.hold(false);
  const Answer served = call(NEIGHBOUR, "GET", "/api/sub/status");
  board.release();
  EXPECT_EQ(served.status, 200) << "the other customer was turned away";
  EXPECT_EQ(served.body, R"({"busy":false})");
  EXPECT_EQ(board.requests().size(), 3U) << "the polling customer ran more than one relay";
  for (std::size_t i = 0; i < polls.size(); ++i) {
    if (!answered[i]) {
      EXPECT_TRUE(polls[i]->read_reply()) << "poll " << i << " never answered";
    }
  }
}

// A device is one customer whatever addresses it takes: its second address waits behind its
// first at the board, and is turned away when no turn of another customer comes free.
TEST_F(Relay, OneDeviceOnTwoAddressesIsOneCustomer) {
  const SegmentLink link(12);
  ASSERT_TRUE(link.made());
  for (const char* address : {SEGMENT_CLIENT, NEIGHBOUR}) {
    ASSERT_TRUE(link.add_device(address, "02:00:00:00:12:50"));
  }
  FakeBoard board(BOARD);
  board.answer(200, "application/json", R"({"busy":false})");
  ASSERT_EQ(call(SEGMENT_CLIENT, "GET", "/api/sub/status").status, 200);
  board.hold();
  auto poll =
      std::async(std::launch::async, [] { return call(SEGMENT_CLIENT, "GET", "/api/sub/status"); });
  ASSERT_TRUE(eventually([&] { return board.requests().size() == 2; }))
      << "the device's first poll never reached the board";
  const Answer second = call(NEIGHBOUR, "GET", "/api/sub/status");
  board.release();
  EXPECT_EQ(second.status, 502) << "the device's second address ran a relay of its own";
  EXPECT_EQ(board.requests().size(), 2U);
  EXPECT_EQ(poll.get().status, 200);
}

// Every worker of the relay's share held as its relay starts, and its queue full: a device that
// polls from one address and presses Done from a second is one asker, so its Done is a further
// relay and gives its place in the queue up to another customer's first poll.
TEST_F(Relay, ADevicesSecondAddressWaitsForAWorkerBehindOthersFirstRelays) {
  const SegmentLink link(12);
  ASSERT_TRUE(link.made());
  for (const char* address : {SEGMENT_CLIENT, NEIGHBOUR}) {
    ASSERT_TRUE(link.add_device(address, "02:00:00:00:12:50"));
  }
  // Other customers, each with a first poll: all but one wait in the queue, and that one comes
  // when the queue is full.
  std::vector<std::string> customers;
  for (std::size_t i = 0; i < relay::QUEUE_MAX; ++i) {
    customers.push_back("10.0.12." + std::to_string(70 + i));
    command::run({"ip", "addr", "add", customers.back() + "/32", "dev", "lo"});
    ASSERT_TRUE(link.add_device(customers.back(), "02:00:00:00:12:" + std::to_string(70 + i)));
  }
  FakeBoard board(BOARD);
  board.answer(200, "application/json", R"({"ok":true})");
  // The relay learns each address of the device as it serves it.
  ASSERT_EQ(call(SEGMENT_CLIENT, "GET", "/api/sub/status").status, 200);
  ASSERT_EQ(call(NEIGHBOUR, "POST", "/api/sub/done", "{}").status, 200);

  class Workers {
   public:
    void hold() {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    std::size_t held() {
      const std::lock_guard lock(mutex_);
      return held_;
    }
    void open() {
      const std::lock_guard lock(mutex_);
      open_ = true;
      changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    bool open_ = false;
  } workers;
  const relay::ScopedSeams holding{{.turns = &turns, .starting = [&] { workers.hold(); }}};
  std::vector<std::future<Answer>> asked;
  // The workers go on, and every relay is answered, however the test ends.
  const std::shared_ptr<void> opening(nullptr, [&](void*) { workers.open(); });
  const auto ask = [&](const std::string& from, const std::string& method,
                       const std::string& target) {
    asked.push_back(std::async(std::launch::async, [=] {
      return call(from, method, target, method == "POST" ? "{}" : "");
    }));
    return asked.size() - 1;
  };
  const auto answered = [&](std::size_t relay) {
    return asked[relay].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };

  // The device's poll, then the LAN client's on every other worker, one after another: the
  // queue takes no more than its few while workers start.
  ask(SEGMENT_CLIENT, "GET", "/api/sub/status");
  ASSERT_TRUE(eventually([&] { return workers.held() == 1; })) << "the device's poll never ran";
  while (asked.size() < relay::WORKERS + relay::WAITING_PLACES) {
    ask(LAN_CLIENT, "GET", "/api/sub/status");
    ASSERT_TRUE(eventually([&] { return workers.held() == asked.size(); }))
        << "poll " << asked.size() << " found no worker";
  }
  for (std::size_t i = 1; i < customers.size(); ++i) ask(customers[i], "GET", "/api/sub/status");
  const std::size_t done = ask(NEIGHBOUR, "POST", "/api/sub/done");
  // A further poll of the LAN client's, ranked behind all of those: it is turned away once
  // they fill the queue, whatever order they came in.
  const std::size_t full = ask(LAN_CLIENT, "GET", "/api/sub/status");
  ASSERT_TRUE(eventually([&] { return answered(full); })) << "the queue never filled";
  EXPECT_EQ(asked[full].get().status, 502);

  const std::size_t first = ask(customers[0], "GET", "/api/sub/status");
  ASSERT_TRUE(eventually([&] { return answered(done) || answered(first); }));
  EXPECT_FALSE(answered(first)) << "the customer's first poll was turned away for the device's";
  ASSERT_TRUE(answered(done)) << "the device's second address kept its place";
  EXPECT_EQ(asked[done].get().status, 502);
}

// Devices that loop at a board hold its turns and its waiting places; a customer with no relay
// running there, served less lately than those waiting, takes the place of the one that stands
// last (a device with a relay running there, else the one served most lately), which is turned
// away at once, and the board answers the customer when a turn comes free.
TEST_F(Relay, ACustomerGoesBeforeDevicesThatLoopAtTheBoard) {
  std::vector<std::string> loopers;
  for (int i = 60; i < 64; ++i) {
    loopers.push_back("10.0.12." + std::to_string(i));
    command::run({"ip", "addr", "add", loopers.back() + "/32", "dev", "lo"});
  }
  struct Case {
    const char* name;
    std::vector<std::string> served;    // one after another, after the customer
    std::vector<std::string> at_board;  // their relays held by the board
    std::vector<std::string> waiting;   // then these wait for a turn
    std::string turned_away;            // whose waiting relay the customer displaces
  };
  const Case cases[] = {
      {"two devices with two loops each",
       {},
       {loopers[0], loopers[1]},
       {loopers[0], loopers[1]},
       loopers[1]},
      {"four devices served after the customer",
       loopers,
       {loopers[0], loopers[1]},
       {loopers[2], loopers[3]},
       loopers[3]},
  };
  FakeBoard board(BOARD);
  board.answer(200, "application/json", R"({"busy":false})");
  const auto status_from = [](const std::string& from) {
    return std::async(std::launch::async, [from] { return call(from, "GET", "/api/sub/status"); });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay::BoardTurns fresh{std::chrono::nanoseconds(0)};
    std::atomic<std::size_t> waiting{0};
    // The waiting polls keep their places however long a busy machine takes to line them up.
    const relay::ScopedSeams counting{{.turns = &fresh,
                                       .waiting = [&] { ++waiting; },
                                       .look_wait = std::chrono::minutes(1),
                                       .change_wait = std::chrono::minutes(1)}};
    ASSERT_EQ(call(SEGMENT_CLIENT, "GET", "/api/sub/status").status, 200);
    for (const std::string& device : c.served) {
      ASSERT_EQ(call(device, "GET", "/api/sub/status").status, 200);
    }
    board.hold();
    std::vector<std::pair<std::string, std::future<Answer>>> polls;
    const std::size_t before = board.requests().size();
    for (const std::string& device : c.at_board) {
      polls.emplace_back(device, status_from(device));
      ASSERT_TRUE(eventually([&] { return board.requests().size() == before + polls.size(); }))
          << device << " never reached the board";
    }
    for (const std::string& device : c.waiting) {
      polls.emplace_back(device, status_from(device));
      ASSERT_TRUE(eventually([&] { return waiting == polls.size() - c.at_board.size(); }))
          << device << " never waited for a turn";
    }
    auto customer = status_from(SEGMENT_CLIENT);
    ASSERT_TRUE(eventually([&] {
      return waiting > c.waiting.size() ||
             customer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    board.hold(false);
    board.release();
    EXPECT_EQ(customer.get().status, 200) << "the customer was turned away";
    // The displaced relay is the waiting one of its device: its last.
    std::size_t displaced = polls.size();
    while (polls[--displaced].first != c.turned_away) {
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      SCOPED_TRACE(polls[i].first);
      EXPECT_EQ(polls[i].second.get().status, i == displaced ? 502 : 200);
    }
  }
}

// Eight devices press Done at segment 14's board, which never answers, from four loops each:
// each of thirty polls of segment 13's customer is answered by its own board all the while. The
// devices have MACs, as on a box, so their turns are kept under their MACs.
TEST_F(Relay, DevicesPressingADeadBoardLeaveAnotherSegmentsCustomerServed) {
  const SegmentLink link(14);
  ASSERT_TRUE(link.made());
  rv::insert_row(13);
  taluvex::testing::record_board(13, "10.0.13.2");
  rv::insert_row(14);
  taluvex::testing::record_board(14, "10.0.14.2");
  command::run({"ip", "addr", "add", "10.0.13.50/32", "dev", "lo"});
  std::vector<std::string> devices;
  for (int i = 60; i < 68; ++i) {
    devices.push_back("10.0.14." + std::to_string(i));
    command::run({"ip", "addr", "add", devices.back() + "/32", "dev", "lo"});
    ASSERT_TRUE(link.add_device(devices.back(), "02:00:00:00:14:" + std::to_string(i)));
  }
  FakeBoard good("10.0.13.2");
  good.answer(200, "application/json", R"({"segment":13})");

  // Every exchange with the dead board is held until the devices stop, then fails; `held`
  // counts the relays kept there or waiting for a turn.
  std::mutex dead_mutex;
  std::condition_variable dead_released;
  bool released = false;
  std::atomic<std::size_t> held{0};
  const relay::ScopedSeams dead{{.turns = &turns,
                                 .waiting = [&] { ++held; },
                                 .change_wait = std::chrono::minutes(2),
                                 .send =
                                     [&](const http_client::Request& request) {
                                       if (request.address != "10.0.14.2") {
                                         return http_client::send(request);
                                       }
                                       ++held;
                                       std::unique_lock lock(dead_mutex);
                                       dead_released.wait(lock, [&] { return released; });
                                       throw http_client::Error("connect timed out");
                                     }}};
  // Loops of Done from the devices, until the guard goes: it lets the dead board's exchanges
  // fail and waits for the loops' last answers.
  class Pressing {
   public:
    explicit Pressing(std::function<void()> release) : release_(std::move(release)) {}
    ~Pressing() {
      pressing_ = false;
      release_();
      for (std::thread& loop : loops_) loop.join();
    }
    Pressing(const Pressing&) = delete;
    Pressing& operator=(const Pressing&) = delete;
    void loop(const std::string& device) {
      loops_.emplace_back([this, device] {
        while (pressing_) {
          call(device, "POST", "/api/sub/done", "{}");
          ++answered_;
        }
      });
    }
    std::size_t answered() const { return answered_; }

   private:
    std::function<void()> release_;
    std::atomic<bool> pressing_{true};
    std::atomic<std::size_t> answered_{0};
    std::vector<std::thread> loops_;
  };
  Pressing pressing([&] {
    {
      const std::lock_guard lock(dead_mutex);
      released = true;
    }
    dead_released.notify_all();
  });
  // Each device's first loop, one device after another, until its Done is kept at the board,
  // waits there or is answered; then three more loops of each.
  for (const std::string& device : devices) {
    const std::size_t kept = held;
    const std::size_t answered = pressing.answered();
    pressing.loop(device);
    ASSERT_TRUE(eventually([&] { return held > kept || pressing.answered() > answered; }))
        << device << "'s Done was neither kept nor answered";
  }
  for (const std::string& device : devices) {
    for (int loop = 1; loop < 4; ++loop) pressing.loop(device);
  }
  int served = 0;
  for (int poll = 0; poll < 30; ++poll) {
    const Answer answer = call("10.0.13.50", "GET", "/api/sub/status");
    served += answer.status == 200 && answer.body == R"({"segment":13})";
  }
  EXPECT_EQ(served, 30);
}

// A look that failed holds the board's looks off for the back-off, never a customer's change:
// each change a second after a failed poll reaches the board.
TEST_F(Relay, AChangeIsTriedWhateverTheBoardDidLately) {
  relay::BoardTurns with_backoff;
  const relay::ScopedSeams backing_off{{.turns = &with_backoff}};
  struct PinnedClock {
    PinnedClock() { taluvex::clock::pin_monotonic(std::int64_t{1} << 40); }
    ~PinnedClock() { taluvex::clock::unpin_monotonic(); }
  } const pinned;
  FakeBoard board(BOARD);
  for (const char* change : {"done", "insert-coin/stop", "insert-coin/start", "extend/start"}) {
    SCOPED_TRACE(change);
    board.answer("garbage\r\n\r\n");
    EXPECT_EQ(call(NEIGHBOUR, "GET", "/api/sub/status").status, 502);
    board.answer(200, "application/json", R"({"ok":true})");
    taluvex::clock::advance_monotonic(std::chrono::nanoseconds(std::chrono::seconds(1)).count());
    const std::size_t before = board.requests().size();
    EXPECT_EQ(call(NEIGHBOUR, "GET", "/api/sub/status").status, 502);
    EXPECT_EQ(board.requests().size(), before) << "a look was tried within the back-off";
    const Answer answer = call(SEGMENT_CLIENT, "POST", std::string("/api/sub/") + change, "{}");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true})");
    ASSERT_EQ(board.requests().size(), before + 1) << "the change never reached the board";
    EXPECT_EQ(board.requests().back().target, std::string("/api/") + change);
  }
}

// A board not heard from yet runs one relay at a time: a second customer's Done waits for the
// first customer's poll instead of being turned away.
TEST_F(Relay, TwoCustomersOfABoardNotYetHeardFromBothReachIt) {
  FakeBoard board(BOARD);
  board.answer(200, "application/json", R"({"ok":true})");
  std::atomic<bool> waiting{false};
  const relay::ScopedSeams watching{{.turns = &turns, .waiting = [&] { waiting = true; }}};
  board.hold();
  auto poll =
      std::async(std::launch::async, [] { return call(SEGMENT_CLIENT, "GET", "/api/sub/status"); });
  ASSERT_TRUE(eventually([&] { return board.requests().size() == 1; }))
      << "the first customer's poll never reached the board";
  board.hold(false);
  auto done =
      std::async(std::launch::async, [] { return call(NEIGHBOUR, "POST", "/api/sub/done", "{}"); });
  ASSERT_TRUE(eventually([&] {
    return waiting || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the Done neither waited nor was answered";
  board.release();
  EXPECT_EQ(poll.get().status, 200);
  const Answer answer = done.get();
  EXPECT_EQ(answer.status, 200) << "the second customer was turned away";
  EXPECT_EQ(board.requests().size(), 2U);
}

// A board's turns by how it answered lately: one at a time until it answered, then its own
// turns, one for each customer; no look for the back-off after a failure, then one try, but a
// change all the while; and the boards not known to answer together leave turns to the boards
// that do.
TEST(BoardTurns, TurnsFollowHowEachBoardAnswered) {
  using relay::BoardTurns;
  using relay::Kind;
  constexpr std::int64_t BACKOFF_NS = std::chrono::nanoseconds(relay::BOARD_BACKOFF).count();
  BoardTurns turns;
  std::optional<BoardTurns::Turn> first = turns.take("good", "a", Kind::look, 0);
  ASSERT_TRUE(first);
  first->settle(true, 1);
  std::vector<BoardTurns::Turn> held;
  for (std::size_t i = 1; i < relay::BOARD_TURNS; ++i) {
    std::optional<BoardTurns::Turn> turn =
        turns.take("good", "c" + std::to_string(i), Kind::look, 2);
    ASSERT_TRUE(turn) << "customer " << i << " of an answering board";
    held.push_back(std::move(*turn));
  }
  first.reset();
  EXPECT_TRUE(turns.take("good", "a", Kind::look, 3));

  std::optional<BoardTurns::Turn> dead = turns.take("dead", "a", Kind::look, 0);
  ASSERT_TRUE(dead);
  dead->settle(false, 10);
  dead.reset();
  EXPECT_FALSE(turns.take("dead", "b", Kind::look, 10));
  EXPECT_FALSE(turns.take("dead", "b", Kind::look, 10 + BACKOFF_NS - 1));
  EXPECT_TRUE(turns.take("dead", "b", Kind::change, 11)) << "a change refused in the back-off";
  EXPECT_TRUE(turns.take("dead", "b", Kind::look, 10 + BACKOFF_NS)) << "no try after the back-off";

  std::vector<BoardTurns::Turn> unproven;
  for (std::size_t i = 0; i < relay::UNPROVEN_TURNS; ++i) {
    std::optional<BoardTurns::Turn> turn =
        turns.take("unknown-" + std::to_string(i), "a", Kind::look, 20);
    ASSERT_TRUE(turn) << i;
    unproven.push_back(std::move(*turn));
  }
  EXPECT_TRUE(turns.take("good", "b", Kind::look, 20)) << "an answering board keeps its turns";
  EXPECT_TRUE(turns.take("one-more", "b", Kind::change, 20)) << "a change is always tried";
  EXPECT_FALSE(turns.take("one-more", "b", Kind::look, 20))
      << "every unproven turn is taken: the look waits its while and gives up";
  unproven.pop_back();
  EXPECT_TRUE(turns.take("one-more", "b", Kind::look, 20));
}

// A relay that finds no turn free waits for one: it goes when a turn is given back, and a look
// gives up when the board fails meanwhile. While it waits, its customer's further looks are
// refused at once. The waits are far longer than the test waits for the relay: what ends it is
// the turn given back, not its wait running out.
TEST(BoardTurns, AWaitingRelayTakesTheTurnGivenBack) {
  using relay::BoardTurns;
  using relay::Kind;
  struct Case {
    const char* name;
    bool answering;    // the board answered before
    std::size_t held;  // turns of other customers, all taken
    bool own_running;  // the waiting customer's own relay holds one of them
    Kind kind;
    bool board_fails;  // the turn given back ends with no answer
    bool goes;
  };
  const Case cases[] = {
      {"second customer of a board not heard from", false, 1, false, Kind::look, false, true},
      {"customer beyond an answering board's turns", true, relay::BOARD_TURNS, false, Kind::look,
       false, true},
      {"a customer's change behind its own poll", true, 1, true, Kind::change, false, true},
      {"a look at a board that fails meanwhile", false, 1, false, Kind::look, true, false},
      {"a change at a board that fails meanwhile", false, 1, false, Kind::change, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardTurns turns;
    if (c.answering) turns.take("b", "x", Kind::look, 0)->settle(true, 0);
    std::deque<BoardTurns::Turn> held;
    for (std::size_t i = 0; i < c.held; ++i) {
      const std::string client = c.own_running && i == 0 ? "w" : "h" + std::to_string(i);
      std::optional<BoardTurns::Turn> turn = turns.take("b", client, Kind::look, 0);
      ASSERT_TRUE(turn);
      held.push_back(std::move(*turn));
    }
    std::promise<void> started;
    const relay::ScopedSeams watching{{.waiting = [&] { started.set_value(); },
                                       .look_wait = std::chrono::minutes(1),
                                       .change_wait = std::chrono::minutes(1)}};
    auto waiter =
        std::async(std::launch::async, [&] { return turns.take("b", "w", c.kind, 1).has_value(); });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the relay never waited for its turn";
    EXPECT_FALSE(turns.take("b", "w", Kind::look, 1)) << "a second look of a waiting customer";
    // Only a failure is told before the turn goes: the waiter's one wake-up is the turn given
    // back.
    if (c.board_fails) held.front().settle(false, 2);
    held.pop_front();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the waiting relay never ended";
    EXPECT_EQ(waiter.get(), c.goes);
  }
}

namespace {

// Board `board`, which has answered once, with every one of its turns taken by another
// customer and kept until the turns are let go of.
std::deque<relay::BoardTurns::Turn> every_turn_taken(relay::BoardTurns& turns,
                                                     const std::string& board) {
  turns.take(board, "x", relay::Kind::look, 0)->settle(true, 0);
  std::deque<relay::BoardTurns::Turn> held;
  for (std::size_t i = 0; i < relay::BOARD_TURNS; ++i) {
    std::optional<relay::BoardTurns::Turn> turn =
        turns.take(board, "h" + std::to_string(i), relay::Kind::look, 0);
    if (!turn) break;
    held.push_back(std::move(*turn));
  }
  return held;
}

// Relays waiting at boards, each on a thread of its own, started one after another: each is
// waiting (or answered) before the next starts. Whatever still waits ends with the guard: a
// failure of the board told to every turn held makes the looks give up, and the changes go
// once the held turns are given back.
class Waiters {
 public:
  Waiters(relay::BoardTurns& turns, std::deque<relay::BoardTurns::Turn>& held)
      : turns_(turns),
        held_(held),
        seams_({.waiting = [this] { ++waiting_; },
                .look_wait = std::chrono::minutes(1),
                .change_wait = std::chrono::minutes(1)}) {}
  ~Waiters() {
    for (relay::BoardTurns::Turn& turn : held_) turn.settle(false, 2);
    held_.clear();
    for (std::future<bool>& relay : relays_) {
      if (relay.valid()) relay.wait();
    }
  }
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  // Starts a relay; false when it neither waited for its turn nor was answered.
  bool add(const std::string& board, const std::string& client, relay::Kind kind) {
    const std::size_t before = waiting_;
    relays_.push_back(std::async(std::launch::async, [this, board, client, kind] {
      return turns_.take(board, client, kind, 1).has_value();
    }));
    return eventually([&] { return waiting_ > before || ended(relays_.size() - 1); });
  }
  bool ended(std::size_t i) const {
    return !relays_[i].valid() ||
           relays_[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // The relays answered so far.
  std::vector<std::size_t> answered() const {
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < relays_.size(); ++i) {
      if (ended(i)) done.push_back(i);
    }
    return done;
  }
  bool got_turn(std::size_t i) { return relays_[i].get(); }

 private:
  relay::BoardTurns& turns_;
  std::deque<relay::BoardTurns::Turn>& held_;
  std::atomic<std::size_t> waiting_{0};
  std::vector<std::future<bool>> relays_;
  const relay::ScopedSeams seams_;
};

}  // namespace

// When the waiting places of all boards together are short, the relay that stands last gives
// its place up: a change of a device that has a relay running at its board stands behind
// every other device's look, here or at another board, which keeps its place and its turn.
TEST(BoardTurns, AChangeOfADeviceWithARelayRunningGivesItsPlaceUpFirst) {
  using relay::BoardTurns;
  using relay::Kind;
  static_assert(relay::WAITING_PLACES == 4 && relay::BOARD_TURNS == 2);
  BoardTurns turns;
  turns.take("b", "x", Kind::look, 0)->settle(true, 0);
  std::deque<BoardTurns::Turn> held;
  for (const auto& [board, client] : {std::pair{"b", "r"}, {"b", "h"}, {"c", "z"}}) {
    std::optional<BoardTurns::Turn> turn = turns.take(board, client, Kind::look, 0);
    ASSERT_TRUE(turn) << client;
    held.push_back(std::move(*turn));
  }
  Waiters waiters(turns, held);
  // Four waiting places taken: r's and h's changes, o1's look at b, y's look at board c.
  ASSERT_TRUE(waiters.add("b", "r", Kind::change));
  ASSERT_TRUE(waiters.add("b", "h", Kind::change));
  ASSERT_TRUE(waiters.add("b", "o1", Kind::look));
  ASSERT_TRUE(waiters.add("c", "y", Kind::look));
  ASSERT_EQ(waiters.answered(), std::vector<std::size_t>{});
  // o2 stands ahead of both changes: h's, served there later than r, gives its place up.
  ASSERT_TRUE(waiters.add("b", "o2", Kind::look));
  ASSERT_TRUE(eventually([&] { return !waiters.answered().empty(); }));
  ASSERT_EQ(waiters.answered(), std::vector<std::size_t>{1}) << "not h's change gave way";
  EXPECT_FALSE(waiters.got_turn(1));
  held.clear();
  for (const std::size_t i : {0U, 2U, 3U, 4U}) EXPECT_TRUE(waiters.got_turn(i)) << i;
}

// Two customers who stand level (neither served at the board yet, neither with a relay there)
// wait for one turn: the turn given back goes to the one who came first, at once, and the other
// goes when that one is done.
TEST(BoardTurns, ATurnGivenBackGoesToOneOfTwoLevelWaiters) {
  using relay::BoardTurns;
  using relay::Kind;
  BoardTurns turns;
  std::deque<BoardTurns::Turn> held = every_turn_taken(turns, "b");
  ASSERT_EQ(held.size(), relay::BOARD_TURNS);
  Waiters waiters(turns, held);
  ASSERT_TRUE(waiters.add("b", "first", Kind::look));
  ASSERT_TRUE(waiters.add("b", "second", Kind::look));
  held.pop_front();
  ASSERT_TRUE(eventually([&] { return waiters.answered().size() == 2; }))
      << "the waiters did not take the turn given back one after the other";
  EXPECT_TRUE(waiters.got_turn(0));
  EXPECT_TRUE(waiters.got_turn(1));
}

// A board whose every turn stays taken past a relay's wait: a look is answered as unreachable,
// a change is sent all the same (the customer's coins or sale may sit in the board's session).
// Each wait that ends gives its waiting place back: a board pressed for longer than the places
// last still finds one for the next relay.
TEST(BoardTurns, AfterItsWholeWaitAChangeIsSentAndALookIsNot) {
  using relay::BoardTurns;
  using relay::Kind;
  BoardTurns turns;
  std::deque<BoardTurns::Turn> held = every_turn_taken(turns, "b");
  ASSERT_EQ(held.size(), relay::BOARD_TURNS);
  const relay::ScopedSeams no_wait{
      {.look_wait = std::chrono::nanoseconds(0), .change_wait = std::chrono::nanoseconds(0)}};
  for (std::size_t round = 0; round <= relay::WAITING_PLACES; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(turns.take("b", "w", Kind::look, 1));
    EXPECT_TRUE(turns.take("b", "w", Kind::change, 1)) << "the change was dropped";
  }
}
