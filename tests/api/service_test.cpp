// The service as a program, talked to over TCP from the boards' namespaces: both login forms
// and the back-off, the board's cycles on a grant segment and on centralizing segments, the
// protocol's tags, quit and empty sentences, the board address, and secrets kept out of the
// log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "api/board.hpp"
#include "api/connection_seams.hpp"
#include "api/db_thread.hpp"
#include "api/server.hpp"
#include "api_support.hpp"
#include "common/access/guest_grants.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/json.hpp"
#include "common/base/log_seams.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "session/bypass.hpp"
#include "support.hpp"

namespace gg = taluvex::guest_grants;
using namespace taluvex::api::testing;
using taluvex::testing::exec_sql;
using taluvex::testing::run_ok;

namespace {

// One service for the suite (starting one costs more than most tests); each test starts
// from a fresh database, which the service finds replaced and opens anew.
class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    make_network();
    fresh_state();
    api_ = start_api({{"TALUVEX_LOG_LEVEL", "debug"}});
  }
  static void TearDownTestSuite() {
    api_->signal(SIGTERM);
    EXPECT_EQ(api_->wait_exit(), 0) << api_->output();
    api_.reset();
  }
  void SetUp() override {
    fresh_state();
    from_line_ = current_from_line_ = static_cast<int>(api_->lines().size());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << api_->output();
  }
  // Waits for a line of this test's (30 s at most; the caller names the line it waited for).
  static bool wait_line(const std::string& text) {
    return taluvex::coin::testing::eventually([&] { return api_->find(text, from_line()) >= 0; });
  }
  static int from_line() { return current_from_line_; }
  // The service's lines since the test began.
  std::string output_since_start() const {
    const auto lines = api_->lines();
    std::string out;
    for (std::size_t i = from_line_; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }

  // A logged-in board of a segment.
  static std::unique_ptr<RosClient> board(int vlan, const std::string& host = "2") {
    auto c = std::make_unique<RosClient>("v" + std::to_string(vlan),
                                         "10.0." + std::to_string(vlan) + "." + host,
                                         "10.0." + std::to_string(vlan) + ".1");
    EXPECT_TRUE(is_done(c->login_plain()));
    return c;
  }

  static inline std::unique_ptr<DaemonProcess> api_;
  static inline int current_from_line_ = 0;
  int from_line_ = 0;
};

// The service in this process, on a port of its own, for a test that holds one of its seams or
// pins its clock; stopped, its connections ended, however the test ends.
class InProcess {
 public:
  explicit InProcess(std::uint16_t port) : server_("0.0.0.0", port, db_) {
    serving_ = std::thread([this] { server_.serve(); });
  }
  ~InProcess() {
    server_.stop();
    serving_.join();
    EXPECT_TRUE(server_.wait_connections(10s));
  }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;
  // Waits until every connection has ended and given its place back.
  bool idle() { return server_.wait_connections(10s); }

 private:
  taluvex::api::DbThread db_;
  taluvex::api::ApiServer server_;
  std::thread serving_;
};

// A host's lines in a captured log: those that name it, written at their level or held back at
// DEBUG by its spells, and its spells' counts.
struct HostLines {
  std::size_t written = 0;
  std::size_t held = 0;
  std::size_t counts = 0;   // count lines
  std::size_t counted = 0;  // the lines they count
  std::vector<std::pair<std::string, std::string>> lines;  // level and text, counts aside
};

bool names(const std::string& line, const std::string& host) {
  for (std::size_t at = line.find(host); at != std::string::npos; at = line.find(host, at + 1)) {
    const std::size_t end = at + host.size();
    if (end == line.size()) return true;
    const auto next = static_cast<unsigned char>(line[end]);
    if (next != '.' && !std::isdigit(next)) return true;
  }
  return false;
}

HostLines lines_of(const taluvex::testing::LogCapture& log, const std::string& host) {
  const std::vector<std::string> lines = log.lines();
  const std::vector<std::string> levels = log.levels();
  HostLines out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with(host + ": ")) {
      ++out.counts;
      EXPECT_EQ(levels[i], "INFO") << line;
      EXPECT_TRUE(line.ends_with(" within 10 s, at DEBUG")) << line;
      out.counted += std::stoul(line.substr(host.size() + 2));
    } else if (names(line, host)) {
      (levels[i] == "DEBUG" ? out.held : out.written) += 1;
      out.lines.emplace_back(levels[i], line);
    }
  }
  return out;
}

std::string ret_of(const Sentences& reply) {
  return reply.size() == 1 && reply[0].size() == 2 ? reply[0][1].substr(5) : "";
}

// How many times the process has the state database file open for writing (its -wal and
// -shm files aside).
int writable_db_handles(pid_t pid) {
  int n = 0;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) != taluvex::db::DB_PATH) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string());
    std::string key;
    std::string flags;
    while (info >> key >> flags) {
      if (key == "flags:" && (std::stoi(flags, nullptr, 8) & O_ACCMODE) == O_RDWR) ++n;
    }
  }
  return n;
}

std::map<std::string, std::string> voucher(const std::string& code) {
  SQLite::Database conn = taluvex::db::open_db(true);
  SQLite::Statement q(conn, "SELECT rowid FROM vouchers WHERE code=?");
  q.bind(1, code);
  return q.executeStep() ? row("SELECT * FROM vouchers WHERE rowid=?", q.getColumn(0).getInt64())
                         : std::map<std::string, std::string>{};
}

bool central_voucher_named(const std::string& code) { return !voucher(code).empty(); }

}  // namespace

TEST_F(Service, ChallengeAndPlainLogins) {
  RosClient challenge("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(is_done(challenge.login_challenge()));
  EXPECT_TRUE(is_done(challenge.request({"/ip/hotspot/user/print"})));
  RosClient plain("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(is_done(plain.login_plain()));
  RosClient upper("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(has_trap(upper.login_challenge(USER, PASS, true), "cannot log in"));
  EXPECT_TRUE(has_trap(upper.request({"/ip/hotspot/user/print"}), "not logged in"));
}

// Held at the delay, the connection has answered nothing; let go, it answers the trap and
// stays open. A right password from a device that is not the segment's board waits the same
// delay: the answer's time tells nothing of which check refused it. The service runs
// in-process for the hold, on a port of its own.
TEST_F(Service, ARefusedLoginIsAnsweredAfterTheDelay) {
  namespace api = taluvex::api;
  const struct Case {
    const char* what;
    const char* password;
    std::optional<std::string> board;  // the segment's recorded board
  } cases[] = {
      {"a wrong password", "wrong", std::nullopt},
      {"a device that is not the board", PASS, "10.0.12.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state();
    if (c.board) taluvex::testing::record_board(12, *c.board, "02:00:00:00:0b:01");
    std::promise<std::chrono::milliseconds> waiting;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    bool let_go = false;
    const auto go = [&] {
      if (!std::exchange(let_go, true)) release.set_value();
    };
    bool held_once = false;
    const api::ScopedSeams held{
        {.answer_late = [&](const api::SocketIo&, std::chrono::milliseconds delay) {
          if (std::exchange(held_once, true)) return false;
          waiting.set_value(delay);
          released.wait();
          return false;
        }}};
    std::optional<InProcess> service(std::in_place, std::uint16_t{8729});
    // The held connection let go before the service stops, however the case ends.
    const std::shared_ptr<void> stop(nullptr, [&](void*) {
      go();
      service.reset();
    });

    RosClient client("v12", "10.0.12.2", "10.0.12.1", 8729);
    client.send({"/login", std::string("=name=") + USER, std::string("=password=") + c.password});
    std::future<std::chrono::milliseconds> delay = waiting.get_future();
    ASSERT_EQ(delay.wait_for(30s), std::future_status::ready)
        << "the refused login waited for nothing";
    EXPECT_EQ(delay.get(), api::FAILED_LOGIN_DELAY);
    EXPECT_FALSE(client.read(0ms)) << "answered before the delay was over";
    go();
    Sentences answer;
    for (std::optional<Words> sentence = client.read(); sentence; sentence = client.read()) {
      answer.push_back(*sentence);
      if (sentence->at(0) == "!done") break;
    }
    EXPECT_TRUE(has_trap(answer, "cannot log in"));
    EXPECT_TRUE(has_trap(client.request({"/ip/hotspot/user/print"}), "not logged in"))
        << "the connection stays open";
  }
}

TEST_F(Service, TenFailuresLockOutTheAddressOnly) {
  // Five connections fail twice each, side by side, so that the delays overlap.
  std::vector<std::thread> guessers;
  guessers.reserve(5);
  for (int i = 0; i < 5; ++i) {
    guessers.emplace_back([] {
      RosClient c("v12", "10.0.12.3", "10.0.12.1");
      for (int k = 0; k < 2; ++k)
        EXPECT_TRUE(has_trap(c.login_plain(USER, "guess"), "cannot log in"));
    });
  }
  for (auto& t : guessers) t.join();

  RosClient locked("v12", "10.0.12.3", "10.0.12.1");
  EXPECT_TRUE(has_trap(locked.login_plain(), "cannot log in"));
  EXPECT_TRUE(locked.closed_without_data());
  RosClient challenged("v12", "10.0.12.3", "10.0.12.1");
  EXPECT_TRUE(has_trap(challenged.login_challenge(), "cannot log in"));

  RosClient other("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(is_done(other.login_plain()));
  EXPECT_TRUE(
      wait_line("api: login LOCKED vlan=12 user=taluvex: too many failures from 10.0.12.3"));
}

TEST_F(Service, BoardCycleOnAGrantSegment) {
  auto b = board(12);
  const Words add{"/ip/hotspot/user/add",    "=name=AB12CD34",   "=password=",
                  "=profile=default",        "=server=hotspot1", "=limit-uptime=1h",
                  "=comment=60m|5|Shop|120m"};
  const std::string id = ret_of(b->request(add));
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(has_trap(b->request(add), "failure: already have user with this name"));
  EXPECT_EQ(
      b->request({"/ip/hotspot/user/print", "?name=AB12CD34", "=.proplist=limit-uptime,comment"}),
      (Sentences{{"!re", "=limit-uptime=1h0m", "=comment=60m|5|Shop|120m"}, {"!done"}}));
  auto g = gg::get_grant_by_name(12, "AB12CD34");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ros_id, id);
  EXPECT_EQ(g->profile, "default");
  EXPECT_EQ(g->server, "hotspot1");
  EXPECT_EQ(g->limit_uptime_s, 3600);
  EXPECT_EQ(g->status, "idle");

  EXPECT_TRUE(is_done(b->request(
      {"/ip/hotspot/user/set", "=.id=" + id, "=limit-uptime=1h30m", "=comment=30m|3|Shop|180m"})));
  g = gg::get_grant_by_name(12, "AB12CD34");
  EXPECT_EQ(g->limit_uptime_s, 5400);
  EXPECT_EQ(g->comment, "30m|3|Shop|180m");
  EXPECT_EQ(g->expires_at, g->created_at + std::int64_t{180} * 60);

  EXPECT_TRUE(is_done(b->request({"/ip/hotspot/user/remove", "=.id=" + id})));
  EXPECT_FALSE(gg::get_grant_by_name(12, "AB12CD34"));
}

TEST_F(Service, BoardCycleOnACentralizingSegment) {
  auto b = board(13);
  const std::string id = ret_of(b->request({"/ip/hotspot/user/add", "=name=ab12cd34",
                                            "=limit-uptime=1h30m", "=comment=90m|5|Shop|180m"}));
  ASSERT_EQ(id.substr(0, 2), "*V");
  EXPECT_EQ(
      b->request({"/ip/hotspot/user/print", "?name=AB12CD34", "=.proplist=limit-uptime,comment"}),
      (Sentences{{"!re", "=limit-uptime=1h30m", "=comment=90m|5||180m"}, {"!done"}}));
  const Words extend{"/ip/hotspot/user/set", "=.id=" + id, "=limit-uptime=2h30m",
                     "=comment=60m|4|Shop|180m"};
  EXPECT_TRUE(is_done(b->request(extend)));
  EXPECT_TRUE(is_done(b->request(extend)));
  auto v = voucher("AB12CD34");
  EXPECT_EQ(v["minutes_total"], "150");
  EXPECT_EQ(v["paid_coins"], "9");
  EXPECT_EQ(v["source_vlan"], "13");
  EXPECT_TRUE(gg::list_grants(13).empty());

  EXPECT_TRUE(is_done(b->request({"/ip/hotspot/user/remove", "=.id=" + id})));
  v = voucher("AB12CD34");
  EXPECT_EQ(v["status"], "expired");
}

TEST_F(Service, OtherSegmentsCannotTakeOverACentralVoucher) {
  auto minting = board(13);
  const std::string id = ret_of(minting->request(
      {"/ip/hotspot/user/add", "=name=SHARED1", "=limit-uptime=1h", "=comment=60m|5|Shop|60m"}));
  auto grants_only = board(12);
  EXPECT_TRUE(has_trap(grants_only->request({"/ip/hotspot/user/set", "=.id=" + id,
                                             "=limit-uptime=5h", "=comment=300m|1|x|600m"}),
                       "no such item"));
  EXPECT_TRUE(is_done(grants_only->request({"/ip/hotspot/user/remove", "=.id=" + id})));
  auto v = voucher("SHARED1");
  EXPECT_EQ(v["minutes_total"], "60");
  EXPECT_EQ(v["status"], "pending");

  auto also_central = board(14);
  EXPECT_EQ(also_central->request({"/ip/hotspot/user/print", "?name=shared1", "=.proplist=.id"}),
            (Sentences{{"!re", "=.id=" + id}, {"!done"}}));
  EXPECT_TRUE(is_done(also_central->request(
      {"/ip/hotspot/user/set", "=.id=" + id, "=limit-uptime=2h", "=comment=60m|5|Shop|120m"})));
  EXPECT_TRUE(is_done(also_central->request({"/ip/hotspot/user/remove", "=.id=" + id})));
  v = voucher("SHARED1");
  EXPECT_EQ(v["minutes_total"], "120");
  EXPECT_EQ(v["paid_coins"], "10");
  EXPECT_EQ(v["status"], "pending");
}

TEST_F(Service, TagsEndEverySentenceOfTheReply) {
  auto b = board(12);
  b->request({"/ip/hotspot/user/add", "=name=T1"});
  b->request({"/ip/hotspot/user/add", "=name=T2"});
  EXPECT_EQ(
      b->request({"/ip/hotspot/user/print", "=.proplist=name", ".tag=7"}),
      (Sentences{
          {"!re", "=name=T1", ".tag=7"}, {"!re", "=name=T2", ".tag=7"}, {"!done", ".tag=7"}}));
  EXPECT_EQ(b->request({"/ip/hotspot/user/set", ".tag=x y"}),
            (Sentences{{"!trap", "=message=no such item", ".tag=x y"}, {"!done", ".tag=x y"}}));
  EXPECT_EQ(b->request({"/ip/hotspot/user/print", "=.proplist=name", ".tag="}),
            (Sentences{{"!re", "=name=T1"}, {"!re", "=name=T2"}, {"!done"}}));

  exec_sql("DROP TABLE guest_grants");
  EXPECT_EQ(b->request({"/ip/hotspot/user/print", ".tag=7"}),
            (Sentences{{"!trap", "=message=internal error", ".tag=7"}, {"!done", ".tag=7"}}));
  EXPECT_TRUE(wait_line("ERROR taluvex_api: api: dispatch error for '/ip/hotspot/user/print': "));
  EXPECT_TRUE(is_done(b->request({"/system/scheduler/print"})));  // the connection goes on
}

// A reply leaves in one write: once the first sentence of a print has arrived, the rest is
// there too, even to a board that acknowledges late (a sentence sent on its own would wait for
// that acknowledgement). Several rounds, since the kernel acknowledges at once now and then.
TEST_F(Service, AMultiSentenceReplyArrivesWhole) {
  auto b = board(12);
  for (const std::string name : {"S1", "S2", "S3"}) {
    b->request({"/ip/hotspot/user/add", "=name=" + name});
  }
  for (int round = 0; round < 5; ++round) {
    b->delay_acks();
    b->send({"/ip/hotspot/user/print", "=.proplist=name"});
    const auto first = b->read();
    ASSERT_TRUE(first);
    Sentences reply{*first};
    while (reply.back()[0] != "!done") {
      const auto next = b->read(10ms);
      ASSERT_TRUE(next) << "round " << round << ": only " << reply.size()
                        << " sentences had arrived with the first";
      reply.push_back(*next);
    }
    EXPECT_EQ(
        reply,
        (Sentences{{"!re", "=name=S1"}, {"!re", "=name=S2"}, {"!re", "=name=S3"}, {"!done"}}));
  }
}

// Whether each of the service's sockets connected to `peer` sends without waiting for the
// acknowledgement of what it sent before (TCP_NODELAY), read from copies of the service's own
// descriptors; none when it holds no such socket.
std::vector<bool> sends_at_once(pid_t service, const std::string& peer) {
  std::vector<bool> out;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, service, 0));
  if (pidfd < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(service) + "/fd")) {
    const int fd = static_cast<int>(
        syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
    if (fd < 0) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) &&
        peer == text) {
      int on = 0;
      socklen_t size = sizeof on;
      if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0) out.push_back(on != 0);
    }
    close(fd);
  }
  close(pidfd);
  return out;
}

// A board's reply longer than one segment (over the boards' veth, MTU 1500) leaves whole at
// once, and so does a reply that follows one the board has not acknowledged yet: the service's
// socket never holds a segment back for an acknowledgement (Nagle's algorithm). Over loopback a
// reply is one segment whatever the socket says, so the socket itself is asked too.
TEST_F(Service, TheBoardsSocketSendsAtOnce) {
  auto b = board(12);
  // This board's socket, and any an earlier test's board left that the service has not closed.
  const std::vector<bool> sockets = sends_at_once(api_->pid(), "10.0.12.2");
  ASSERT_FALSE(sockets.empty());
  EXPECT_EQ(std::count(sockets.begin(), sockets.end(), false), 0);
  Sentences expected;
  for (int i = 1; i <= 40; ++i) {
    const std::string name = "S" + std::to_string(i) + "-" + std::string(40, 'x');
    ASSERT_TRUE(is_done(b->request({"/ip/hotspot/user/add", "=name=" + name})));
    expected.push_back({"!re", "=name=" + name});
  }
  expected.push_back({"!done"});
  std::size_t bytes = 0;
  for (const Words& sentence : expected) bytes += encode_sentence(sentence).size();
  ASSERT_GT(bytes, 1460u);
  EXPECT_EQ(b->request({"/ip/hotspot/user/print", "=.proplist=name"}), expected);
}

TEST_F(Service, QuitEmptySentencesAndTheLoginGate) {
  RosClient c("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(has_trap(c.request({"/quit"}), "not logged in"));
  EXPECT_TRUE(is_done(c.login_plain()));
  // A lone 00 is not answered: the next reply is the next request's.
  c.send_raw(std::string(1, '\0'));
  EXPECT_EQ(c.request({"/system/resource/print"}),
            (Sentences{{"!re", "=board-name=Taluvex SBC", "=version=1.6.16"}, {"!done"}}));
  EXPECT_TRUE(is_done(c.request({"/quit"})));
  EXPECT_TRUE(c.closed_without_data());
  EXPECT_TRUE(wait_line("api: closed 10.0.12.2 (vlan=12)"));
}

TEST_F(Service, TheBoardAddressIsRecordedOnlyAfterLogin) {
  RosClient c("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(has_trap(c.request({"/quit"}), "not logged in"));
  EXPECT_EQ(esp_ip(12), std::nullopt);
  EXPECT_TRUE(is_done(c.login_plain()));
  EXPECT_EQ(esp_ip(12), "10.0.12.2");
}

// The board's way out without a voucher, as the session daemon keeps it from the records,
// in the box's own set: "mac . address" of each member.
std::vector<std::string> bypassed_after_upkeep() {
  run_ok({"nft", "-f", "-"},
         "table inet taluvex { set vendo_bypass { type ether_addr . ipv4_addr; }; }\n"
         "flush set inet taluvex vendo_bypass\n");
  taluvex::session::BypassUpkeep().reconcile();
  const auto listing = nlohmann::json::parse(
      taluvex::command::run({"nft", "-j", "list", "set", "inet", "taluvex", "vendo_bypass"}).out,
      nullptr, false);
  std::vector<std::string> out;
  if (listing.is_discarded()) return out;
  for (const auto& item : listing["nftables"]) {
    if (!item.contains("set") || !item["set"].contains("elem")) continue;
    for (const auto& e : item["set"]["elem"]) {
      out.push_back(e["concat"][0].get<std::string>() + " . " + e["concat"][1].get<std::string>());
    }
  }
  return out;
}

// The MAC the box's neighbour table holds for an address of the segment.
std::string mac_seen(int vlan, const std::string& ip) {
  return taluvex::nft::lookup_mac_for_ip(ip, "eth0." + std::to_string(vlan)).value_or("");
}

// Every customer may know the router-API password: once a board is recorded, another host of
// the segment cannot log in or add a user, whether the board is alive or long silent, and
// neither can another device on the board's own address; the real board is the board after
// any silence. The operator's take-over makes the other device the board at once, and the old
// board's held connection is served no more.
TEST_F(Service, OnlyTheRecordedBoardOfASegmentLogsIn) {
  auto b = board(13);
  ASSERT_EQ(esp_ip(13), "10.0.13.2");
  const std::string board_mac = mac_seen(13, "10.0.13.2");
  ASSERT_FALSE(board_mac.empty());
  EXPECT_EQ(row("SELECT esp_mac FROM remote_vendos WHERE vlan=?", 13)["esp_mac"], board_mac);

  const auto customer_is_refused = [] {
    RosClient customer("v13", "10.0.13.50", "10.0.13.1");
    EXPECT_TRUE(has_trap(customer.login_plain(), "cannot log in"));
    EXPECT_TRUE(has_trap(
        customer.request({"/ip/hotspot/user/add", "=name=FREE51", "=limit-uptime=1h"}),
        "not logged in"));
  };
  customer_is_refused();
  EXPECT_TRUE(wait_line("api: 10.0.13.50 (" + board_mac +
                        ") on vlan 13 is not the segment's board 10.0.13.2 (seen "))
      << output_since_start();
  EXPECT_GE(api_->find("login refused; the operator can take it as the board on the Network page",
                       from_line()),
            0);
  EXPECT_EQ(row("SELECT ip FROM board_refusals WHERE vlan=?", 13)["ip"], "10.0.13.50");
  EXPECT_EQ(bypassed_after_upkeep(), std::vector<std::string>{board_mac + " . 10.0.13.2"});

  // The board silent for a day (its sighting set back, not waited for): nothing changes.
  exec_sql("UPDATE remote_vendos SET esp_seen_at = esp_seen_at - 86400 WHERE vlan = 13");
  customer_is_refused();
  EXPECT_EQ(esp_ip(13), "10.0.13.2");
  EXPECT_EQ(bypassed_after_upkeep(), std::vector<std::string>{});

  // Another device on the board's address: the record's MAC is another than this device's.
  exec_sql("UPDATE remote_vendos SET esp_mac = '02:00:00:00:0b:99' WHERE vlan = 13");
  RosClient same_address("v13", "10.0.13.2", "10.0.13.1");
  EXPECT_TRUE(has_trap(same_address.login_plain(), "cannot log in"));
  EXPECT_TRUE(has_trap(b->request({"/ip/hotspot/user/print"}), "not logged in"))
      << "the record is another device's now";
  exec_sql("UPDATE remote_vendos SET esp_mac = '" + board_mac + "' WHERE vlan = 13");

  // The real board, back after the silence, is the board, and is let out again.
  auto back = board(13);
  EXPECT_TRUE(is_done(back->request({"/ip/hotspot/user/add", "=name=PAID1"})));
  EXPECT_EQ(bypassed_after_upkeep(), std::vector<std::string>{board_mac + " . 10.0.13.2"});
  EXPECT_TRUE(central_voucher_named("PAID1"));
  EXPECT_FALSE(central_voucher_named("FREE51"));
}

// The operator's take-over or forget, with the old board holding its connection, in every
// order of the events, its next command at once or when its sighting is due: that command is
// answered "not logged in" and its connection closed, it never takes the record back, and
// only the operator's take makes the refused device the board. Every connection's place is
// given back once: once all have ended, a host that never logged in (of another segment) and
// the taken board both log in. On the pinned clock.
TEST_F(Service, ATakeOverOrAForgetInAnyOrder) {
  namespace rv = taluvex::remote_vendos;
  enum class Step { take, forget, a_minute_passes, old_board_commands, taken_board_logs_in };
  const struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"take, the old board, the taken board",
       {Step::take, Step::old_board_commands, Step::taken_board_logs_in}},
      {"take, the taken board, the old board",
       {Step::take, Step::taken_board_logs_in, Step::old_board_commands}},
      {"take, a minute, the old board, the taken board",
       {Step::take, Step::a_minute_passes, Step::old_board_commands, Step::taken_board_logs_in}},
      {"forget, the old board, take, the taken board",
       {Step::forget, Step::old_board_commands, Step::take, Step::taken_board_logs_in}},
      {"forget, a minute, the old board, take, the taken board",
       {Step::forget, Step::a_minute_passes, Step::old_board_commands, Step::take,
        Step::taken_board_logs_in}},
      {"forget, take, the taken board, the old board",
       {Step::forget, Step::take, Step::taken_board_logs_in, Step::old_board_commands}},
  };
  taluvex::clock::pin(1779000000.0);
  const std::shared_ptr<void> unpin(nullptr, [](void*) { taluvex::clock::unpin(); });
  // Refused logins are answered at once here: their delay is another test's.
  const taluvex::api::ScopedSeams no_delay{
      {.answer_late = [](const taluvex::api::SocketIo&, std::chrono::milliseconds) {
        return false;
      }}};
  constexpr std::uint16_t PORT = 8731;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state();
    InProcess service(PORT);
    const auto logs_in = [](const std::string& ns, const std::string& from) {
      RosClient client(ns, from, from.substr(0, from.rfind('.')) + ".1", PORT);
      return client.connected() && is_done(client.login_plain());
    };
    auto old_board = std::make_unique<RosClient>("v13", "10.0.13.2", "10.0.13.1", PORT);
    ASSERT_TRUE(is_done(old_board->login_plain()));
    const std::string mac = mac_seen(13, "10.0.13.2");
    EXPECT_FALSE(logs_in("v13", "10.0.13.50"));
    std::unique_ptr<RosClient> taken;
    bool forgotten = false;
    for (const Step step : c.steps) {
      switch (step) {
        case Step::take:
          ASSERT_EQ(rv::take_refused_board(13, "10.0.13.50", mac), rv::BoardChange::done);
          forgotten = false;
          break;
        case Step::forget:
          ASSERT_EQ(rv::forget_board(13, "10.0.13.2", mac, taluvex::clock::now_unix()),
                    rv::BoardChange::done);
          forgotten = true;
          break;
        case Step::a_minute_passes:
          taluvex::clock::advance(static_cast<double>(taluvex::api::BOARD_SIGHTING_EVERY_S));
          break;
        case Step::old_board_commands:
          EXPECT_TRUE(has_trap(old_board->request({"/ip/hotspot/user/add", "=name=OLD1"}),
                               "not logged in"));
          old_board->send({"/system/scheduler/print"});
          EXPECT_TRUE(old_board->closed_without_data()) << "answered after its logout";
          EXPECT_FALSE(central_voucher_named("OLD1"));
          EXPECT_EQ(esp_ip(13),
                    forgotten ? std::nullopt : std::optional<std::string>("10.0.13.50"));
          for (const rv::Refusal& refused : rv::read_refusals()) {
            EXPECT_NE(refused.ip, "10.0.13.2") << "listed by a request, not by a login";
          }
          break;
        case Step::taken_board_logs_in:
          taken = std::make_unique<RosClient>("v13", "10.0.13.50", "10.0.13.1", PORT);
          ASSERT_TRUE(is_done(taken->login_plain()));
          EXPECT_EQ(ret_of(taken->request({"/ip/hotspot/user/add", "=name=NEW1"})).substr(0, 2),
                    "*V");
          break;
      }
    }
    old_board.reset();
    taken.reset();
    ASSERT_TRUE(service.idle());
    EXPECT_TRUE(logs_in("v14", "10.0.14.2"));
    EXPECT_TRUE(logs_in("v13", "10.0.13.50"));
    EXPECT_FALSE(logs_in("v13", "10.0.13.2")) << "the old board is no board";
  }
}

// Only a login claims a record: a segment removed and added again while its board holds its
// connection is not taken by that connection's next request, at once or when its sighting is
// due. The board logs in anew and is the new segment's first board. On the pinned clock.
TEST_F(Service, ASegmentAddedAgainIsNotClaimedByAHeldConnection) {
  namespace rv = taluvex::remote_vendos;
  taluvex::clock::pin(1779000000.0);
  const std::shared_ptr<void> unpin(nullptr, [](void*) { taluvex::clock::unpin(); });
  constexpr std::uint16_t PORT = 8733;
  for (const std::int64_t later : {std::int64_t{0}, taluvex::api::BOARD_SIGHTING_EVERY_S}) {
    SCOPED_TRACE(later);
    fresh_state();
    InProcess service(PORT);
    RosClient held("v13", "10.0.13.2", "10.0.13.1", PORT);
    ASSERT_TRUE(is_done(held.login_plain()));
    ASSERT_TRUE(rv::delete_row(13));
    rv::insert_row(13);
    taluvex::clock::advance(static_cast<double>(later));
    EXPECT_TRUE(has_trap(held.request({"/system/scheduler/print"}), "not logged in"));
    EXPECT_EQ(esp_ip(13), std::nullopt);
    EXPECT_EQ(rv::read_refusals(), std::vector<rv::Refusal>{});
    RosClient again("v13", "10.0.13.2", "10.0.13.1", PORT);
    EXPECT_TRUE(is_done(again.login_plain()));
    EXPECT_EQ(esp_ip(13), "10.0.13.2");
  }
}

// After a forget no login takes the record: not the old board's, not a customer's who logs in
// again and again with the shipped password. Each is listed, and the operator takes the board
// (here on the pool: no board is kept outside it any more).
TEST_F(Service, AfterAForgetOnlyTheOperatorTakesTheBoard) {
  namespace rv = taluvex::remote_vendos;
  const taluvex::api::ScopedSeams no_delay{
      {.answer_late = [](const taluvex::api::SocketIo&, std::chrono::milliseconds) {
        return false;
      }}};
  constexpr std::uint16_t PORT = 8732;
  InProcess service(PORT);
  // A device taken by mistake, outside the pool; the real board is on it.
  exec_sql("UPDATE remote_vendos SET pool_start_octet = 2, pool_end_octet = 20 WHERE vlan = 13");
  taluvex::testing::record_board(13, "10.0.13.50", "02:00:00:00:0b:77");
  RosClient real_board("v13", "10.0.13.2", "10.0.13.1", PORT);
  EXPECT_TRUE(has_trap(real_board.login_plain(), "cannot log in"));
  const std::string mac = mac_seen(13, "10.0.13.2");
  EXPECT_EQ(rv::take_refused_board(13, "10.0.13.2", mac), rv::BoardChange::in_pool);
  ASSERT_EQ(rv::forget_board(13, "10.0.13.50", "02:00:00:00:0b:77", taluvex::clock::now_unix()),
            rv::BoardChange::done);

  const auto customer_tries = [](const std::string& name) {
    RosClient customer("v13", "10.0.13.50", "10.0.13.1", PORT);
    EXPECT_TRUE(has_trap(customer.login_plain(), "cannot log in"));
    EXPECT_TRUE(
        has_trap(customer.request({"/ip/hotspot/user/add", "=name=" + name}), "not logged in"));
  };
  for (int k = 0; k < 10; ++k) customer_tries("FREE" + std::to_string(k));
  EXPECT_TRUE(
      has_trap(RosClient("v13", "10.0.13.2", "10.0.13.1", PORT).login_plain(), "cannot log in"));
  EXPECT_EQ(esp_ip(13), std::nullopt);
  EXPECT_FALSE(central_voucher_named("FREE0"));

  ASSERT_EQ(rv::take_refused_board(13, "10.0.13.2", mac), rv::BoardChange::done);
  RosClient taken("v13", "10.0.13.2", "10.0.13.1", PORT);
  EXPECT_TRUE(is_done(taken.login_plain()));
  EXPECT_TRUE(is_done(taken.request({"/ip/hotspot/user/add", "=name=PAID2"})));
  EXPECT_TRUE(central_voucher_named("PAID2"));
  customer_tries("FREE10");
}

// A device refused as the board while its segment's list is full of devices still trying is not
// listed, and its refusal does not send the operator to the Network page for it.
TEST_F(Service, ARefusalPastAFullListSaysItIsNotListed) {
  auto b = board(13);
  for (std::size_t k = 0; k < taluvex::remote_vendos::REFUSALS_KEPT; ++k) {
    taluvex::testing::record_board(13, "10.0.13." + std::to_string(100 + k),
                                   fmt::format("02:00:00:00:0c:{:02x}", k));
  }
  RosClient customer("v13", "10.0.13.50", "10.0.13.1");
  EXPECT_TRUE(has_trap(customer.login_plain(), "cannot log in"));
  ASSERT_TRUE(wait_line("api: 10.0.13.50 (")) << output_since_start();
  EXPECT_GE(api_->find("login refused; it is not listed on the Network page, whose list for the "
                       "segment is full of devices that keep trying",
                       from_line()),
            0)
      << output_since_start();
  EXPECT_LT(api_->find("the operator can take it", from_line()), 0);
  for (const taluvex::remote_vendos::Refusal& refused : taluvex::remote_vendos::read_refusals()) {
    EXPECT_NE(refused.ip, "10.0.13.50");
  }
}

// A board whose record cannot be read is not served, and not logged out either: once the
// record is readable again, its next request is served on the same connection.
TEST_F(Service, AnUnreadableRecordLogsNoBoardOut) {
  auto b = board(13);
  exec_sql("ALTER TABLE remote_vendos RENAME TO remote_vendos_away");
  EXPECT_EQ(b->request({"/system/scheduler/print"}),
            (Sentences{{"!trap", "=message=internal error"}, {"!done"}}));
  exec_sql("ALTER TABLE remote_vendos_away RENAME TO remote_vendos");
  EXPECT_TRUE(is_done(b->request({"/system/scheduler/print"})));
  EXPECT_EQ(esp_ip(13), "10.0.13.2");
}

// A board that holds its connection is seen again by its requests, a minute apart at most:
// it stays present, and in the bypass; after the clock was set back, its next request moves
// the sighting on at once. In-process on a port of its own, on the pinned clock.
TEST_F(Service, ABoardHoldingItsConnectionIsSeenEveryMinute) {
  constexpr std::int64_t T = 1779000000;
  taluvex::clock::pin(static_cast<double>(T));
  const std::shared_ptr<void> unpin(nullptr, [](void*) { taluvex::clock::unpin(); });
  constexpr std::uint16_t PORT = 8730;
  InProcess service(PORT);
  const auto seen = [] {
    return row("SELECT esp_seen_at FROM remote_vendos WHERE vlan=?", 13)["esp_seen_at"];
  };
  RosClient c("v13", "10.0.13.2", "10.0.13.1", PORT);
  ASSERT_TRUE(is_done(c.login_plain()));
  EXPECT_EQ(seen(), std::to_string(T));
  taluvex::clock::advance(30);
  EXPECT_TRUE(is_done(c.request({"/ip/hotspot/user/print"})));
  EXPECT_EQ(seen(), std::to_string(T)) << "no write for every request";
  taluvex::clock::advance(31);
  EXPECT_TRUE(is_done(c.request({"/system/scheduler/print"})));
  EXPECT_EQ(seen(), std::to_string(T + 61));
  taluvex::clock::advance(30);
  EXPECT_TRUE(is_done(c.request({"/system/scheduler/print"})));
  EXPECT_EQ(seen(), std::to_string(T + 61)) << "a minute from the last sighting";
  taluvex::clock::pin(static_cast<double>(T - 3600));
  EXPECT_TRUE(is_done(c.request({"/system/scheduler/print"})));
  EXPECT_EQ(seen(), std::to_string(T - 3600));
}

// The service runs at DEBUG, its most talkative level.
TEST_F(Service, NoLogLineHoldsAPasswordOrAResponse) {
  RosClient c("v12", "10.0.12.2", "10.0.12.1");
  const std::string wrong = "wrong-guess-77";
  EXPECT_TRUE(has_trap(c.login_plain(USER, wrong), "cannot log in"));
  EXPECT_TRUE(has_trap(c.login_challenge(USER, wrong), "cannot log in"));
  const std::string failed_response = c.last_response();
  EXPECT_TRUE(is_done(c.login_challenge()));
  const std::string good_response = c.last_response();
  EXPECT_TRUE(is_done(c.login_plain()));
  EXPECT_TRUE(is_done(c.request({"/quit"})));
  ASSERT_TRUE(wait_line("api: closed 10.0.12.2"));
  const std::string out = output_since_start();
  EXPECT_NE(api_->output().find(" DEBUG "), std::string::npos);
  EXPECT_NE(out.find("api: login ok [challenge]"), std::string::npos);
  for (const std::string& secret : {std::string(PASS), wrong, failed_response, good_response,
                                    failed_response.substr(2), good_response.substr(2)}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

// The boards' writes share one kept connection: boards on three segments wrote, and the
// service holds the database file open for writing once. When the file is replaced (as a
// restore does), the next write lands in the new one.
TEST_F(Service, TheBoardsWritesShareOneKeptConnection) {
  auto a = board(12);
  auto b = board(14);
  auto c = board(13);
  for (const auto& [client, name] : {std::pair{a.get(), "K1"}, {b.get(), "K2"}, {c.get(), "K3"}}) {
    EXPECT_EQ(ret_of(client->request({"/ip/hotspot/user/add", std::string("=name=") + name}))
                  .substr(0, 1),
              "*");
  }
  EXPECT_EQ(writable_db_handles(api_->pid()), 1);

  // The restored file records the same board.
  fresh_state();
  taluvex::testing::record_board(12, "10.0.12.2", mac_seen(12, "10.0.12.2"));
  EXPECT_EQ(ret_of(a->request({"/ip/hotspot/user/add", "=name=AFTER"})), "*1");
  EXPECT_TRUE(gg::get_grant_by_name(12, "AFTER"));
  EXPECT_EQ(writable_db_handles(api_->pid()), 1);
}

// What a board sends reaches the log escaped: a user name, an id or a command holding a line
// break cannot start a line that looks like the service's own; a name to store with one is
// refused.
TEST_F(Service, WordsFromABoardCannotForgeALogLine) {
  const std::string forged = "x\r\n2020-01-01 00:00:00,000 INFO taluvex_api: FORGED \x1b[2K";
  RosClient c("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(has_trap(c.login_plain(forged, "wrong"), "cannot log in"));
  EXPECT_TRUE(has_trap(c.login_challenge(forged), "cannot log in"));
  EXPECT_TRUE(is_done(c.login_plain()));
  const std::string refused = "failure: name must not contain control characters";
  EXPECT_TRUE(has_trap(c.request({"/ip/hotspot/user/add", "=name=" + forged}), refused));
  EXPECT_TRUE(is_done(c.request({"/ip/hotspot/user/remove", "=.id=" + forged})));
  EXPECT_TRUE(is_done(c.request({forged})));
  auto central = board(13);
  EXPECT_TRUE(has_trap(central->request({"/ip/hotspot/user/add", "=name=" + forged}), refused));
  EXPECT_TRUE(is_done(c.request({"/quit"})));
  ASSERT_TRUE(wait_line("api: closed 10.0.12.2"));

  // The raw output: a forged line would carry its own time stamp.
  const std::string raw = api_->output();
  for (const std::string& line : taluvex::text::split(raw, '\n')) {
    if (line.find("FORGED") != std::string::npos) {
      EXPECT_NE(line.find("\\r\\n2020-01-01"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(raw.find_first_of("\r\x1b"), std::string::npos);
  const std::string out = output_since_start();
  for (const char* escaped :
       {"api: login FAILED [plain] vlan=12 user=x\\r\\n2020",
        "api: login FAILED [challenge] vlan=12 user=x\\r\\n2020",
        "api: user/remove vlan=12 id=x\\r\\n2020", "api: unknown command 'x\\r\\n2020"}) {
    EXPECT_NE(out.find(escaped), std::string::npos) << escaped;
  }
}

// A host of a segment looping logins with the router-API password, refused as not the board,
// for a minute on the queued lines' pinned clock: its refusal and close lines go through its
// address's spell (its connect at DEBUG), a few lines every ten seconds instead of three a
// try. Its first refusal is a warning all the same, and the counts say how many lines were
// held back: every line is written at its level or counted. A sentence after its refusal does
// not pass for a login. The board of the same segment, connecting meanwhile, keeps its own
// lines. In-process on a port of its own, at INFO.
TEST_F(Service, AHostLoopingLoginsWritesAFewLinesAMinute) {
  const taluvex::api::ScopedSeams no_delay{
      {.answer_late = [](const taluvex::api::SocketIo&, std::chrono::milliseconds) {
        return false;
      }}};
  std::atomic<std::int64_t> pinned_s{0};
  const auto began = std::chrono::steady_clock::now();
  const taluvex::log::ScopedSeams clock(
      {.now = [&] { return began + std::chrono::seconds(pinned_s.load()); }});
  // The board is recorded by its address, as one recorded before MACs were kept.
  exec_sql("UPDATE remote_vendos SET esp_ip = '10.0.13.2' WHERE vlan = 13");
  const std::string host = "10.0.13.50";
  constexpr int TRIES = 60;
  constexpr std::uint16_t PORT = 8734;
  taluvex::testing::LogCapture log;
  {
    InProcess service(PORT);
    std::unique_ptr<RosClient> board;
    for (int k = 0; k < TRIES; ++k) {
      pinned_s = k;
      RosClient looping("v13", host, "10.0.13.1", PORT);
      ASSERT_TRUE(has_trap(looping.login_plain(), "cannot log in")) << k;
      ASSERT_TRUE(has_trap(looping.request({"/system/scheduler/print"}), "not logged in")) << k;
      if (k == TRIES / 2) {
        board = std::make_unique<RosClient>("v13", "10.0.13.2", "10.0.13.1", PORT);
        ASSERT_TRUE(is_done(board->login_plain()));
      }
    }
    board.reset();
    ASSERT_TRUE(service.idle());
  }  // the spells under way end with the service, each with its count

  const HostLines looping = lines_of(log, host);
  EXPECT_EQ(looping.written + looping.counted, std::size_t{2} * TRIES)
      << "every try's refusal and close, written or counted";
  // Seven spells at most in the minute, each with its refusal and its count.
  EXPECT_LE(looping.written + looping.counts, 2U * 7U);
  EXPECT_GE(looping.counts, 1U);
  const auto refusal = std::find_if(looping.lines.begin(), looping.lines.end(), [](const auto& l) {
    return l.second.find(" is not the segment's board ") != std::string::npos;
  });
  ASSERT_NE(refusal, looping.lines.end());
  EXPECT_EQ(refusal->first, "WARNING");
  std::vector<std::pair<std::string, std::string>> board_lines;
  for (const auto& line : lines_of(log, "10.0.13.2").lines) {
    if (!names(line.second, host)) board_lines.push_back(line);
  }
  EXPECT_EQ(board_lines, (std::vector<std::pair<std::string, std::string>>{
                             {"INFO", "api: connect 10.0.13.2 on vlan 13 (gw 10.0.13.1)"},
                             {"INFO", "api: closed 10.0.13.2 (vlan=13)"}}));
  EXPECT_EQ(lines_of(log, "10.0.13.2").counts, 0U) << "the board's lines are not counted";
  EXPECT_EQ(log.count("api: login ok "), 1U) << "the board's login only";
}

// Every line a host can cause by connecting goes through its address's spell, whatever the
// path: a minute of its tries on the queued lines' pinned clock writes a few lines every ten
// seconds, each path's own line among them, and every line is written or counted. Several
// hosts at once have a spell each. A board cycling meanwhile keeps its lines, in order: its
// connect, its login (once after a refused try of its own on the same connection, whose
// connect is a try's) and its close. In-process on a port of its own, at INFO.
TEST_F(Service, EveryPathOfAHostsTriesGoesThroughItsSpell) {
  namespace rv = taluvex::remote_vendos;
  enum class Try { reject, oversize, reset, silent, no_segment };
  struct Host {
    const char* ns;
    const char* ip;
    const char* gateway;
  };
  const struct Case {
    const char* what;
    Try how;
    std::vector<Host> hosts;
    const char* path_line;    // the path's own line
    std::size_t lines_a_try;  // at INFO and above; 0: one or two
  } cases[] = {
      {"connections to another segment's gateway", Try::reject,
       {{"v12", "10.0.12.3", "10.0.13.1"}}, "has no sub-vendo VLAN", 1},
      {"several hosts at once, each to a gateway not its own", Try::reject,
       {{"v12", "10.0.12.3", "10.0.13.1"},
        {"v14", "10.0.14.2", "10.0.13.1"},
        {"lan", "10.0.10.50", "10.0.12.1"},
        {"wan", WAN_CLIENT, "10.0.12.1"}},
       "has no sub-vendo VLAN", 1},
      {"a word of 1 MiB", Try::oversize, {{"v13", "10.0.13.50", "10.0.13.1"}},
       "sent a word of 1048576 bytes", 2},
      {"a reset", Try::reset, {{"v13", "10.0.13.50", "10.0.13.1"}}, "read error from", 0},
      {"no login in time", Try::silent, {{"v13", "10.0.13.50", "10.0.13.1"}},
       "no login within 10 s", 2},
      {"a login over a segment that has none", Try::no_segment,
       {{"v14", "10.0.14.2", "10.0.14.1"}}, "has no segment", 2},
  };
  constexpr std::uint16_t PORT = 8735;
  constexpr int TRIES = 60;
  std::atomic<std::int64_t> pinned_s{0};
  const auto began = std::chrono::steady_clock::now();
  const taluvex::log::ScopedSeams clock(
      {.now = [&] { return began + std::chrono::seconds(pinned_s.load()); }});

  const auto tries = [](const Host& host, Try how) {
    RosClient c(host.ns, host.ip, host.gateway, PORT);
    ASSERT_TRUE(c.connected()) << host.ip;
    switch (how) {
      case Try::oversize:
        c.send_raw(encode_length(std::size_t{1} << 20) + "x");
        break;
      case Try::reset:
        c.reset();
        return;
      case Try::no_segment:
        // Its next sentence is no login either.
        EXPECT_TRUE(has_trap(c.login_plain(), "cannot log in"));
        EXPECT_TRUE(has_trap(c.request({"/system/scheduler/print"}), "not logged in"));
        return;
      case Try::reject:
      case Try::silent:
        break;
    }
    EXPECT_TRUE(c.closed_without_data()) << host.ip;
  };
  const auto answer_at_once = [](const taluvex::api::SocketIo&, std::chrono::milliseconds) {
    return false;
  };
  const taluvex::api::ScopedSeams no_delay{{.answer_late = answer_at_once}};
  const std::string board_ip = "10.0.13.2";
  const std::string connect = "api: connect 10.0.13.2 on vlan 13 (gw 10.0.13.1)";
  const std::string failed = "api: login FAILED [plain] vlan=13 user=taluvex";
  const std::string login = "api: login ok [plain] vlan=13 user=taluvex";
  const std::string closed = "api: closed 10.0.13.2 (vlan=13)";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state();
    exec_sql("UPDATE remote_vendos SET esp_ip = '10.0.13.2' WHERE vlan = 13");
    if (c.how == Try::no_segment) {
      ASSERT_TRUE(rv::delete_row(14));
    }
    taluvex::testing::LogCapture log;
    std::vector<std::string> board_expected;
    {
      InProcess service(PORT);
      for (int k = 0; k < TRIES; ++k) {
        pinned_s = k;
        {
          // The hosts' silent connections run out of their time at once, the board's do not.
          const taluvex::api::ScopedSeams hosts_seams{
              {.answer_late = answer_at_once,
               .login_time_limit = c.how == Try::silent ? std::chrono::milliseconds(0)
                                                         : taluvex::api::LOGIN_TIME_LIMIT}};
          std::vector<std::thread> at_once;
          for (const Host& host : c.hosts) at_once.emplace_back(tries, host, c.how);
          for (std::thread& t : at_once) t.join();
          ASSERT_TRUE(service.idle());
        }
        if (k % 4 != 1) continue;
        RosClient board("v13", board_ip, "10.0.13.1", PORT);
        if (k == 1) {
          ASSERT_TRUE(has_trap(board.login_plain(USER, "wrong"), "cannot log in"));
          board_expected.push_back(failed);
        } else {
          board_expected.push_back(connect);
        }
        ASSERT_TRUE(is_done(board.login_plain()));
        ASSERT_TRUE(is_done(board.request({"/quit"})));
        ASSERT_TRUE(board.closed_without_data());
        board_expected.insert(board_expected.end(), {login, closed});
        ASSERT_TRUE(service.idle());
      }
    }  // the spells under way end with the service, each with its count

    for (const Host& host : c.hosts) {
      SCOPED_TRACE(host.ip);
      const HostLines got = lines_of(log, host.ip);
      if (c.lines_a_try > 0) {
        EXPECT_EQ(got.written + got.counted, c.lines_a_try * TRIES) << "written or counted";
      } else {
        EXPECT_GE(got.written + got.counted, std::size_t{TRIES}) << "written or counted";
      }
      // Seven spells at most in the minute, each with its first line, maybe one of a higher
      // level, and its count.
      EXPECT_LE(got.written + got.counts, 3U * 7U);
      EXPECT_GE(got.counts, 1U);
      EXPECT_TRUE(std::any_of(got.lines.begin(), got.lines.end(), [&](const auto& l) {
        return l.second.find(c.path_line) != std::string::npos;
      }));
    }
    // The board's lines: those that name it, or its login's, and no host's.
    std::vector<std::string> board_written;
    const std::vector<std::string> all = log.lines();
    const std::vector<std::string> levels = log.levels();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string& line = all[i];
      if (std::any_of(c.hosts.begin(), c.hosts.end(),
                      [&](const Host& host) { return names(line, host.ip); })) {
        continue;
      }
      if (!names(line, board_ip) && line != failed && line != login) continue;
      EXPECT_NE(levels[i], "DEBUG") << line;
      board_written.push_back(line);
    }
    EXPECT_EQ(board_written, board_expected);
    EXPECT_EQ(log.count("api: login ok "),
              static_cast<std::size_t>(std::count(board_expected.begin(), board_expected.end(), login)))
        << "the board's logins only";
  }
}
