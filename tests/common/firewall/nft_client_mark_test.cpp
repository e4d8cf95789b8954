// The client mark chain against the sandbox's own nftables, and the removal contract that
// marks and tether counters share, with a listing refused and rules deleted meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"
#include "nft_fixture.hpp"
#include "support.hpp"

namespace nft = taluvex::nft;
using namespace taluvex::testing::nft_fixture;
using taluvex::testing::LogCapture;

namespace {

using Rules = std::vector<std::string>;

// Records the size of every transaction of deletions while it lives.
class TransactionSizes {
 public:
  explicit TransactionSizes(std::vector<std::size_t>& sizes) {
    nft::internal::before_deleting_rules = [&sizes](const auto& rules) {
      sizes.push_back(rules.size());
    };
  }
  ~TransactionSizes() { nft::internal::before_deleting_rules = nullptr; }
  TransactionSizes(const TransactionSizes&) = delete;
  TransactionSizes& operator=(const TransactionSizes&) = delete;
};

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
    const char* chain;
    std::function<void(const std::string&)> remove;
    std::string failed_delete_log;
  } removers[] = {
      {"marks", nft::CLIENT_MARK_CHAIN, [](const std::string& ip) { nft::remove_client_mark(ip); },
       "nft delete mark rule for 10.0.10.1 (handle {}): nfnetlink delete rules: No such file or "
       "directory"},
      {"tether", nft::TETHER_CHAIN,
       [](const std::string& ip) { nft::remove_client_tether_counters(ip); },
       "tether counter delete for 10.0.10.1 failed: nfnetlink delete rules: No such file or "
       "directory"},
  };
  spdlog::set_level(spdlog::level::debug);
  for (const Remover& r : removers) {
    SCOPED_TRACE(r.name);
    load_ruleset("");
    LogCapture logs;
    EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "") << "missing table";
    load_ruleset("table inet taluvex {}\n");
    EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "") << "missing chain";
    for (const char* ip : {"", "999.1.1.1", "10.0.10.1;", " 10.0.10.1"}) r.remove(ip);
    EXPECT_TRUE(logs.lines().empty()) << "nothing to delete, and no process to find it";

    // The chain holds three rules of the address, which both readers find (its source and its
    // comment), and one of another address.
    std::string chain = "table inet taluvex { chain " + std::string(r.chain) + " {\n";
    for (const char* ip : {"10.0.10.1", "10.0.10.1", "10.0.10.1", "10.0.10.10"}) {
      chain += "iifname \"eth1\" ip saddr " + std::string(ip) + " counter comment \"tether-own:" +
               ip + "\"\n";
    }
    load_ruleset(chain + "}\n}\n");
    without_net_admin([&] {
      EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }),
                "listing " + std::string(r.chain) + ": nfnetlink: Operation not permitted");
    });
    EXPECT_EQ(chain_rules(r.chain).size(), 4u) << "a chain that cannot be listed";

    // Another process deletes the first rule between the listing and its deletion: that one
    // fails, the other two still go.
    std::optional<std::uint64_t> first;
    nft::internal::before_deleting_rules = [&](const std::vector<nft::internal::RuleRef>& rules) {
      if (first) return;
      first = rules.at(0).handle;
      host_ok({"nft", "delete", "rule", "inet", "taluvex", r.chain, "handle",
               std::to_string(*first)});
    };
    logs.clear();
    EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "");
    nft::internal::before_deleting_rules = nullptr;
    ASSERT_TRUE(first);
    EXPECT_TRUE(logs.contains(fmt::format(fmt::runtime(r.failed_delete_log), *first)))
        << taluvex::text::join(logs.lines(), "\n");
    EXPECT_EQ(chain_rules(r.chain).size(), 1u) << "10.0.10.10's rule";
  }
  spdlog::set_level(spdlog::level::info);
}

// A pass that ends many sessions: one listing of each chain and one transaction for all the
// addresses, which keeps the rules of the addresses they begin, and no process.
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
  std::vector<std::size_t> transactions;
  const TransactionSizes sizes(transactions);
  LogCapture logs;
  nft::remove_client_marks_and_counters(
      {"10.0.10.1", "10.0.12.57", "10.0.10.1", "999.1.1.1", "10.0.10.99"});
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (Rules{mark_rule("eth1", "10.0.10.10", "0x0000000a"),
                   mark_rule("eth1", "10.0.10.2", "0x00000002")}));
  Rules kept = tether_pair("10.0.10.10");
  for (const std::string& rule : tether_pair("10.0.10.2")) kept.push_back(rule);
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN), kept);
  EXPECT_EQ(transactions, std::vector<std::size_t>{6});
  EXPECT_FALSE(logs.contains("nft: ")) << "no process";
  EXPECT_EQ(logs.count("unmarked traffic from 10.0.10.1 (rule handle "), 1u);
  EXPECT_EQ(logs.count("unmarked traffic from 10.0.12.57 (rule handle "), 1u);

  transactions.clear();
  nft::remove_client_marks_and_counters({"10.0.10.1"});
  nft::remove_client_marks_and_counters({});
  nft::remove_client_marks_and_counters({"", "10.0.10.1;"});
  EXPECT_TRUE(transactions.empty()) << "nothing left to delete: no transaction";

  host_ok({"nft", "delete", "chain", "inet", "taluvex", "tether_watch"});
  EXPECT_EQ(nft_error_of([] { nft::remove_client_marks_and_counters({"10.0.10.10"}); }), "")
      << "a missing chain is quiet";
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (Rules{mark_rule("eth1", "10.0.10.2", "0x00000002")}));

  without_net_admin([] {
    EXPECT_EQ(nft_error_of([] { nft::remove_client_marks_and_counters({"10.0.10.2"}); }),
              "listing client_mark: nfnetlink: Operation not permitted")
        << "a chain that cannot be listed";
  });
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN).size(), 1u);
  spdlog::set_level(spdlog::level::info);
}

// Another process deletes a rule between the batch's listing and its transaction, which the
// kernel then refuses whole: a second listing no longer holds that rule, and every other rule
// of the addresses still goes. A transaction refused twice leaves each rule to its own
// deletion.
TEST(RemovalBatch, ARuleDeletedMeanwhileKeepsNoOtherRule) {
  const auto seed = [] {
    load_ruleset("table inet taluvex {}\n");
    nft::reset_client_mark_chain();
    nft::reset_tether_chain();
    nft::add_client_marks_and_counters(
        {{"10.0.10.1", 1, "eth1"}, {"10.0.10.2", 2, "eth1"}, {"10.0.10.3", 3, "eth1"}});
  };
  // Deletes one rule of 10.0.10.2 still there, as another process would.
  const auto delete_one_of_2 = [] {
    for (const char* chain : {nft::CLIENT_MARK_CHAIN, nft::TETHER_CHAIN}) {
      for (const auto& rule : nft::internal::list_chain_rules(chain)) {
        if (rule.saddr != "10.0.10.2") continue;
        host_ok({"nft", "delete", "rule", "inet", "taluvex", chain, "handle",
                 std::to_string(rule.handle)});
        return;
      }
    }
  };
  spdlog::set_level(spdlog::level::debug);
  const struct {
    const char* what;
    bool every_time;
    const char* log;
  } cases[] = {
      {"one rule gone meanwhile", false,
       "client rules: transaction failed, listing again: nfnetlink delete rules: No such file or "
       "directory"},
      {"every transaction refused", true,
       "client rules of 2 addresses: transaction failed again, removing each on its own: "
       "nfnetlink delete rules: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    bool raced = false;
    nft::internal::before_deleting_rules = [&](const std::vector<nft::internal::RuleRef>&) {
      if (raced && !c.every_time) return;
      raced = true;
      delete_one_of_2();
    };
    LogCapture logs;
    EXPECT_EQ(nft_error_of([] {
                nft::remove_client_marks_and_counters({"10.0.10.1", "10.0.10.2"});
              }),
              "");
    nft::internal::before_deleting_rules = nullptr;
    EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
              (Rules{mark_rule("eth1", "10.0.10.3", "0x00000003")}));
    EXPECT_EQ(chain_rules(nft::TETHER_CHAIN).size(), 2u) << "10.0.10.3's pair";
    EXPECT_TRUE(logs.contains(c.log)) << taluvex::text::join(logs.lines(), "\n");
  }
  spdlog::set_level(spdlog::level::info);
}

namespace {

// The n-th of many clients' addresses, 250 to a /24.
std::string ip_of(int n) {
  return "10.0." + std::to_string(20 + n / 250) + "." + std::to_string(1 + n % 250);
}

// The system's table with both client chains, empty.
void empty_chains() {
  load_ruleset("table inet taluvex {}\n");
  nft::reset_client_mark_chain();
  nft::reset_tether_chain();
}

}  // namespace

// The rules of many clients leave in several transactions of bounded size, each client's
// rules within one of them: a transaction is one message, which must fit the socket's buffer.
TEST(RemovalBatch, ManyClientsLeaveInTransactionsOfBoundedSize) {
  constexpr int CLIENTS = 1200;
  empty_chains();
  std::vector<std::string> leaving;
  for (int from = 0; from <= CLIENTS; from += 300) {
    std::vector<nft::ClientMark> marks;
    for (int n = from; n < std::min(from + 300, CLIENTS + 1); ++n) {
      marks.push_back({ip_of(n), n + 1, "eth1"});
    }
    nft::add_client_marks_and_counters(marks);
  }
  for (int n = 0; n < CLIENTS; ++n) leaving.push_back(ip_of(n));

  std::vector<std::size_t> transactions;
  const TransactionSizes sizes(transactions);
  nft::remove_client_marks_and_counters(leaving);

  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (Rules{mark_rule("eth1", ip_of(CLIENTS), "0x000004b1")}));
  EXPECT_EQ(chain_rules(nft::TETHER_CHAIN).size(), 2u) << "the staying client's pair";
  std::size_t deleted = 0;
  for (const std::size_t size : transactions) {
    EXPECT_LE(size, 1000u);
    EXPECT_EQ(size % 3, 0u) << "a client's three rules split between transactions";
    deleted += size;
  }
  EXPECT_EQ(deleted, 3u * CLIENTS);
  EXPECT_GT(transactions.size(), 1u);
}

// A rebuild of thousands of clients goes in transactions of at most 1,000 clients, each
// client's three rules within one: nft refusing one of them (here the second, by the script
// in front of it) leaves out its clients alone, and says which they are.
TEST(AddBatch, ManyClientsInTransactionsOfBoundedSize) {
  constexpr int CLIENTS = 2001;
  empty_chains();
  std::vector<nft::ClientMark> marks;
  for (int n = 0; n < CLIENTS; ++n) marks.push_back({ip_of(n), n + 1, "eth1"});

  taluvex::testing::FakeCommands fake;
  std::vector<nft::RefusedMarks> refused;
  {
    const NftStandIn nft_stand_in(fake, R"sh(
input=$(cat)
printf '%s\n' "$input" | wc -l >> "$TALUVEX_FAKE_DIR/sizes"
if [ "$(wc -l < "$TALUVEX_FAKE_DIR/sizes")" = 2 ]; then
  echo "Error: scripted refusal" >&2
  exit 1
fi
printf '%s\n' "$input" | "$REAL_NFT" "$@"
)sh");
    refused = nft::add_client_marks_and_counters(marks);
  }
  std::vector<std::string> sizes;
  for (const std::string& line :
       taluvex::text::split(taluvex::testing::read_file(fake.dir() / "sizes"), '\n')) {
    if (!line.empty()) sizes.push_back(std::string(taluvex::text::strip(line)));
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"3000", "3000", "3"}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].failure.find("scripted refusal"), std::string::npos) << refused[0].failure;
  ASSERT_EQ(refused[0].clients.size(), 1000u);
  EXPECT_EQ(refused[0].clients.front().ip, ip_of(1000));
  EXPECT_EQ(refused[0].clients.back().ip, ip_of(1999));

  std::set<std::string> marked, counted;
  for (const auto& rule : nft::internal::list_chain_rules(nft::CLIENT_MARK_CHAIN)) {
    marked.insert(rule.saddr);
  }
  for (const auto& rule : nft::internal::list_chain_rules(nft::TETHER_CHAIN)) {
    counted.insert(rule.saddr);
  }
  std::set<std::string> expected;
  for (int n = 0; n < CLIENTS; ++n) {
    if (n < 1000 || n >= 2000) expected.insert(ip_of(n));
  }
  EXPECT_EQ(marked, expected);
  EXPECT_EQ(counted, expected);
}
