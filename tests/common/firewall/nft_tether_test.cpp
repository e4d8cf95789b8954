// Tether counters against the sandbox's own nftables, counting real datagrams that a client
// in a peer namespace behind a veth sends with the TTLs of its own and of a forwarded
// packet; a stand-in for the argv words and for listings the kernel will not print.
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
using taluvex::testing::ScopedMount;
using taluvex::testing::stand_in;

namespace {

using Counts = std::map<std::string, nft::TetherCounts>;
using Rules = std::vector<std::string>;

Rules pair_of(const std::string& ip) {
  return {"iifname \"eth1\" ip saddr " + ip + " ip ttl { 64, 128, 255 } counter comment " +
              "\"tether-own:" + ip + "\"",
          "iifname \"eth1\" ip saddr " + ip + " ip ttl { 63, 127, 254 } counter comment " +
              "\"tether-hop:" + ip + "\""};
}

// In a forked child inside the client namespace: datagrams to the box with each TTL.
void send_from_client(const std::vector<std::pair<int, int>>& ttl_counts) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int ns = open("/run/netns/client", O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(10);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in box{};
    box.sin_family = AF_INET;
    box.sin_port = htons(9);
    inet_pton(AF_INET, "10.0.10.1", &box.sin_addr);
    for (const auto& [ttl, count] : ttl_counts) {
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
  host_ok({"ip", "-n", "client", "addr", "add", "10.0.10.23/24", "dev", "cl0"});
  host_ok({"ip", "-n", "client", "link", "set", "cl0", "up"});

  nft::add_client_tether_counters("10.0.10.10");
  nft::add_client_tether_counters("10.0.10.23", "eth1");
  send_from_client({{64, 2}, {63, 3}, {62, 4}});
  // The datagrams wait for the client's ARP answer: wait until they have passed.
  Counts counts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    counts = nft::read_tether_counters();
    if (counts["10.0.10.23"].own_packets + counts["10.0.10.23"].hop_packets >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(counts, (Counts{{"10.0.10.10", {0, 0}}, {"10.0.10.23", {2, 3}}}));

  nft::add_client_tether_counters("10.0.10.23", "eth1");
  EXPECT_EQ(nft::read_tether_counters(), (Counts{{"10.0.10.10", {0, 0}}, {"10.0.10.23", {0, 0}}}));
  Rules expected = pair_of("10.0.10.10");
  for (auto& rule : pair_of("10.0.10.23")) expected.push_back(rule);
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN), expected);

  nft::remove_client_tether_counters("10.0.10.1");
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN), expected);
  nft::remove_client_tether_counters("10.0.10.10");
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN), pair_of("10.0.10.23"));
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
  const ScopedMount nft_stand_in = stand_in(nft::NFT_BIN);
  nft::add_client_tether_counters("10.0.10.23", "eth0.11");
  const auto calls = fake.calls("nft");
  ASSERT_EQ(calls.size(), 2u) << "the chain is listed over nfnetlink";
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "nft", "add", "rule", "inet", "taluvex", "tether_watch", "iifname",
                          "eth0.11", "ip", "saddr", "10.0.10.23", "ip", "ttl", "{", "64, 128, 255",
                          "}", "counter", "comment", "\"tether-own:10.0.10.23\""}));
  EXPECT_EQ(calls[1][14], "63, 127, 254");
  EXPECT_EQ(calls[1][18], "\"tether-hop:10.0.10.23\"");
}

TEST_F(Tether, ListingsTheKernelWillNotPrint) {
  FakeCommands fake;
  const ScopedMount nft_stand_in = stand_in(nft::NFT_BIN);
  fake.answer("nft",
              "table inet taluvex {\n"
              "\tchain tether_watch {\n"
              "\t\ttype filter hook prerouting priority mangle + 10; policy accept;\n"
              "\t\tip saddr 10.0.10.5 ip ttl { 64, 128, 255 } counter packets 7 bytes 700 "
              "comment \"tether-own:10.0.10.5\"\n"
              "\t\tip saddr 10.0.10.6 ip ttl { 64, 128, 255 } counter packets 1 bytes 100 "
              "comment \"tether-own:10.0.10.6\"\n"
              "\t\tip saddr 10.0.10.6 ip ttl { 63, 127, 254 } counter packets 4 bytes 400 "
              "comment \"tether-hop:10.0.10.6\"\n"
              "\t\tip saddr 10.0.10.6 ip ttl { 63, 127, 254 } counter packets 9 bytes 900 "
              "comment \"tether-hop:10.0.10.6\"\n"
              "\t\tip saddr 10.0.10.7 counter packets 3 bytes 300 comment \"other:10.0.10.7\"\n"
              "\t\tip saddr 10.0.10.8 counter packets 3 bytes 300\n"
              "\t}\n"
              "}\n");
  EXPECT_EQ(nft::read_tether_counters(), (Counts{{"10.0.10.5", {7, 0}}, {"10.0.10.6", {1, 9}}}));
  EXPECT_EQ(fake.calls("nft").back(),
            (std::vector<std::string>{"nft", "list", "chain", "inet", "taluvex", "tether_watch"}));
  fake.answer("nft", "", 1, "Error: No such file or directory\n");
  EXPECT_EQ(nft::read_tether_counters(), Counts{});
}

TEST_F(Tether, Reset) {
  nft::add_client_tether_counters("10.0.10.5");
  nft::reset_tether_chain();
  EXPECT_EQ(nft::read_tether_counters(), Counts{});
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN), Rules{});
  nft::reset_tether_chain();
  EXPECT_NE(host({"nft", "list", "chain", "inet", "taluvex", "tether_watch"})
                .out.find("type filter hook prerouting priority mangle + 10; policy accept;"),
            std::string::npos);

  load_ruleset("");
  EXPECT_TRUE(nft_error_of([] { nft::reset_tether_chain(); }).starts_with("nft failed: Error: "));
  EXPECT_EQ(nft_error_of([] { nft::add_client_tether_counters("10.0.10.5"); }).find("nft failed"),
            0u);
}
