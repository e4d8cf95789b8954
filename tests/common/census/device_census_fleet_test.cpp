// The sub-vendo fleet against stub boards: small HTTP servers on addresses added to the
// sandbox's loopback, each counting the requests it sees; and the board-issued grant page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "census_fixture.hpp"
#include "common/access/guest_grants.hpp"
#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/census/device_census.hpp"
#include "common/census/device_census/internal.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

namespace dc = taluvex::device_census;
namespace internal = taluvex::device_census::internal;
namespace gg = taluvex::guest_grants;
namespace rv = taluvex::remote_vendos;
using nlohmann::json;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// What the silent boards share: how many of their requests are open at once. They hold each
// request until released, so the fleet's own time-outs end them.
struct Silence {
  // Guards the fields below: each board's server calls hold on its own threads.
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int in_flight = 0;
  int most_in_flight = 0;

  void hold() {
    std::unique_lock lock(m);
    // Counts this request before comparing, so a second one that arrives while the first is held
    // raises the peak to 2.
    most_in_flight = std::max(most_in_flight, ++in_flight);
    // Waiting gives up the mutex, which lets other requests in to be counted. The ten seconds
    // bound the wait, so a test that ends before release cannot hang in a board's destructor.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    --in_flight;
  }
  void release() {
    {
      // The flag changes under the mutex so that a thread between its check and its sleep cannot
      // miss the wake-up.
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
};

// The boards' addresses, put on the sandbox's loopback in one command before any board's
// server starts (127.0.0.0/8 is there already). Under qemu-user (the board's build) a program
// started while other threads are being created can hang before its exec: every start comes
// before the first thread.
void on_loopback(const std::vector<std::string>& addresses) {
  std::string batch;
  for (const std::string& address : addresses) {
    if (!address.starts_with("127.")) batch += "addr add " + address + "/32 dev lo\n";
  }
  taluvex::testing::run_ok({"ip", "-batch", "-"}, batch);
}

// A board's status resource on one address (on the loopback already), port 80.
class StubBoard {
 public:
  using Answer = std::function<void(httplib::Response&)>;
  // The handlers and the thread keep a pointer to this object, so it must stay in place while it
  // serves; the fleet test therefore holds its boards through unique_ptr.
  StubBoard(const std::string& address, Answer answer) : answer_(std::move(answer)) {
    server_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the answer is made, so a request that is held or gets an error still
      // counts.
      ++requests_;
      answer_(res);
    });
    // Bound here and not on the thread, so that bound() is settled once the constructor returns.
    bound_ = server_.bind_to_port(address, dc::ESP_API_PORT);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StubBoard() {
    // The stop must come before the join, as the thread leaves its listen call only then; and the
    // join must end before the members that the thread uses are destroyed.
    server_.stop();
    thread_.join();
  }
  bool bound() const { return bound_; }
  int requests() const { return requests_; }

 private:
  Answer answer_;
  httplib::Server server_;
  // Atomic because the server's threads count while the test's thread reads.
  std::atomic<int> requests_{0};
  bool bound_ = false;
  std::thread thread_;
};

// Body and status are captured by value, since the answer is sent later from a server thread. The
// body goes out as given, valid JSON or not.
StubBoard::Answer json_answer(const std::string& body, int status = 200) {
  return [body, status](httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

// Adds the segment's row, then sets the address and time a board was last seen at, as the fleet
// will read them.
void record_board(std::int64_t vlan, const std::string& esp_ip, std::int64_t seen_at) {
  rv::insert_row(vlan);
  exec_sql("UPDATE remote_vendos SET esp_ip = '" + esp_ip +
           "', esp_seen_at = " + std::to_string(seen_at) + " WHERE vlan = " + std::to_string(vlan));
}

// The expiry is SQL text, so "NULL" means none and digits are a time. The client address is filled
// only along with a MAC: VLAN 12 gives 10.0.12.150.
void grant(std::int64_t vlan, const std::string& name, const std::string& status,
           std::int64_t limit_s, std::int64_t used_s, const std::string& mac = "",
           const std::string& expires_at = "NULL", std::int64_t created_at = 1) {
  exec_sql(
      "INSERT INTO guest_grants(vlan, ros_id, name, mac, client_ip, status, limit_uptime_s, "
      "used_s, expires_at, created_at, updated_at) VALUES (" +
      std::to_string(vlan) + ", '*" + name + "', '" + name + "', '" + mac + "', '" +
      (mac.empty() ? "" : "10.0." + std::to_string(vlan) + ".150") + "', '" + status + "', " +
      std::to_string(limit_s) + ", " + std::to_string(used_s) + ", " + expires_at + ", " +
      std::to_string(created_at) + ", 1)");
}

using Fleet = taluvex::testing::CensusTest;

}  // namespace

TEST_F(Fleet, AsksEachBoardOfItsOwnSegmentAndReportsWhatItSaid) {
  // Declared before the boards so that it is destroyed after them: their threads may still be
  // inside hold until the destructors join them.
  Silence silence;
  std::map<std::string, std::unique_ptr<StubBoard>> boards;
  const auto board = [&](const std::string& address, StubBoard::Answer answer) {
    boards[address] = std::make_unique<StubBoard>(address, std::move(answer));
    ASSERT_TRUE(boards[address]->bound()) << address;
  };
  const auto silent = [&](httplib::Response&) { silence.hold(); };
  const std::vector<std::pair<std::string, StubBoard::Answer>> answers = {
      {"10.0.11.1", json_answer("{}")},
      {"10.0.12.5", json_answer(R"({"vendoName": "Lobby", "firmware": "2.1", "uptime": 1234,
                                    "currentCoins": 5, "busy": false, "wifi": {"rssi": -60}})")},
      {"10.0.13.5", json_answer(R"({"vendoName": "Gate"})")},
      {"10.0.14.5", silent},
      {"10.0.15.5", json_answer(R"({"error": "boom"})", 500)},
      {"10.0.16.5", json_answer("")},
      {"10.0.17.5", json_answer("[1, 2]")},
      {"10.0.18.5", json_answer("null")},
      {"10.0.25.5", silent},
      {"10.0.26.5", silent},
      {"169.254.1.1", json_answer("{}")},
      {"10.0.22.5", json_answer("{}")},
      {"127.0.0.1", json_answer("{}")},
  };
  std::vector<std::string> addresses;
  for (const auto& [address, answer] : answers) addresses.push_back(address);
  // A fatal check in a helper returns only from that helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(on_loopback(addresses));
  for (const auto& [address, answer] : answers) board(address, answer);

  // No segments: no grant read, no request.
  EXPECT_TRUE(dc::sub_vendo_fleet().empty());

  record_board(11, "10.0.11.1", 100);  // the box's own address there
  // The blanks around the address are dropped: the expected record has it without them, and the
  // board is asked.
  record_board(12, " 10.0.12.5 ", 1700000000);
  record_board(13, "10.0.13.5", 101);
  record_board(14, "10.0.14.5", 102);
  record_board(15, "10.0.15.5", 103);
  record_board(16, "10.0.16.5", 104);
  record_board(17, "10.0.17.5", 105);
  record_board(18, "10.0.18.5", 106);
  rv::insert_row(19);                    // never recorded
  // A board does listen at this address and would answer. Its count of one request below shows
  // that only VLAN 12 asked it.
  record_board(20, "10.0.12.5", 107);    // another segment's board
  record_board(21, "169.254.1.1", 108);  // no segment's
  record_board(22, "10.0.22.5:80", 109);
  record_board(23, "localhost", 110);
  record_board(24, "10.0.24.255", 111);
  record_board(25, "10.0.25.5", 112);
  record_board(26, "10.0.26.5", 113);
  // 600 s used of 3600 gives 10 minutes used and 50 left. A2 has overrun its limit, so its use is
  // capped at 60 minutes with 0 left. The idle I1 is not listed.
  grant(12, "A1", "active", 3600, 600, "02:cc:00:00:00:01");
  grant(12, "A2", "active", 3600, 3630, "02:cc:00:00:00:02");
  grant(12, "I1", "idle", 3600, 0);
  grant(13, "C1", "active", 0, 120, "02:cc:00:00:00:03");
  grant(99, "Z1", "active", 3600, 0, "02:cc:00:00:00:04");  // a VLAN without a row

  LogCapture logs;
  std::vector<dc::FleetRecord> fleet = dc::sub_vendo_fleet();
  // Comes after the fleet has returned, so the silent boards are given up by time-out and not by
  // an answer; and before the boards are destroyed, so that their threads need not wait out the
  // ten seconds.
  silence.release();
  // A segment's grants come in the order the store yields them, which is none in particular.
  for (dc::FleetRecord& record : fleet) {
    std::ranges::sort(record.grants, {}, &dc::FleetGrant::code);
  }

  const auto plain = [](std::int64_t vlan, const std::string& esp_ip, std::int64_t seen_at) {
    const std::string net = "10.0." + std::to_string(vlan);
    return dc::FleetRecord{.vlan = vlan,
                           .subnet = net + ".0/24",
                           .gateway = net + ".1",
                           .esp_ip = esp_ip,
                           .esp_seen_at = seen_at};
  };
  std::vector<dc::FleetRecord> expected{
      plain(11, "10.0.11.1", 100),
      plain(12, "10.0.12.5", 1700000000),
      plain(13, "10.0.13.5", 101),
      plain(14, "10.0.14.5", 102),
      plain(15, "10.0.15.5", 103),
      plain(16, "10.0.16.5", 104),
      plain(17, "10.0.17.5", 105),
      plain(18, "10.0.18.5", 106),
      dc::FleetRecord{.vlan = 19, .subnet = "10.0.19.0/24", .gateway = "10.0.19.1"},
      plain(20, "10.0.12.5", 107),
      plain(21, "169.254.1.1", 108),
      plain(22, "10.0.22.5:80", 109),
      plain(23, "localhost", 110),
      plain(24, "10.0.24.255", 111),
      plain(25, "10.0.25.5", 112),
      plain(26, "10.0.26.5", 113),
  };
  // The index is the VLAN less 11, so 1 is VLAN 12. The boards that answer with status 500 or with
  // "null" stay unreachable.
  expected[1].reachable = true;
  // Uptime, coins and busy stay JSON values as the board sent them; members the record has no
  // field for, such as wifi, are left out.
  expected[1].esp = dc::BoardStatus{"Lobby", "2.1", json(1234), json(5), json(false)};
  expected[1].grants = {{"A1", "02:cc:00:00:00:01", "10.0.12.150", 10, 50},
                        {"A2", "02:cc:00:00:00:02", "10.0.12.150", 60, 0}};
  expected[2].reachable = true;
  expected[2].esp = dc::BoardStatus{.vendoName = "Gate"};
  // No uptime limit: the 120 s used show as 2 minutes, and the time left is 0 here.
  expected[2].grants = {{"C1", "02:cc:00:00:00:03", "10.0.13.150", 2, 0}};
  expected[5].reachable = true;  // an empty body
  expected[6].reachable = true;  // an answer, though not the object a board sends
  EXPECT_EQ(fleet, expected);

  const std::map<std::string, int> requests{
      {"10.0.11.1", 0},   {"10.0.12.5", 1}, {"10.0.13.5", 1}, {"10.0.14.5", 1}, {"10.0.15.5", 1},
      {"10.0.16.5", 1},   {"10.0.17.5", 1}, {"10.0.18.5", 1}, {"10.0.25.5", 1}, {"10.0.26.5", 1},
      {"169.254.1.1", 0}, {"10.0.22.5", 0}, {"127.0.0.1", 0},
  };
  for (const auto& [address, count] : requests) {
    EXPECT_EQ(boards[address]->requests(), count) << address;
  }
  // More than one silent board held at once shows that boards are asked side by side; one after
  // another, their time-outs would add up.
  EXPECT_GT(silence.most_in_flight, 1);

  // The six are VLANs 11, 20, 21, 22, 23 and 24. VLAN 19 has no address at all and is passed over
  // without a line.
  EXPECT_EQ(logs.count("board address"), 6u);
  for (const char* refused : {"fleet: VLAN 11 board address '10.0.11.1' refused",
                              "fleet: VLAN 20 board address '10.0.12.5' refused",
                              "fleet: VLAN 23 board address 'localhost' refused"}) {
    EXPECT_TRUE(logs.contains(refused)) << refused;
  }
}

TEST(BoardStatus, BodyBoundedInSizeAndTime) {
  ASSERT_NO_FATAL_FAILURE(on_loopback({"10.0.30.5", "10.0.31.5", "10.0.32.5", "10.0.33.5"}));
  // The brackets and quotes put this body four bytes over the limit, while the JSON itself is
  // valid: only its size can make it fail.
  StubBoard big("10.0.30.5",
                json_answer("[\"" + std::string(internal::ESP_STATUS_MAX_BYTES, 'x') + "\"]"));
  StubBoard fits("10.0.31.5",
                 json_answer("[\"" + std::string(std::size_t{60} * 1024, 'x') + "\"]"));
  // A board that sends a byte a second stays under every read time-out; its answer would
  // be valid JSON after 20 s.
  StubBoard trickle("10.0.32.5", [](httplib::Response& res) {
    // Sent in chunks, so no length is announced that the reader could judge by.
    res.set_chunked_content_provider("application/json",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       // The offset is the number of bytes sent so far and serves
                                       // as the step: 0 sends the opening bracket, 1 to 18 a blank
                                       // each, 19 the closing one.
                                       if (offset == 0) return sink.write("[", 1);
                                       std::this_thread::sleep_for(std::chrono::seconds(1));
                                       if (offset < 19) return sink.write(" ", 1);
                                       const bool sent = sink.write("]", 1);
                                       sink.done();
                                       // A failed write means the client has hung up; returning
                                       // false then ends the answer early, so the server can stop.
                                       return sent;
                                     });
  });
  StubBoard latin1("10.0.33.5", json_answer("{\"vendoName\": \"Caf\xe9\"}"));
  ASSERT_TRUE(big.bound() && fits.bound() && trickle.bound() && latin1.bound());

  // Each address lies in the segment of the VLAN given with it, so the optional holds a value and
  // may be dereferenced.
  EXPECT_FALSE(internal::esp_status(*internal::board_address(30, "10.0.30.5")));
  EXPECT_TRUE(internal::esp_status(*internal::board_address(31, "10.0.31.5")));
  // Only a limit on the whole exchange can end this one, since no single read waits long enough to
  // time out.
  EXPECT_FALSE(internal::esp_status(*internal::board_address(32, "10.0.32.5")));
  // The lone Latin-1 byte is not valid UTF-8. It is dropped and the rest is still parsed, so one
  // bad name does not lose the board's status.
  EXPECT_EQ(internal::esp_status(*internal::board_address(33, "10.0.33.5")),
            json({{"vendoName", "Caf"}}));
}

TEST(BoardAddress, OnlyHostsOfTheBoardsOwnSegment) {
  const struct {
    std::int64_t vlan;
    const char* text;
    bool asked;
  } cases[] = {
      {11, "10.0.11.5", true},   {11, " 10.0.11.254\n", true}, {11, "10.0.11.2", true},
      {11, "10.0.11.0", false},  {11, "10.0.11.1", false},     {11, "10.0.11.255", false},
      {11, "10.0.12.5", false},  {11, "169.254.1.1", false},   {11, "10.0.11.5:80", false},
      {11, "localhost", false},  {11, "010.0.11.5", false},    {11, "", false},
      {300, "10.0.44.5", false}, {254, "10.0.254.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::board_address(c.vlan, c.text).has_value(), c.asked)
        << c.vlan << " " << c.text;
  }
}

// Minutes are rounded down from seconds, so 90 s of validity gives 1. With 59 s used of 3600, 3541
// s are left, which is 59 minutes, while the use shows as 0: the two need not add up to the total.
// A time already past gives 0, and an expiry of 0 counts as none.
TEST(GrantAnnotation, TimeLeftIsTheLesserOfUptimeAndValidity) {
  constexpr std::int64_t NOW = 1'700'000'000;
  const auto g = [](std::int64_t limit, std::int64_t used, std::optional<std::int64_t> expires) {
    gg::Grant grant;
    grant.limit_uptime_s = limit;
    grant.used_s = used;
    grant.expires_at = expires;
    return internal::annotate_grant(grant, NOW);
  };
  // An unset remaining means that neither uptime nor validity limits the grant, which differs from
  // 0, where the time has run out.
  const struct {
    dc::AnnotatedGrant a;
    std::int64_t used, total;
    std::optional<std::int64_t> remaining, validity;
  } cases[] = {
      {g(7200, 0, NOW + 1800), 0, 120, 30, 30},
      {g(0, 0, std::nullopt), 0, 0, std::nullopt, std::nullopt},
      {g(0, 0, NOW + 90), 0, 0, 1, 1},
      {g(0, 0, NOW - 60), 0, 0, 0, 0},
      {g(0, 0, 0), 0, 0, std::nullopt, std::nullopt},
      {g(3600, 600, std::nullopt), 10, 60, 50, std::nullopt},
      {g(3600, 3630, NOW + 7200), 60, 60, 0, 120},
      {g(3600, 59, NOW + 7200), 0, 60, 59, 120},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.a.minutes_used, c.used) << i;
    EXPECT_EQ(c.a.minutes_total, c.total) << i;
    EXPECT_EQ(c.a.minutes_remaining, c.remaining) << i;
    EXPECT_EQ(c.a.validity_left, c.validity) << i;
  }
}

TEST_F(Fleet, GrantPageIsOnePageOfAnnotatedGrants) {
  // The page shows creation times in local time. With the zone fixed, 1700000000, which is 22:13
  // UTC, must read 06:13 on the next day.
  setenv("TZ", "Asia/Manila", 1);
  tzset();
  // Times left are counted from this moment: ACT1 expires 1800 s later, so 30 minutes remain
  // although 110 minutes of its uptime are unused.
  taluvex::clock::pin(1'700'003'600);
  grant(12, "OLD", "expired", 3600, 3600, "", "NULL", 0);
  // An empty status is shown and counted as idle.
  grant(11, "IDLE1", "", 0, 0, "", "NULL", 1'700'000'000);
  grant(12, "ACT1", " Active ", 7200, 600, "02:cc:00:00:00:01", "1700005400", 1'700'000'100);

  const dc::GrantPage page = dc::esp_grants_page();
  // Newest first by creation time; a creation time of 0 is shown as a dash and not as a date in
  // 1970.
  const std::vector<dc::AnnotatedGrant> expected{
      {"ACT1", "active", 12, "VLAN 12", "02:cc:00:00:00:01", "10.0.12.150", 10, 120, 30, 30,
       1'700'000'100, "2023-11-15 06:15"},
      {"IDLE1", "idle", 11, "VLAN 11", "", "", 0, 0, std::nullopt, std::nullopt, 1'700'000'000,
       "2023-11-15 06:13"},
      {"OLD", "expired", 12, "VLAN 12", "", "", 60, 60, 0, std::nullopt, 0, "\u2014"},
  };
  EXPECT_EQ(page.grants, expected);
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(page.counts, (gg::StatusCounts{.all = 3, .idle = 1, .expired = 1}));

  const dc::GrantPage filtered = dc::esp_grants_page("expired", "", 0, 50);
  EXPECT_EQ(filtered.total, 1);
  // The counts cover all grants whatever the filter, while total covers only those that match it.
  EXPECT_EQ(filtered.counts, page.counts);
  ASSERT_EQ(filtered.grants.size(), 1u);
  EXPECT_EQ(filtered.grants[0].code, "OLD");
  // The search text is matched against the MAC too, and ACT1 is the only grant that has one.
  EXPECT_EQ(dc::esp_grants_page("all", "02:cc", 0, 50).total, 1);
  // The last two arguments are the offset and the page size: skipping one grant leads to the
  // second newest.
  EXPECT_EQ(dc::esp_grants_page("all", "", 1, 1).grants.at(0).code, "IDLE1");

  // The clock and the zone belong to the whole process, so they are put back for the tests that
  // run after this one.
  taluvex::clock::unpin();
  unsetenv("TZ");
  tzset();
}
