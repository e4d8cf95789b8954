// The bypass and walled-garden sets and the live WAN-admin rule probe, against the sandbox's
// own nftables.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "nft_fixture.hpp"
#include "support.hpp"

namespace nft = taluvex::nft;
namespace fs = std::filesystem;
using namespace taluvex::testing::nft_fixture;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;

namespace {

// The members of a set of the system's table, as nft lists them.
std::string elements_of(const std::string& set) {
  const auto r = host({"nft", "list", "set", "inet", "taluvex", set});
  EXPECT_TRUE(r.ok()) << r.message();
  const std::size_t start = r.out.find("elements = { ");
  if (start == std::string::npos) return "";
  const std::size_t from = start + 13;
  return r.out.substr(from, r.out.find(" }", from) - from);
}

// vendo_bypass holds 10.0.12.9; size 2 lets a test make nft refuse an add of valid addresses.
constexpr const char* kBypass =
    "table inet taluvex {\n"
    "  set vendo_bypass { type ipv4_addr; size 2; elements = { 10.0.12.9 } }\n"
    "  set walled_garden { type ipv4_addr; flags timeout; elements = { 203.0.113.7 timeout 1h } }\n"
    "}\n";

using Probe = nft::WanAdminProbe;

}  // namespace

class Sets : public NftTest {};

TEST_F(Sets, BypassResetWritesTheStrictAddresses) {
  const struct Case {
    const char* what;
    std::vector<std::string> ips;
    std::string members;
  } cases[] = {
      {"empty list: the flush alone", {}, ""},
      {"stripped, bad items dropped",
       {" 10.0.11.253 ", "10.0.11.253/24", "board.local", "", "300.1.1.1", "010.0.11.5",
        "10.0.12.253\n"},
       "10.0.11.253, 10.0.12.253"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load_ruleset(kBypass);
    LogCapture logs;
    EXPECT_TRUE(nft::reset_vendo_bypass(c.ips));
    EXPECT_EQ(elements_of("vendo_bypass"), c.members);
    EXPECT_EQ(logs.count("nft: /usr/sbin/nft -f -"), 1u);
    EXPECT_FALSE(logs.contains("skipped"));
  }
}

TEST_F(Sets, BypassResetThatFailsKeepsTheOldMembers) {
  load_ruleset(kBypass);
  LogCapture logs;
  EXPECT_FALSE(nft::reset_vendo_bypass({"10.0.11.1", "10.0.11.2", "10.0.11.3"}));
  EXPECT_EQ(elements_of("vendo_bypass"), "10.0.12.9");
  EXPECT_TRUE(logs.contains("reset_vendo_bypass skipped (3 ip(s)): nft failed: "));

  load_ruleset("table inet taluvex {}\n");
  logs.clear();
  EXPECT_FALSE(nft::reset_vendo_bypass({"10.0.11.1"}));
  EXPECT_TRUE(logs.contains("reset_vendo_bypass skipped (1 ip(s)): nft failed: "));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"DEBUG", "DEBUG"}));
}

TEST_F(Sets, WalledGardenFlush) {
  load_ruleset(kBypass);
  EXPECT_TRUE(nft::flush_walled_garden());
  EXPECT_EQ(elements_of("walled_garden"), "");

  load_ruleset("table inet taluvex {}\n");
  LogCapture logs;
  EXPECT_FALSE(nft::flush_walled_garden());
  EXPECT_TRUE(
      logs.contains("flush_walled_garden skipped: nft failed: Error: No such file or directory"));
}

TEST_F(Sets, WanAdminProbe) {
  const struct Case {
    const char* rules;
    Probe expected;
  } cases[] = {
      {"iifname \"eth0\" ip saddr 192.168.1.0/24 tcp dport 8080 accept",
       {true, "192.168.1.0/24", true}},
      {"iifname \"eth0\" ip saddr @wan_nets tcp dport 8080 accept", {true, "", true}},
      {"iifname \"eth0\" ip saddr 192.168.1.0/24 tcp dport 8080 drop", {false, "", true}},
      {"iifname \"eth0\" tcp dport { 80, 8080, 8728 } drop\n"
       "iifname \"eth0\" tcp dport 8080 accept",
       {false, "", true}},
      {"", {false, "", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    load_ruleset(std::string("table inet taluvex {\n"
                             "  set wan_nets { type ipv4_addr; }\n"
                             "  chain input {\n"
                             "    type filter hook input priority 0;\n") +
                 c.rules + "\n  }\n}\n");
    EXPECT_EQ(nft::wan_admin_rule_present(), c.expected);
  }

  const ScopedMount hide_sbin("tmpfs", fs::path(nft::NFT_BIN).parent_path(), "tmpfs", 0);
  LogCapture logs;
  EXPECT_EQ(nft::wan_admin_rule_present(), (Probe{false, "", false}));
  EXPECT_TRUE(
      logs.contains("wan_admin_rule_present: ruleset read failed: /usr/sbin/nft not found"));
}
