// The bypass and walled-garden sets and the live WAN-admin rule probe, against the sandbox's
// own nftables.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "command_limits.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/admin_port.hpp"
#include "nft_fixture.hpp"
#include "support.hpp"

namespace nft = taluvex::nft;
namespace fs = std::filesystem;
using namespace taluvex::testing::nft_fixture;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;
using taluvex::testing::UnhurriedCommands;

namespace {

// The members of a set of the system's table, as nft lists them.
std::string elements_of(const std::string& set) {
  const auto r = host({"nft", "list", "set", "inet", "taluvex", set});
  EXPECT_TRUE(r.ok()) << r.message();
  const std::size_t start = r.out.find("elements = { ");
  if (start == std::string::npos) return "";
  const std::size_t from = start + 13;
  // nft wraps a long list over lines: the members one blank apart.
  std::string members;
  for (const std::string& word :
       taluvex::text::split_space(r.out.substr(from, r.out.find(" }", from) - from))) {
    members += (members.empty() ? "" : " ") + word;
  }
  return members;
}

// vendo_bypass holds one board; size 2 lets a test make nft refuse an add of valid boards.
constexpr const char* kBypass =
    "table inet taluvex {\n"
    "  set vendo_bypass { type ether_addr . ipv4_addr; size 2;\n"
    "                     elements = { 02:00:00:00:00:09 . 10.0.12.9 } }\n"
    "  set walled_garden { type ipv4_addr; flags timeout; elements = { 203.0.113.7 timeout 1h } }\n"
    "}\n";

using Probe = nft::WanAdminProbe;

}  // namespace

class Sets : public NftTest {};

TEST_F(Sets, BypassResetWritesTheBoardsDevices) {
  const struct Case {
    const char* what;
    std::vector<nft::BoardDevice> boards;
    std::string members;
  } cases[] = {
      {"empty list: the flush alone", {}, ""},
      {"trimmed and lower-cased, bad items dropped",
       {{" AA:BB:CC:DD:EE:01 ", " 10.0.11.253 "},
        {"aa:bb:cc:dd:ee:02", "10.0.11.253/24"},
        {"aa:bb:cc:dd:ee", "10.0.11.5"},
        {"", "10.0.11.6"},
        {"aa:bb:cc:dd:ee:03", "010.0.11.5"},
        {"aa:bb:cc:dd:ee:04", "10.0.12.253\n"}},
       "aa:bb:cc:dd:ee:01 . 10.0.11.253, aa:bb:cc:dd:ee:04 . 10.0.12.253"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load_ruleset(kBypass);
    LogCapture logs;
    EXPECT_TRUE(nft::reset_vendo_bypass(c.boards));
    EXPECT_EQ(elements_of("vendo_bypass"), c.members);
    EXPECT_EQ(logs.count("nft: /usr/sbin/nft -f -"), 1u);
    EXPECT_FALSE(logs.contains("skipped"));
  }
}

// A reset that fails, refused or timed out (nft on a busy board), leaves the boards their way
// out until a later one succeeds. Only a set of a ruleset that knew boards by their address
// alone is emptied: no reset can ever replace its members.
TEST_F(Sets, BypassResetThatFailsKeepsTheBoards) {
  const std::string kept = "02:00:00:00:00:09 . 10.0.12.9";
  load_ruleset(kBypass);
  LogCapture logs;
  EXPECT_FALSE(nft::reset_vendo_bypass({{"02:00:00:00:00:01", "10.0.11.1"},
                                        {"02:00:00:00:00:02", "10.0.11.2"},
                                        {"02:00:00:00:00:03", "10.0.11.3"}}));
  EXPECT_EQ(elements_of("vendo_bypass"), kept);
  EXPECT_TRUE(logs.contains("reset_vendo_bypass skipped (3 ip(s)): nft failed: "));

  {
    FakeCommands fake;
    const NftStandIn nft_stand_in(fake,
                                  "if [ \"$1\" = -f ]; then exec sleep 3600; fi\n"
                                  "exec \"$REAL_NFT\" \"$@\"\n");
    const UnhurriedCommands unhurried;
    UnhurriedCommands::past_limit_of_hanging(fake, "nft", nft::NFT_TIMEOUT, [] {
      EXPECT_FALSE(nft::reset_vendo_bypass({{"02:00:00:00:00:01", "10.0.11.1"}}));
    });
  }
  EXPECT_EQ(elements_of("vendo_bypass"), kept);
  EXPECT_TRUE(logs.contains("reset_vendo_bypass skipped (1 ip(s)): nft timed out"));
  {
    // A set whose type cannot be read is not taken for the old one.
    FakeCommands fake;
    const NftStandIn nft_stand_in(
        fake,
        "case \"$1\" in -f | list) echo 'Error: busy' >&2; exit 1;; esac\n"
        "exec \"$REAL_NFT\" \"$@\"\n");
    EXPECT_FALSE(nft::reset_vendo_bypass({{"02:00:00:00:00:01", "10.0.11.1"}}));
  }
  EXPECT_EQ(elements_of("vendo_bypass"), kept);
  EXPECT_TRUE(logs.contains("vendo_bypass type not read: nft failed: Error: busy"));

  load_ruleset("table inet taluvex {\n  set vendo_bypass { type ipv4_addr; elements = { 10.0.12.9 } }\n}\n");
  EXPECT_FALSE(nft::reset_vendo_bypass({{"02:00:00:00:00:01", "10.0.12.9"}}));
  EXPECT_EQ(elements_of("vendo_bypass"), "");

  load_ruleset("table inet taluvex {}\n");
  logs.clear();
  EXPECT_FALSE(nft::reset_vendo_bypass({{"02:00:00:00:00:01", "10.0.11.1"}}));
  EXPECT_TRUE(logs.contains("reset_vendo_bypass skipped (1 ip(s)): nft failed: "));
  EXPECT_TRUE(logs.contains("vendo_bypass type not read: nft failed: "));
  EXPECT_EQ(logs.levels(), std::vector<std::string>(logs.levels().size(), "DEBUG"));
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

// The rule is looked for on the port the admin recorded for the firewall (8080 before it
// recorded one); without the record the answer is unknown.
TEST_F(Sets, WanAdminProbe) {
  taluvex::testing::fresh_db();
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

  taluvex::admin_port::record(9090);
  const std::string rules =
      "table inet taluvex {\n  chain input {\n    type filter hook input priority 0;\n";
  load_ruleset(rules + "iifname \"eth0\" ip saddr 10.9.0.0/16 tcp dport 8080 accept\n  }\n}\n");
  EXPECT_EQ(nft::wan_admin_rule_present(), (Probe{false, "", true}));
  load_ruleset(rules + "iifname \"eth0\" ip saddr 10.9.0.0/16 tcp dport 9090 accept\n  }\n}\n");
  EXPECT_EQ(nft::wan_admin_rule_present(), (Probe{true, "10.9.0.0/16", true}));

  const ScopedMount hide_sbin("tmpfs", fs::path(nft::NFT_BIN).parent_path(), "tmpfs", 0);
  LogCapture logs;
  EXPECT_EQ(nft::wan_admin_rule_present(), (Probe{false, "", false}));
  EXPECT_TRUE(
      logs.contains("wan_admin_rule_present: ruleset read failed: /usr/sbin/nft not found"));

  std::filesystem::remove(taluvex::db::DB_PATH);
  EXPECT_EQ(nft::wan_admin_rule_present(), (Probe{false, "", false}));
}
