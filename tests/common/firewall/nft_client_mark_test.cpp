// The client mark chain against the sandbox's own nftables, and the removal contract that
// marks and tether counters share, with stand-ins for listings and deletes that fail.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/text.hpp"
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

using Rules = std::vector<std::string>;

std::string mark_rule(const std::string& iface, const std::string& ip, const std::string& mark) {
  return "iifname \"" + iface + "\" ip saddr " + ip + " counter meta mark set " + mark;
}

class ClientMark : public NftTest {
 protected:
  void SetUp() override {
    NftTest::SetUp();
    load_ruleset("table inet taluvex {}\n");
    nft::reset_client_mark_chain();
  }
};

}  // namespace

TEST_F(ClientMark, OneRulePerAddress) {
  nft::add_client_mark("10.0.10.1", 257);
  nft::add_client_mark("10.0.10.10", 10, "eth1");
  nft::add_client_mark("10.0.10.100", 100, "eth0.11");
  LogCapture logs;
  nft::remove_client_mark("10.0.10.1");
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (Rules{mark_rule("eth1", "10.0.10.10", "0x0000000a"),
                   mark_rule("eth0.11", "10.0.10.100", "0x00000064")}));
  EXPECT_TRUE(logs.contains("unmarked traffic from 10.0.10.1 (rule handle "));

  nft::add_client_mark("10.0.10.10", 5);
  logs.clear();
  nft::add_client_mark("10.0.10.10", 6);
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (Rules{mark_rule("eth0.11", "10.0.10.100", "0x00000064"),
                   mark_rule("eth1", "10.0.10.10", "0x00000006")}));
  EXPECT_TRUE(logs.contains("marked traffic from 10.0.10.10 (via eth1) as 6"));

  for (const char* iface : {"eth1", "eth0.11"}) {
    host_ok({"nft", "add", "rule", "inet", "taluvex", "client_mark", "iifname", iface, "ip",
             "saddr", "10.0.10.20", "meta", "mark", "set", "20"});
  }
  logs.clear();
  nft::remove_client_mark("10.0.10.20");
  EXPECT_EQ(logs.count("unmarked traffic from 10.0.10.20 (rule handle "), 2u);
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN).size(), 2u);
}

TEST_F(ClientMark, Arguments) {
  const struct Case {
    std::string ip;
    std::int64_t mark;
    std::string iface;
    std::string error;
  } cases[] = {
      {"10.0.10.30", 4294967295, "eth0.11", ""},
      {"10.0.10.31", 1, "abcdefghijklmno", ""},
      {"10.0.10.32", 0, "eth1", "mark must be 1..2^32-1, got 0"},
      {"10.0.10.32", 4294967296, "eth1", "mark must be 1..2^32-1, got 4294967296"},
      {"10.0.10.32", -1, "eth1", "mark must be 1..2^32-1, got -1"},
      {"10.0.10.32", 7, "abcdefghijklmnop", "invalid interface name: 'abcdefghijklmnop'"},
      {"10.0.10.32", 7, "", "invalid interface name: ''"},
      {"10.0.10.32", 7, "eth1;x", "invalid interface name: 'eth1;x'"},
      {"999.1.1.1", 7, "eth1", "invalid IPv4 address: '999.1.1.1'"},
      {"010.0.10.5", 7, "eth1", "invalid IPv4 address: '010.0.10.5'"},
      {"", 0, "", "invalid IPv4 address: ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + std::to_string(c.mark) + " " + c.iface);
    LogCapture logs;
    EXPECT_EQ(nft_error_of([&] { nft::add_client_mark(c.ip, c.mark, c.iface); }), c.error);
    if (!c.error.empty()) {
      EXPECT_FALSE(logs.contains("nft: ")) << "a refused call runs nothing";
    }
  }
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (Rules{mark_rule("eth0.11", "10.0.10.30", "0xffffffff"),
                   mark_rule("abcdefghijklmno", "10.0.10.31", "0x00000001")}));
}

TEST_F(ClientMark, Reset) {
  nft::add_client_mark("10.0.10.1", 1);
  nft::reset_client_mark_chain();
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN), Rules{});
  nft::reset_client_mark_chain();
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN), Rules{});

  host_ok({"nft", "delete", "chain", "inet", "taluvex", "client_mark"});
  nft::reset_client_mark_chain();
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN), Rules{});
  EXPECT_NE(host({"nft", "list", "chain", "inet", "taluvex", "client_mark"})
                .out.find("type filter hook prerouting priority mangle; policy accept;"),
            std::string::npos);

  load_ruleset("");
  EXPECT_TRUE(
      nft_error_of([] { nft::reset_client_mark_chain(); }).starts_with("nft failed: Error: "));
}

// Marks and tether counters: a clean-up that did not happen is never taken for done.
TEST(RemovalContract, MarksAndTetherCounters) {
  const struct Remover {
    const char* name;
    std::function<void(const std::string&)> remove;
    std::string failed_delete_log;
  } removers[] = {
      {"marks", [](const std::string& ip) { nft::remove_client_mark(ip); },
       "nft delete mark rule for 10.0.10.1 (handle 7): nft failed: Error: Device or resource "
       "busy"},
      {"tether", [](const std::string& ip) { nft::remove_client_tether_counters(ip); },
       "tether counter delete for 10.0.10.1 failed: nft failed: Error: Device or resource busy"},
  };
  spdlog::set_level(spdlog::level::debug);
  for (const Remover& r : removers) {
    SCOPED_TRACE(r.name);
    load_ruleset("");
    LogCapture logs;
    EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "") << "missing table";
    load_ruleset("table inet taluvex {}\n");
    EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "") << "missing chain";
    EXPECT_EQ(logs.count("nft: "), 2u);
    logs.clear();
    for (const char* ip : {"", "999.1.1.1", "10.0.10.1;", " 10.0.10.1"}) r.remove(ip);
    EXPECT_TRUE(logs.lines().empty()) << "a malformed address runs nothing";

    {
      const ScopedMount hide_sbin("tmpfs", fs::path(nft::NFT_BIN).parent_path(), "tmpfs", 0);
      EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "/usr/sbin/nft not found");
    }
    FakeCommands fake;
    const ScopedMount nft_stand_in = stand_in(nft::NFT_BIN);
    fake.answer("nft", "", 1, "Error: Operation not permitted\n");
    EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }),
              "nft failed: Error: Operation not permitted");

    fake.script("nft",
                "if [ \"$1\" = -a ]; then\n"
                "  echo 'table inet taluvex {'\n"
                "  for h in 7 8 9; do\n"
                "    echo \"  iifname \\\"eth1\\\" ip saddr 10.0.10.1 counter packets 0 bytes 0"
                " comment \\\"tether-own:10.0.10.1\\\" # handle $h\"\n"
                "  done\n"
                "  echo '  iifname \"eth1\" ip saddr 10.0.10.10 counter packets 0 bytes 0"
                " comment \"tether-own:10.0.10.10\" # handle 10'\n"
                "  echo '}'\n"
                "elif [ \"$7\" = 7 ]; then\n"
                "  echo 'Error: Device or resource busy' >&2; exit 1\n"
                "fi\n");
    logs.clear();
    EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "");
    EXPECT_TRUE(logs.contains(r.failed_delete_log));
    std::vector<std::string> deleted;
    for (const auto& call : fake.calls("nft")) {
      if (call[1] == "delete") deleted.push_back(call.back());
    }
    EXPECT_EQ(deleted, (std::vector<std::string>{"7", "8", "9"}));
  }
  spdlog::set_level(spdlog::level::info);
}

// A pass that ends many sessions: one listing of each chain and one transaction for all the
// addresses, which keeps the rules of the addresses they begin.
TEST(RemovalBatch, MarksAndCountersOfSeveralAddresses) {
  const auto tether_pair = [](const std::string& ip) {
    return Rules{"iifname \"eth1\" ip saddr " + ip +
                     " ip ttl { 64, 128, 255 } counter comment \"tether-own:" + ip + "\"",
                 "iifname \"eth1\" ip saddr " + ip +
                     " ip ttl { 63, 127, 254 } counter comment \"tether-hop:" + ip + "\""};
  };
  spdlog::set_level(spdlog::level::debug);
  load_ruleset("table inet taluvex {}\n");
  nft::reset_client_mark_chain();
  nft::reset_tether_chain();
  nft::add_client_marks_and_counters({{"10.0.10.1", 1, "eth1"},
                                      {"10.0.10.10", 10, "eth1"},
                                      {"10.0.12.57", 57, "eth1"},
                                      {"10.0.10.2", 2, "eth1"}});
  LogCapture logs;
  nft::remove_client_marks_and_counters(
      {"10.0.10.1", "10.0.12.57", "10.0.10.1", "999.1.1.1", "10.0.10.99"});
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (Rules{mark_rule("eth1", "10.0.10.10", "0x0000000a"),
                   mark_rule("eth1", "10.0.10.2", "0x00000002")}));
  Rules kept = tether_pair("10.0.10.10");
  for (const std::string& rule : tether_pair("10.0.10.2")) kept.push_back(rule);
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN), kept);
  EXPECT_EQ(logs.count("nft: "), 3u) << "two listings and one transaction";
  EXPECT_EQ(logs.count("nft: /usr/sbin/nft -f -"), 1u);
  EXPECT_EQ(logs.count("unmarked traffic from 10.0.10.1 (rule handle "), 1u);
  EXPECT_EQ(logs.count("unmarked traffic from 10.0.12.57 (rule handle "), 1u);

  logs.clear();
  nft::remove_client_marks_and_counters({"10.0.10.1"});
  EXPECT_EQ(logs.count("nft: "), 2u) << "nothing left to delete: no transaction";
  logs.clear();
  nft::remove_client_marks_and_counters({});
  nft::remove_client_marks_and_counters({"", "10.0.10.1;"});
  EXPECT_TRUE(logs.lines().empty()) << "no address that can have rules: no process";

  host_ok({"nft", "delete", "chain", "inet", "taluvex", "tether_watch"});
  EXPECT_EQ(nft_error_of([] { nft::remove_client_marks_and_counters({"10.0.10.10"}); }), "")
      << "a missing chain is quiet";
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (Rules{mark_rule("eth1", "10.0.10.2", "0x00000002")}));

  FakeCommands fake;
  const ScopedMount nft_stand_in = stand_in(nft::NFT_BIN);
  fake.answer("nft", "", 1, "Error: Operation not permitted\n");
  EXPECT_EQ(nft_error_of([] { nft::remove_client_marks_and_counters({"10.0.10.2"}); }),
            "nft failed: Error: Operation not permitted")
      << "a chain that cannot be listed";
  spdlog::set_level(spdlog::level::info);
}

// Another process deletes a rule between the batch's listing and its transaction, which nft
// then refuses whole: a second listing no longer holds that rule, and every other rule of
// the addresses still goes. A transaction refused twice leaves each address to its own
// removal.
TEST(RemovalBatch, ARuleDeletedMeanwhileKeepsNoOtherRule) {
  const auto seed = [] {
    load_ruleset("table inet taluvex {}\n");
    nft::reset_client_mark_chain();
    nft::reset_tether_chain();
    nft::add_client_marks_and_counters(
        {{"10.0.10.1", 1, "eth1"}, {"10.0.10.2", 2, "eth1"}, {"10.0.10.3", 3, "eth1"}});
  };
  spdlog::set_level(spdlog::level::debug);
  FakeCommands fake;
  const struct {
    const char* what;
    std::string script;
    const char* log;
  } cases[] = {
      {"one rule gone meanwhile",
       "if [ \"$1\" = -f ] && [ ! -e \"$TALUVEX_FAKE_DIR/raced\" ]; then\n"
       "  : > \"$TALUVEX_FAKE_DIR/raced\"\n"
       "  h=$($REAL_NFT -a list chain inet taluvex client_mark </dev/null |"
       "    sed -n 's/.*saddr 10.0.10.2 .*# handle \\([0-9]*\\)$/\\1/p')\n"
       "  $REAL_NFT delete rule inet taluvex client_mark handle \"$h\" </dev/null\n"
       "fi\n"
       "exec $REAL_NFT \"$@\"\n",
       "client rules: transaction failed, listing again: nft failed: "},
      {"every transaction refused",
       "if [ \"$1\" = -f ]; then echo 'Error: Device or resource busy' >&2; exit 1; fi\n"
       "exec $REAL_NFT \"$@\"\n",
       "client rules of 2 addresses: transaction failed again, removing each on its own: nft "
       "failed: Error: Device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    const NftStandIn nft(fake, c.script);
    LogCapture logs;
    EXPECT_EQ(nft_error_of([] {
                nft::remove_client_marks_and_counters({"10.0.10.1", "10.0.10.2"});
              }),
              "");
    EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
              (Rules{mark_rule("eth1", "10.0.10.3", "0x00000003")}));
    EXPECT_EQ(chain_rules(nft::TETHER_CHAIN).size(), 2u) << "10.0.10.3's pair";
    EXPECT_TRUE(logs.contains(c.log));
  }
  spdlog::set_level(spdlog::level::info);
}

// The rules of many clients leave in several transactions of bounded size, each client's
// rules within one of them: a single transaction of thousands of deletions outlasts nft's
// time-out on a board, and the fallback then went one client at a time.
TEST(RemovalBatch, ManyClientsLeaveInTransactionsOfBoundedSize) {
  constexpr int CLIENTS = 1200;
  const auto ip_of = [](int n) {
    return "10.0." + std::to_string(20 + n / 250) + "." + std::to_string(1 + n % 250);
  };
  load_ruleset("table inet taluvex {}\n");
  nft::reset_client_mark_chain();
  nft::reset_tether_chain();
  std::vector<std::string> leaving;
  for (int from = 0; from <= CLIENTS; from += 300) {
    std::vector<nft::ClientMark> marks;
    for (int n = from; n < std::min(from + 300, CLIENTS + 1); ++n) {
      marks.push_back({ip_of(n), n + 1, "eth1"});
    }
    nft::add_client_marks_and_counters(marks);
  }
  for (int n = 0; n < CLIENTS; ++n) leaving.push_back(ip_of(n));

  FakeCommands fake;
  const NftStandIn nft(fake,
                       "if [ \"$1\" = -f ]; then\n"
                       "  cat > \"$TALUVEX_FAKE_DIR/batch\"\n"
                       "  wc -l < \"$TALUVEX_FAKE_DIR/batch\" >> \"$TALUVEX_FAKE_DIR/sizes\"\n"
                       "  exec $REAL_NFT -f \"$TALUVEX_FAKE_DIR/batch\"\n"
                       "fi\n"
                       "exec $REAL_NFT \"$@\"\n");
  nft::remove_client_marks_and_counters(leaving);

  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (Rules{mark_rule("eth1", ip_of(CLIENTS), "0x000004b1")}));
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN).size(), 2u) << "the staying client's pair";
  std::size_t deleted = 0;
  std::size_t transactions = 0;
  for (const std::string& size :
       taluvex::text::split(taluvex::testing::read_file(fake.dir() / "sizes"), '\n')) {
    if (size.empty()) continue;
    const std::size_t lines = std::stoul(size);
    EXPECT_LE(lines, 1000u);
    EXPECT_EQ(lines % 3, 0u) << "a client's three rules split between transactions";
    deleted += lines;
    ++transactions;
  }
  EXPECT_EQ(deleted, 3u * CLIENTS);
  EXPECT_GT(transactions, 1u);
}
