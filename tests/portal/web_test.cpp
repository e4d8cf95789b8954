// The portal program as hostile devices on the LAN meet its server: kept connections, header
// floods, endless bodies, slow heads, one address's many connections, and a thousand pollers.
// Client addresses are 127.0.x.y, each another device to the portal.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/web/raw_http.hpp"
#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "common/base/json.hpp"
#include "../common/firewall/nft_fixture.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "support.hpp"

namespace {

using taluvex::coin::testing::DaemonProcess;
using taluvex::web::testing::Bystander;
using taluvex::web::testing::endless_head;
using taluvex::web::testing::get_request;
using taluvex::web::testing::RawConnection;
using taluvex::web::testing::Reply;
using taluvex::web::testing::send_until;
using namespace std::chrono_literals;

const std::string PORTAL_BIN = taluvex::testing::built("taluvex_portal");
constexpr int PORT = 80;
constexpr long RSS_GROWTH_MAX_KB = 2048;

class PortalServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    taluvex::testing::fresh_db();
    taluvex::testing::put_config("device_role", "server");
    // The box's table, as the firewall unit loads it at boot: without it /health says 503.
    taluvex::testing::nft_fixture::load_ruleset(taluvex::nft_ruleset::render());
    fake_ = std::make_unique<taluvex::testing::FakeCommands>();
    tc_ = std::make_unique<taluvex::testing::TcStandIn>(*fake_);
    // ASan's quarantine keeps freed memory from reuse: without this every request would look
    // like growth of the resident set.
    std::string asan = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    portal_ = std::make_unique<DaemonProcess>(
        PORTAL_BIN, std::map<std::string, std::string>{{"TALUVEX_PORTAL_HOST", "0.0.0.0"},
                                                       {"TALUVEX_PORTAL_PORT", std::to_string(PORT)},
                                                       {"ASAN_OPTIONS", asan}});
    ASSERT_TRUE(portal_->wait_for("taluvex-portal listening on ")) << portal_->output();
  }
  static void TearDownTestSuite() {
    portal_.reset();
    tc_.reset();
    fake_.reset();
  }

  static Reply get(const std::string& path, const std::string& from) {
    RawConnection connection(PORT, from);
    const std::optional<Reply> reply = connection.request(get_request(path));
    if (!reply) throw std::runtime_error("no answer to GET " + path + " from " + from);
    return *reply;
  }

  static std::string last_lines(const std::string& text, std::size_t count) {
    std::size_t at = text.size();
    while (count-- > 0 && at > 0) {
      const std::size_t previous = text.rfind('\n', at - 1);
      if (previous == std::string::npos) return text;
      at = previous;
    }
    return text.substr(at);
  }

  static long resident_kb() {
    std::ifstream status("/proc/" + std::to_string(portal_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
  }

  static std::unique_ptr<taluvex::testing::FakeCommands> fake_;
  static std::unique_ptr<taluvex::testing::TcStandIn> tc_;
  static std::unique_ptr<DaemonProcess> portal_;
};

std::unique_ptr<taluvex::testing::FakeCommands> PortalServer::fake_;
std::unique_ptr<taluvex::testing::TcStandIn> PortalServer::tc_;
std::unique_ptr<DaemonProcess> PortalServer::portal_;

// With its firewall table gone (a ruleset that did not load at boot) the portal serves no
// customer and does not call itself healthy; it does again once the table is back.
TEST_F(PortalServer, IsUnhealthyWhileItsFirewallTableIsMissing) {
  taluvex::testing::nft_fixture::host_ok({"nft", "flush", "ruleset"});
  const Reply missing = get("/health", "127.0.0.40");
  taluvex::testing::nft_fixture::load_ruleset(taluvex::nft_ruleset::render());
  EXPECT_EQ(missing.status, 503);
  EXPECT_NE(missing.body.find("\"firewall_missing\""), std::string::npos) << missing.body;
  EXPECT_EQ(get("/health", "127.0.0.40").status, 200);
}

TEST_F(PortalServer, KeepsAConnectionForAHundredRequestsAndClosesItWhenIdle) {
  RawConnection kept(PORT, "127.0.0.20");
  for (int n = 1; n <= 100; ++n) {
    const std::optional<Reply> reply = kept.request(get_request("/generate_204"));
    ASSERT_TRUE(reply) << "request " << n;
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->head.find("Connection: close") != std::string::npos, n == 100)
        << "request " << n << ": " << reply->head;
  }
  EXPECT_TRUE(kept.ended_within(5s)) << "the hundredth answer did not close the connection";

  RawConnection idle(PORT, "127.0.0.21");
  ASSERT_TRUE(idle.request(get_request("/health")));
  EXPECT_TRUE(idle.ended_within(10s)) << "an idle kept connection stayed open";
}

TEST_F(PortalServer, CutsAHeaderFloodWithinItsFirst16KiBWhileOthersAreAnswered) {
  const auto flood = [](const std::string& from, std::size_t total) {
    RawConnection connection(PORT, from);
    EXPECT_TRUE(connection.send(endless_head("/generate_204")));
    const std::optional<Reply> answer = connection.read_reply(false, 10s);
    EXPECT_LT(send_until(connection, std::string(std::size_t{64} * 1024, 'h'), total),
              std::size_t{16} * 1024 * 1024)
        << "the portal read on past the cut";
    EXPECT_TRUE(connection.ended_within(5s));
    return answer;
  };
  flood("127.0.0.31", 0);  // the cut's own allocations, before the measure
  const long before = resident_kb();
  Bystander other(PORT, "127.0.0.32", "/health", 200);
  const std::optional<Reply> answer = flood("127.0.0.33", std::size_t{300} * 1024 * 1024);
  other.finish();
  ASSERT_TRUE(answer) << "no answer within the first 16 KiB";
  EXPECT_EQ(answer->status, 431);
  EXPECT_GT(other.answered(), 0);
  EXPECT_EQ(other.failed(), 0);
  EXPECT_LT(resident_kb() - before, RSS_GROWTH_MAX_KB);
}

TEST_F(PortalServer, BoundsABodyBeforeAndWhileItIsRead) {
  {
    RawConnection connection(PORT, "127.0.0.40");
    const std::optional<Reply> reply = connection.request(
        "POST /api/voucher/connect HTTP/1.1\r\nHost: box\r\nContent-Length: 100000000\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(connection.ended_within(5s));
  }
  const auto chunked = [](const std::string& from, std::size_t total) {
    RawConnection connection(PORT, from);
    EXPECT_TRUE(connection.send("POST /api/voucher/connect HTTP/1.1\r\nHost: box\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    EXPECT_LT(send_until(connection, chunk, total), std::size_t{16} * 1024 * 1024)
        << "the portal read on past its limit";
    return connection.read_reply();
  };
  chunked("127.0.0.41", std::size_t{1024} * 1024);  // the cut's own allocations
  const long before = resident_kb();
  const std::optional<Reply> reply = chunked("127.0.0.42", std::size_t{50} * 1024 * 1024);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_LT(resident_kb() - before, RSS_GROWTH_MAX_KB);
}

TEST_F(PortalServer, SlowHeadsFromFourAddressesHoldNothingAndAreCut) {
  // Sixteen connections from each address, the most one may hold, each sending a byte of its
  // head a second (inside the idle limit): the head's own deadline ends them.
  const std::string head = get_request("/generate_204");
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 16; ++i) {
      slow.push_back(std::make_unique<RawConnection>(PORT, "127.0.0." + std::to_string(50 + a)));
    }
  }
  std::vector<bool> ended(slow.size(), false);
  int answered_while_all_open = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t byte = 0; std::chrono::steady_clock::now() - start < 30s; ++byte) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (!ended[i] && (!slow[i]->send(head.substr(byte % head.size(), 1)) ||
                        !slow[i]->read_some(0ms))) {
        ended[i] = true;
      }
    }
    const bool all_open = std::none_of(ended.begin(), ended.end(), [](bool e) { return e; });
    EXPECT_EQ(get("/generate_204", "127.0.0.54").status, 302);
    if (all_open) ++answered_while_all_open;
    if (std::all_of(ended.begin(), ended.end(), [](bool e) { return e; })) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_GE(answered_while_all_open, 3);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), true), static_cast<long>(slow.size()))
      << "a head that never ends stayed open";
}

// 1,105 connections from 85 addresses, more than the portal's places, each in the middle of its
// request (its head, or the body of a voucher connect, a byte at a time inside the idle
// time-out): a new customer is answered all the same, every time.
TEST_F(PortalServer, SlowHeadsAndBodiesFromManyAddressesDoNotKeepNewCustomersOut) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  const std::vector<std::pair<std::string, std::string>> holds = {
      {"head", "GET /generate_204 HTTP/1.1\r\nHost: box\r\nX-Slow: "},
      {"body", "POST /api/voucher/connect HTTP/1.1\r\nHost: box\r\n"
               "Content-Type: application/json\r\nContent-Length: 9000\r\n\r\n{\"code\": \""},
  };
  for (std::size_t k = 0; k < holds.size(); ++k) {
    const auto& [kind, start_of_request] = holds[k];
    // Addresses of their own for each kind, so that the places of the last kind's connections,
    // given back as the portal sees them close, are not wanted by this one.
    const std::string network = "127.0." + std::to_string(3 + k) + ".";
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int a = 1; a <= 85; ++a) {
      for (int i = 0; i < 13; ++i) {
        slow.push_back(std::make_unique<RawConnection>(PORT, network + std::to_string(a)));
        (void)slow.back()->send(start_of_request);
      }
    }
    // The portal has read every head it was sent (and ended those past its places).
    ASSERT_TRUE(taluvex::coin::testing::eventually(
        [] { return taluvex::web::testing::all_read_by_server(PORT); }))
        << kind << ": the portal never read every slow start";
    for (int i = 0; i < 30; ++i) {
      for (const auto& connection : slow) (void)connection->send("x");
      RawConnection customer(PORT, "127.0.5." + std::to_string(1 + i + 30 * k));
      const std::optional<Reply> reply = customer.request(get_request("/generate_204"));
      ASSERT_TRUE(reply) << kind << ": new customer " << i << " got no answer; the portal's last "
                         << "lines:\n" << last_lines(portal_->output(), 30);
      EXPECT_EQ(reply->status, 302) << kind;
    }
  }
}

TEST_F(PortalServer, RefusesASeventeenthConnectionFromOneAddress) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<RawConnection>(PORT, "127.0.0.60"));
  RawConnection seventeenth(PORT, "127.0.0.60");
  seventeenth.send(get_request("/generate_204"));
  EXPECT_EQ(seventeenth.until_end(30s), std::optional<std::string>(""))
      << "the 17th connection was served or kept";
  EXPECT_EQ(get("/generate_204", "127.0.0.61").status, 302);
  const std::optional<Reply> first = held.front()->request(get_request("/generate_204"));
  ASSERT_TRUE(first) << "a held connection was not served";
  EXPECT_EQ(first->status, 302);
}

TEST_F(PortalServer, AThousandKeptConnectionsPollTheCoinStatus) {
  // A thousand connections open at once, no more than 16 from one address (the per-address
  // cap): 63 addresses. Each polls three times; a kept connection the portal closed for
  // idling is opened again, as a browser does, and asked again. Opened before the first poll,
  // one may idle past the keep-alive time on a busy machine, round 0 included.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr std::size_t CONNECTIONS = 1000;
  const auto address = [](std::size_t i) { return "127.0.1." + std::to_string(1 + i % 63); };
  std::vector<std::unique_ptr<RawConnection>> pollers;
  for (std::size_t i = 0; i < CONNECTIONS; ++i) {
    pollers.push_back(std::make_unique<RawConnection>(PORT, address(i)));
  }
  const std::string poll = get_request("/api/status");
  std::size_t answered = 0;
  int reopened = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<bool> sent(pollers.size());
    for (std::size_t i = 0; i < pollers.size(); ++i) sent[i] = pollers[i]->send(poll);
    for (std::size_t i = 0; i < pollers.size(); ++i) {
      std::optional<Reply> reply = sent[i] ? pollers[i]->read_reply() : std::nullopt;
      if (!reply) {
        ++reopened;
        pollers[i] = std::make_unique<RawConnection>(PORT, address(i));
        reply = pollers[i]->request(poll);
      }
      ASSERT_TRUE(reply) << "poller " << i << " in round " << round << " got no answer; the "
                         << "portal's last lines:\n" << last_lines(portal_->output(), 30);
      ASSERT_EQ(reply->status, 200) << reply->body;
      EXPECT_TRUE(nlohmann::json::parse(reply->body).contains("slot_on")) << reply->body;
      ++answered;
    }
  }
  EXPECT_EQ(answered, 3 * CONNECTIONS);
  RecordProperty("reopened_after_idle", reopened);
}

// A portal that cannot ask the kernel about its table (it runs without the capability the
// question needs, so the kernel refuses it with an error of its own) does not take that for a
// missing table: no missing-firewall line at start, and /health says 200.
TEST(PortalHealth, ATableQuestionRefusedIsNoMissingTable) {
  constexpr int OWN_PORT = 8081;
  taluvex::testing::fresh_db();
  taluvex::testing::put_config("device_role", "server");
  taluvex::testing::nft_fixture::load_ruleset(taluvex::nft_ruleset::render());
  taluvex::testing::FakeCommands fake;
  const taluvex::testing::TcStandIn tc(fake);
  DaemonProcess portal("/usr/bin/setpriv",
                       {{"TALUVEX_PORTAL_HOST", "0.0.0.0"},
                        {"TALUVEX_PORTAL_PORT", std::to_string(OWN_PORT)}},
                       {"--bounding-set", "-net_admin", "--inh-caps", "-net_admin", "--",
                        PORTAL_BIN});
  ASSERT_TRUE(portal.wait_for("taluvex-portal listening on ")) << portal.output();
  RawConnection connection(OWN_PORT, "127.0.0.41");
  const std::optional<Reply> health = connection.request(get_request("/health"));
  ASSERT_TRUE(health) << portal.output();
  EXPECT_EQ(health->status, 200) << health->body;
  EXPECT_EQ(portal.find("firewall table"), -1) << portal.output();
}

}  // namespace
