// Tether counters against the sandbox's own nftables, counting real datagrams that a client
// in a peer namespace behind a veth sends with the TTLs of its own and of a forwarded
// packet; a stand-in for the commands and for listings the kernel will not print.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "nft_fixture.hpp"
#include "support.hpp"

namespace nft = taluvex::nft;
namespace fs = std::filesystem;
using namespace taluvex::testing::nft_fixture;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;

namespace {

using Counts = std::map<std::string, nft::TetherCounts>;
using Elements = std::vector<std::string>;

// The interface and address of each counter, sorted, the same in both sets.
Elements counted() {
  // The own set's elements are returned even when the two sets differ: the mismatch is reported
  // here, and the caller's own comparison still runs.
  const Elements own = client_elements(nft::TETHER_OWN_SET);
  EXPECT_EQ(client_elements(nft::TETHER_HOP_SET), own);
  return own;
}

// In a forked child inside the client namespace: datagrams to the box with each TTL.
void send_from_client(const std::vector<std::pair<int, int>>& ttl_counts) {
  // setns moves only the caller to the client's namespace, so the work is done in a child and the
  // test process stays on the box's side of the veth.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int ns = open("/run/netns/client", O_RDONLY | O_CLOEXEC);
    // _exit keeps the child from running the test program's exit handlers. Each step has its own
    // code, which the parent prints as the raw wait status: code 10 shows as 2560 (10 * 256).
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(10);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in box{};
    box.sin_family = AF_INET;
    box.sin_port = htons(9);
    inet_pton(AF_INET, "10.0.10.1", &box.sin_addr);
    for (const auto& [ttl, count] : ttl_counts) {
      // The TTL stays set on the socket, so it holds for the whole run of sends below until the
      // next pair changes it.
      if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) _exit(11);
      for (int i = 0; i < count; ++i) {
        if (sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&box), sizeof box) != 1) {
          _exit(12);
        }
      }
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Starts each test with a table that holds only the tether chain and its two sets. The table has
// to be loaded first: the reset fails when there is none, as the Reset test shows.
class Tether : public NftTest {
 protected:
  void SetUp() override {
    NftTest::SetUp();
    load_ruleset("table inet taluvex {}\n");
    nft::reset_tether_chain();
  }
};

}  // namespace

namespace taluvex::nft {
// Lets gtest print the counts in a failure message; it is found by argument-dependent lookup, so
// it must stay in the namespace of TetherCounts.
void PrintTo(const TetherCounts& c, std::ostream* os) {
  *os << "{own " << c.own_packets << ", hop " << c.hop_packets << "}";
}
}  // namespace taluvex::nft

TEST_F(Tether, CountsOwnAndForwardedPackets) {
  host_ok({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "cl0"});
  host_ok({"ip", "addr", "add", "10.0.10.1/24", "dev", "eth1"});
  host_ok({"ip", "link", "set", "eth1", "up"});
  host_ok({"ip", "netns", "add", "client"});
  host_ok({"ip", "link", "set", "cl0", "netns", "client"});
  // The address is given after the move, because an interface loses its addresses when it changes
  // namespace.
  host_ok({"ip", "-n", "client", "addr", "add", "10.0.10.23/24", "dev", "cl0"});
  host_ok({"ip", "-n", "client", "link", "set", "cl0", "up"});

  // Without an interface the counter is put on eth1, as the elements checked below show.
  nft::add_client_tether_counters("10.0.10.10");
  nft::add_client_tether_counters("10.0.10.23", "eth1");
  // TTL 64 counts as own (2) and 63 as one hop (3); 62 is in neither rule, so its 4 datagrams must
  // not show up anywhere.
  send_from_client({{64, 2}, {63, 3}, {62, 4}});
  // The datagrams wait for the client's ARP answer: wait until they have passed.
  Counts counts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    counts = nft::read_tether_counters();
    // Five is 2 own and 3 hop. If they never arrive, the deadline ends the loop and the comparison
    // below fails with the counts last read.
    if (counts["10.0.10.23"].own_packets + counts["10.0.10.23"].hop_packets >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(counts, (Counts{{"10.0.10.10", {0, 0}}, {"10.0.10.23", {2, 3}}}));

  // Adding a client that is already counted starts it again from zero and leaves one element for
  // it, not two.
  nft::add_client_tether_counters("10.0.10.23", "eth1");
  EXPECT_EQ(nft::read_tether_counters(), (Counts{{"10.0.10.10", {0, 0}}, {"10.0.10.23", {0, 0}}}));
  EXPECT_EQ(counted(), (Elements{"eth1 10.0.10.10", "eth1 10.0.10.23"}));

  nft::remove_client_tether_counters("10.0.10.1");
  EXPECT_EQ(counted(), (Elements{"eth1 10.0.10.10", "eth1 10.0.10.23"}));
  nft::remove_client_tether_counters("10.0.10.10");
  EXPECT_EQ(counted(), (Elements{"eth1 10.0.10.23"}));
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN),
            (Elements{"ip ttl { 64, 128, 255 } iifname . ip saddr @tether_own",
                      "ip ttl { 63, 127, 254 } iifname . ip saddr @tether_hop"}))
      << "no rule per client";
  // Deleting the namespace destroys cl0 and with it the peer eth1, which frees both names.
  host_ok({"ip", "netns", "del", "client"});
}

TEST_F(Tether, Arguments) {
  const struct Case {
    std::string ip, iface, error;
  } cases[] = {
      {"999.1.1.1", "eth1", "invalid IPv4 address: '999.1.1.1'"},
      {"", "eth1", "invalid IPv4 address: ''"},
      {"10.0.10.5", "abcdefghijklmnop", "invalid interface name: 'abcdefghijklmnop'"},
      {"10.0.10.5", "", "invalid interface name: ''"},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    EXPECT_EQ(nft_error_of([&] { nft::add_client_tether_counters(c.ip, c.iface); }), c.error);
  }
  EXPECT_FALSE(logs.contains("nft: ")) << "a refused call runs nothing";

  FakeCommands fake;
  const NftStandIn nft_stand_in(
      fake,
      R"sh(cat > "$TALUVEX_FAKE_DIR/input"; exec "$REAL_NFT" "$@" < "$TALUVEX_FAKE_DIR/input")sh");
  nft::add_client_tether_counters("10.0.10.23", "eth0.11");
  const auto calls = fake.calls("nft");
  ASSERT_EQ(calls.size(), 1u) << "the sets are listed over nfnetlink";
  EXPECT_EQ(calls[0], (std::vector<std::string>{"nft", "-f", "-"}));
  EXPECT_EQ(taluvex::testing::read_file(fake.dir() / "input"),
            "add element inet taluvex tether_hop { \"eth0.11\" . 10.0.10.23 }\n"
            "add element inet taluvex tether_own { \"eth0.11\" . 10.0.10.23 }\n");
}

// A set that cannot be read is a failure, never an empty count.
TEST_F(Tether, AFailedReadIsNoEmptyCount) {
  nft::add_client_tether_counters("10.0.10.5");
  without_net_admin([] {
    EXPECT_EQ(nft_error_of([] { nft::read_tether_counters(); }),
              "listing tether_own: nfnetlink: Operation not permitted");
  });
  // The chain's rules refer to both sets, and the kernel refuses to delete a set in use, so the
  // chain goes first. With tether_own still readable, the error must name the second set.
  host_ok({"nft", "delete", "chain", "inet", "taluvex", "tether_watch"});
  host_ok({"nft", "delete", "set", "inet", "taluvex", "tether_hop"});
  EXPECT_EQ(nft_error_of([] { nft::read_tether_counters(); }),
            "listing tether_hop: nfnetlink: No such file or directory");
}

// A thousand clients at once: each counted once on its interface, from zero.
TEST_F(Tether, ManyClientsAtOnce) {
  // The fixture makes only the tether chain; the batch adds marks too, so their chain is set up
  // here.
  nft::reset_client_mark_chain();
  std::vector<nft::ClientMark> clients;
  Counts expected;
  for (int n = 0; n < 1000; ++n) {
    const std::string ip =
        "10.0." + std::to_string(20 + n / 250) + "." + std::to_string(1 + n % 250);
    clients.push_back({ip, n + 1, n % 2 == 0 ? "eth1" : "eth0.11"});
    expected[ip] = {0, 0};
  }
  EXPECT_TRUE(nft::add_client_marks_and_counters(clients).empty());
  EXPECT_EQ(nft::read_tether_counters(), expected);
  EXPECT_EQ(counted().size(), 1000u);
  std::vector<std::string> leaving;
  for (const auto& c : clients) leaving.push_back(c.ip);
  leaving.pop_back();
  nft::remove_client_marks_and_counters(leaving);
  EXPECT_EQ(nft::read_tether_counters(), (Counts{{clients.back().ip, {0, 0}}}));
}

TEST_F(Tether, Reset) {
  nft::add_client_tether_counters("10.0.10.5");
  nft::reset_tether_chain();
  EXPECT_EQ(nft::read_tether_counters(), Counts{});
  EXPECT_EQ(counted(), Elements{});
  // A second reset on a chain that already exists must not append its rules again: there are still
  // two.
  nft::reset_tether_chain();
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN).size(), 2u);
  // At prerouting the TTL is still the one the packet arrived with, before forwarding lowers it.
  EXPECT_NE(host({"nft", "list", "chain", "inet", "taluvex", "tether_watch"})
                .out.find("type filter hook prerouting priority mangle + 10; policy accept;"),
            std::string::npos);

  // With the table gone, resetting, adding and reading must each report an error.
  load_ruleset("");
  EXPECT_TRUE(nft_error_of([] { nft::reset_tether_chain(); }).starts_with("nft failed: Error: "));
  EXPECT_EQ(nft_error_of([] { nft::add_client_tether_counters("10.0.10.5"); }).find("nft failed"),
            0u);
  EXPECT_EQ(nft_error_of([] { nft::read_tether_counters(); }),
            "listing tether_own: nfnetlink: No such file or directory")
      << "a missing table is no empty count";
}
