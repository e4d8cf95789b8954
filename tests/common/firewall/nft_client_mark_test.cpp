// The client mark chain against the sandbox's own nftables, and the removal contract that
// marks and tether counters share, with a listing refused and rules deleted meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "command_limits.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"
#include "nft_fixture.hpp"
#include "support.hpp"

namespace nft = taluvex::nft;
using namespace taluvex::testing::nft_fixture;
using taluvex::testing::LogCapture;

namespace {

using Elements = std::vector<std::string>;

// Records the size of every transaction of deletions while it lives.
class TransactionSizes {
 public:
  explicit TransactionSizes(std::vector<std::size_t>& sizes)
      : seams_({.before_deleting_elements = [&sizes](const auto& elements) {
          sizes.push_back(elements.size());
        }}) {}

 private:
  nft::internal::ScopedSeams seams_;
};

Elements marks() { return client_elements(nft::CLIENT_MARK_MAP); }
Elements counted(const char* set = nft::TETHER_OWN_SET) { return client_elements(set); }

class ClientMark : public NftTest {
 protected:
  void SetUp() override {
    NftTest::SetUp();
    load_ruleset("table inet taluvex {}\n");
    nft::reset_client_mark_chain();
  }
};

}  // namespace

TEST_F(ClientMark, OneMarkPerAddress) {
  nft::add_client_mark("10.0.10.1", 257);
  nft::add_client_mark("10.0.10.10", 10, "eth1");
  nft::add_client_mark("10.0.10.100", 100, "eth0.11");
  LogCapture logs;
  nft::remove_client_mark("10.0.10.1");
  EXPECT_EQ(marks(), (Elements{"eth0.11 10.0.10.100 0x00000064", "eth1 10.0.10.10 0x0000000a"}));
  EXPECT_TRUE(logs.contains("unmarked traffic from 10.0.10.1 (via eth1)"));

  nft::add_client_mark("10.0.10.10", 5, "eth0.12");
  logs.clear();
  nft::add_client_mark("10.0.10.10", 6);
  EXPECT_EQ(marks(), (Elements{"eth0.11 10.0.10.100 0x00000064", "eth1 10.0.10.10 0x00000006"}));
  EXPECT_TRUE(logs.contains("unmarked traffic from 10.0.10.10 (via eth0.12)"));
  EXPECT_TRUE(logs.contains("marked traffic from 10.0.10.10 (via eth1) as 6"));

  host_ok({"nft", "add", "element", "inet", "taluvex", "client_marks",
           "{ \"eth1\" . 10.0.10.20 : 20, \"eth0.11\" . 10.0.10.20 : 21 }"});
  logs.clear();
  nft::remove_client_mark("10.0.10.20");
  EXPECT_EQ(logs.count("unmarked traffic from 10.0.10.20 (via "), 2u);
  EXPECT_EQ(marks().size(), 2u);
}

// The mark is the device's way out: one already right runs nothing, and one that changes is
// replaced in one run, never dropped in a run of its own; when another process deleted the old
// one after the listing, the refused run is listed and tried again.
TEST_F(ClientMark, ARightMarkStaysAndAChangedOneIsReplacedInOneRun) {
  spdlog::set_level(spdlog::level::debug);
  nft::add_client_mark("10.0.10.10", 10, "eth1");
  LogCapture logs;
  nft::add_client_mark("10.0.10.10", 10, "eth1");
  EXPECT_EQ(logs.count("nft: "), 0u) << "a right mark runs nothing";
  EXPECT_EQ(marks(), (Elements{"eth1 10.0.10.10 0x0000000a"}));
  const struct {
    std::int64_t mark;
    const char* iface;
    const char* held;
  } changes[] = {
      {11, "eth1", "eth1 10.0.10.10 0x0000000b"},
      {11, "eth0.12", "eth0.12 10.0.10.10 0x0000000b"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.held);
    logs.clear();
    nft::add_client_mark("10.0.10.10", c.mark, c.iface);
    EXPECT_EQ(logs.count("nft: "), 1u) << taluvex::text::join(logs.lines(), "\n");
    EXPECT_EQ(marks(), Elements{c.held});
  }

  bool raced = false;
  {
    const nft::internal::ScopedSeams racing({.before_deleting_elements = [&](const auto&) {
      if (raced) return;
      raced = true;
      host_ok({"nft", "delete", "element", "inet", "taluvex", "client_marks",
               "{ \"eth0.12\" . 10.0.10.10 }"});
    }});
    EXPECT_EQ(nft_error_of([] { nft::add_client_mark("10.0.10.10", 12, "eth1"); }), "");
  }
  EXPECT_TRUE(raced);
  EXPECT_EQ(marks(), (Elements{"eth1 10.0.10.10 0x0000000c"}));
  spdlog::set_level(spdlog::level::info);
}

// The chain's one rule marks what the map holds, and nothing else.
TEST_F(ClientMark, TheChainLooksUpTheMap) {
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (std::vector<std::string>{"meta mark set iifname . ip saddr map @client_marks"}));
  nft::add_client_mark("10.0.10.1", 257);
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN).size(), 1u) << "no rule per client";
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
  EXPECT_EQ(marks(),
            (Elements{"abcdefghijklmno 10.0.10.31 0x00000001", "eth0.11 10.0.10.30 0xffffffff"}));
}

TEST_F(ClientMark, Reset) {
  nft::add_client_mark("10.0.10.1", 1);
  nft::reset_client_mark_chain();
  EXPECT_EQ(marks(), Elements{});
  nft::reset_client_mark_chain();
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN).size(), 1u);

  host_ok({"nft", "delete", "chain", "inet", "taluvex", "client_mark"});
  host_ok({"nft", "delete", "map", "inet", "taluvex", "client_marks"});
  nft::reset_client_mark_chain();
  EXPECT_EQ(marks(), Elements{});
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN).size(), 1u);
  EXPECT_NE(host({"nft", "list", "chain", "inet", "taluvex", "client_mark"})
                .out.find("type filter hook prerouting priority mangle; policy accept;"),
            std::string::npos);

  // A box upgraded in place: a table rendered before the map existed, and the chain still
  // holding a rule per client from before. The reset leaves the one lookup and an empty map.
  load_ruleset(
      "table inet taluvex { chain client_mark { type filter hook prerouting priority mangle;\n"
      "iifname \"eth1\" ip saddr 10.0.10.7 counter meta mark set 7\n}\n}\n");
  nft::reset_client_mark_chain();
  EXPECT_EQ(chain_rules(nft::CLIENT_MARK_CHAIN),
            (std::vector<std::string>{"meta mark set iifname . ip saddr map @client_marks"}));
  nft::add_client_mark("10.0.10.7", 7);
  EXPECT_EQ(marks(), (Elements{"eth1 10.0.10.7 0x00000007"}));

  load_ruleset("");
  EXPECT_TRUE(
      nft_error_of([] { nft::reset_client_mark_chain(); }).starts_with("nft failed: Error: "));
}

namespace {

// The system's table with the clients' map and sets holding the addresses' elements on the
// interfaces (a mark of 1 for each).
std::string table_holding(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string table = "table inet taluvex {\n";
  for (const nft::ClientLookup& lookup : nft::CLIENT_LOOKUPS) {
    std::vector<std::string> elements;
    for (const auto& [iface, ip] : keys) {
      elements.push_back("\"" + iface + "\" . " + ip +
                         (std::string_view(lookup.kind) == "map" ? " : 1" : ""));
    }
    table += std::string(lookup.kind) + " " + lookup.name + " { " + lookup.spec + " elements = { " +
             taluvex::text::join(elements, ", ") + " } }\n";
  }
  return table + "}\n";
}

}  // namespace

// A device's pair of counters starts afresh on its interface, both counts at zero, and neither
// set keeps one of the address on another interface.
TEST(TetherCounters, APairIsReplacedAfreshInBothSets) {
  load_ruleset(
      table_holding({{"eth1", "10.0.10.1"}, {"eth2", "10.0.10.1"}, {"eth1", "10.0.10.10"}}));
  host_ok({"nft", "-f", "-"},
          "delete element inet taluvex tether_hop { \"eth1\" . 10.0.10.1 }\n"
          "add element inet taluvex tether_hop { \"eth1\" . 10.0.10.1 counter packets 9 "
          "bytes 900 }\n");
  nft::add_client_tether_counters("10.0.10.1", "eth1");
  for (const char* set : {nft::TETHER_OWN_SET, nft::TETHER_HOP_SET}) {
    EXPECT_EQ(counted(set), (Elements{"eth1 10.0.10.1", "eth1 10.0.10.10"})) << set;
  }
  EXPECT_EQ(nft::read_tether_counters().at("10.0.10.1"), (nft::TetherCounts{0, 0}));
}

// Marks and tether counters: a clean-up that did not happen is never taken for done.
TEST(RemovalContract, MarksAndTetherCounters) {
  const struct Remover {
    const char* name;
    std::vector<const char*> lookups;
    std::function<void(const std::string&)> remove;
  } removers[] = {
      {"marks", {nft::CLIENT_MARK_MAP}, [](const std::string& ip) { nft::remove_client_mark(ip); }},
      {"tether",
       {nft::TETHER_OWN_SET, nft::TETHER_HOP_SET},
       [](const std::string& ip) { nft::remove_client_tether_counters(ip); }},
  };
  spdlog::set_level(spdlog::level::debug);
  for (const Remover& r : removers) {
    SCOPED_TRACE(r.name);
    load_ruleset("");
    EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "") << "missing table";
    load_ruleset("table inet taluvex {}\n");
    EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "") << "missing map or set";
    LogCapture logs;
    for (const char* ip : {"", "999.1.1.1", "10.0.10.1;", " 10.0.10.1"}) r.remove(ip);
    EXPECT_TRUE(logs.lines().empty()) << "nothing to delete, and no process to find it";

    // The address has elements on three interfaces, another address one.
    load_ruleset(table_holding({{"eth1", "10.0.10.1"},
                                {"eth2", "10.0.10.1"},
                                {"eth3", "10.0.10.1"},
                                {"eth1", "10.0.10.10"}}));
    without_net_admin([&] {
      EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }),
                "listing " + std::string(r.lookups.front()) +
                    ": nfnetlink: Operation not permitted");
    });
    for (const char* lookup : r.lookups) {
      EXPECT_EQ(client_elements(lookup).size(), 4u) << "a lookup that cannot be listed";
    }

    // Another process deletes one of the elements between the listing and the deletion, which
    // nft then refuses whole: listed again, the others still go.
    bool raced = false;
    {
      const nft::internal::ScopedSeams racing(
          {.before_deleting_elements = [&](const auto& elements) {
            if (raced) return;
            raced = true;
            const auto& first = elements.at(0);
            host_ok({"nft", "delete", "element", "inet", "taluvex", first.lookup,
                     "{ \"" + first.iface + "\" . " + first.ip + " }"});
          }});
      logs.clear();
      EXPECT_EQ(nft_error_of([&] { r.remove("10.0.10.1"); }), "");
    }
    EXPECT_TRUE(raced);
    EXPECT_TRUE(logs.contains("client elements: transaction failed, listing again: nft failed: "))
        << taluvex::text::join(logs.lines(), "\n");
    EXPECT_TRUE(logs.contains("Error: Could not process rule: No such file or directory"));
    for (const char* lookup : r.lookups) {
      EXPECT_EQ(client_elements(lookup).size(), 1u) << "10.0.10.10's";
    }
  }
  spdlog::set_level(spdlog::level::info);
}

// A pass that ends many sessions: one listing of the map and of each set (over nfnetlink) and
// one transaction for all the addresses, which keeps the elements of the addresses they begin.
TEST(RemovalBatch, MarksAndCountersOfSeveralAddresses) {
  spdlog::set_level(spdlog::level::debug);
  load_ruleset("table inet taluvex {}\n");
  nft::reset_client_mark_chain();
  nft::reset_tether_chain();
  nft::add_client_marks_and_counters({{"10.0.10.1", 1, "eth1"},
                                      {"10.0.10.10", 10, "eth1"},
                                      {"10.0.12.57", 57, "eth0.12"},
                                      {"10.0.10.2", 2, "eth1"}});
  std::vector<std::size_t> transactions;
  const TransactionSizes sizes(transactions);
  LogCapture logs;
  nft::remove_client_marks_and_counters(
      {"10.0.10.1", "10.0.12.57", "10.0.10.1", "999.1.1.1", "10.0.10.99"});
  EXPECT_EQ(marks(), (Elements{"eth1 10.0.10.10 0x0000000a", "eth1 10.0.10.2 0x00000002"}));
  for (const char* set : {nft::TETHER_OWN_SET, nft::TETHER_HOP_SET}) {
    EXPECT_EQ(counted(set), (Elements{"eth1 10.0.10.10", "eth1 10.0.10.2"})) << set;
  }
  EXPECT_EQ(transactions, std::vector<std::size_t>{6});
  EXPECT_EQ(logs.count("nft: "), 1u) << "one transaction, the listings over nfnetlink";
  EXPECT_EQ(logs.count("unmarked traffic from 10.0.10.1 (via eth1)"), 1u);
  EXPECT_EQ(logs.count("unmarked traffic from 10.0.12.57 (via eth0.12)"), 1u);

  transactions.clear();
  nft::remove_client_marks_and_counters({"10.0.10.1"});
  logs.clear();
  nft::remove_client_marks_and_counters({});
  nft::remove_client_marks_and_counters({"", "10.0.10.1;"});
  EXPECT_TRUE(transactions.empty()) << "nothing left to delete: no transaction";
  EXPECT_FALSE(logs.contains("nft: ")) << "no address: no process";

  host_ok({"nft", "delete", "chain", "inet", "taluvex", "tether_watch"});
  host_ok({"nft", "delete", "set", "inet", "taluvex", "tether_hop"});
  EXPECT_EQ(nft_error_of([] { nft::remove_client_marks_and_counters({"10.0.10.10"}); }), "")
      << "a missing set is quiet";
  EXPECT_EQ(marks(), (Elements{"eth1 10.0.10.2 0x00000002"}));
  EXPECT_EQ(counted(), (Elements{"eth1 10.0.10.2"}));

  without_net_admin([] {
    EXPECT_EQ(nft_error_of([] { nft::remove_client_marks_and_counters({"10.0.10.2"}); }),
              "listing client_marks: nfnetlink: Operation not permitted")
        << "a map that cannot be listed";
  });
  EXPECT_EQ(marks().size(), 1u);
  spdlog::set_level(spdlog::level::info);
}

// Another process deletes an element between the batch's listing and its transaction, which
// nft then refuses whole: a second listing no longer holds that element, and every other
// element of the addresses still goes. A transaction refused twice leaves each element to its
// own deletion.
TEST(RemovalBatch, AnElementDeletedMeanwhileKeepsNoOtherElement) {
  const auto seed = [] {
    load_ruleset("table inet taluvex {}\n");
    nft::reset_client_mark_chain();
    nft::reset_tether_chain();
    nft::add_client_marks_and_counters(
        {{"10.0.10.1", 1, "eth1"}, {"10.0.10.2", 2, "eth1"}, {"10.0.10.3", 3, "eth1"}});
  };
  // Deletes one element of 10.0.10.2 still there, as another process would.
  const auto delete_one_of_2 = [] {
    for (const nft::ClientLookup& lookup : nft::CLIENT_LOOKUPS) {
      for (const auto& element : nft::internal::list_client_elements(lookup.name, true)) {
        if (element.ip != "10.0.10.2") continue;
        host_ok({"nft", "delete", "element", "inet", "taluvex", lookup.name,
                 "{ \"eth1\" . 10.0.10.2 }"});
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
      {"one element gone meanwhile", false,
       "client elements: transaction failed, listing again: nft failed: "},
      {"every transaction refused", true,
       "client elements of 2 addresses: transaction failed again, removing each on its own: "
       "nft failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    bool raced = false;
    LogCapture logs;
    {
      const nft::internal::ScopedSeams racing({.before_deleting_elements = [&](const auto&) {
        if (raced && !c.every_time) return;
        raced = true;
        delete_one_of_2();
      }});
      EXPECT_EQ(nft_error_of([] {
                  nft::remove_client_marks_and_counters({"10.0.10.1", "10.0.10.2"});
                }),
                "");
    }
    EXPECT_EQ(marks(), (Elements{"eth1 10.0.10.3 0x00000003"}));
    EXPECT_EQ(counted(nft::TETHER_OWN_SET), (Elements{"eth1 10.0.10.3"}));
    EXPECT_EQ(counted(nft::TETHER_HOP_SET), (Elements{"eth1 10.0.10.3"}));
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

// The elements of many clients leave in several transactions of bounded size, each client's
// elements within one of them, so that each stays well within nft's time-out.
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

  EXPECT_EQ(marks(), (Elements{"eth1 " + ip_of(CLIENTS) + " 0x000004b1"}));
  EXPECT_EQ(counted(nft::TETHER_OWN_SET), (Elements{"eth1 " + ip_of(CLIENTS)}));
  EXPECT_EQ(counted(nft::TETHER_HOP_SET), (Elements{"eth1 " + ip_of(CLIENTS)}));
  std::size_t deleted = 0;
  for (const std::size_t size : transactions) {
    EXPECT_LE(size, 3000u);
    EXPECT_EQ(size % 3, 0u) << "a client's three elements split between transactions";
    deleted += size;
  }
  EXPECT_EQ(deleted, 3u * CLIENTS);
  EXPECT_GT(transactions.size(), 1u);
}

// A rebuild of thousands of clients goes in transactions of at most 1,000 clients, each
// client's three elements within one: nft refusing one of them (here the second, whose first
// client the map already holds with another mark) leaves out its clients alone, and says which
// they are. The refusal is the kernel's own: a stand-in in front of nft would put a shell's
// cost under nft's time limit, and a loaded machine would read as a refusal.
TEST(AddBatch, ManyClientsInTransactionsOfBoundedSize) {
  constexpr int CLIENTS = 2001;
  constexpr int HELD_MARK = 99999;
  empty_chains();
  host_ok({"nft", "add", "element", "inet", "taluvex", nft::CLIENT_MARK_MAP,
           "{ \"eth1\" . " + ip_of(1000) + " : " + std::to_string(HELD_MARK) + " }"});
  std::vector<nft::ClientMark> marks;
  for (int n = 0; n < CLIENTS; ++n) marks.push_back({ip_of(n), n + 1, "eth1"});

  // Three thousand elements a transaction: a busy machine's nft must not be cut at its limit,
  // which would read as one more refusal.
  std::vector<nft::RefusedMarks> refused;
  {
    const taluvex::testing::UnhurriedCommands unhurried;
    refused = nft::add_client_marks_and_counters(marks);
  }
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].failure.find("nft failed: "), std::string::npos) << refused[0].failure;
  ASSERT_EQ(refused[0].clients.size(), 1000u);
  EXPECT_EQ(refused[0].clients.front().ip, ip_of(1000));
  EXPECT_EQ(refused[0].clients.back().ip, ip_of(1999));

  std::set<std::string> expected;
  for (int n = 0; n < CLIENTS; ++n) {
    if (n < 1000 || n >= 2000) expected.insert(ip_of(n));
  }
  for (const nft::ClientLookup& lookup : nft::CLIENT_LOOKUPS) {
    std::set<std::string> held;
    for (const auto& element : nft::internal::list_client_elements(lookup.name, false)) {
      EXPECT_EQ(element.iface, "eth1");
      if (element.ip == ip_of(1000)) {
        EXPECT_EQ(element.value, HELD_MARK) << lookup.name;
        continue;
      }
      if (std::string_view(lookup.kind) == "map") {
        EXPECT_EQ(element.value, std::stoi(element.ip.substr(element.ip.rfind('.') + 1)) +
                                     250 * (std::stoi(element.ip.substr(5, 2)) - 20));
      }
      held.insert(element.ip);
    }
    EXPECT_EQ(held, expected) << lookup.name;
  }
}
