// The rendered ruleset over a real state database: its rules line for line (free-worded
// comments only by where they stand) for every input that shapes it, each case checked and
// loaded by the real nft in the sandbox; then the write, which replaces the file only once nft
// accepted it, the load, and two processes writing at once.
#include "common/netconf/nft_ruleset.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/nft/internal.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset_seams.hpp"
#include "common/netconf/nm.hpp"
#include "../firewall/nft_fixture.hpp"
#include "fake_nm.hpp"
#include "flows.hpp"
#include "support.hpp"
#include "unreadable_setting.hpp"

namespace nr = taluvex::nft_ruleset;
namespace rv = taluvex::remote_vendos;
namespace ss = taluvex::settings_store;
namespace fs = std::filesystem;
using taluvex::testing::exec_sql;
using taluvex::testing::fakebin;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::make_setting_unreadable;
using taluvex::testing::read_file;
using taluvex::testing::run_ok;
using taluvex::testing::ScopedMount;
using taluvex::testing::write_file;
using taluvex::testing::nft_fixture::chain_rules;

namespace {

const std::string RULE = "# " + std::string(66, '-');

// Comment lines whose words the file fixes; every other comment is free wording.
bool fixed_comment(std::string_view trimmed) {
  return trimmed == RULE || trimmed.starts_with("# --- Sub-vendo VLAN ") ||
         trimmed == "# PREROUTING (NAT): redirect unauthorized HTTP/HTTPS to the portal" ||
         trimmed == "# FORWARD (FILTER): gate WAN-bound traffic on authorized_macs" ||
         trimmed == "# INPUT (FILTER): protect SBC services from WAN-side reach" ||
         trimmed == "# POSTROUTING (NAT): masquerade outbound on WAN" ||
         trimmed == "# Authorized sub-vendo clients: forward to WAN (isolated to oifname eth0)";
}

// The text with each run of free comment lines folded into one "#" at its indentation.
std::string shape(const std::string& text) {
  std::string out;
  std::string last;
  for (const std::string& line : taluvex::text::split(text, '\n')) {
    const std::string_view trimmed = taluvex::text::lstrip(line);
    std::string shaped = line;
    if (trimmed.starts_with("#") && !trimmed.starts_with("#!") && !fixed_comment(trimmed)) {
      shaped = line.substr(0, line.size() - trimmed.size()) + "#";
      if (shaped == last) continue;
    }
    out += shaped + "\n";
    last = shaped;
  }
  out.pop_back();
  return out;
}

std::string replaced(std::string s, const std::string& token, const std::string& value) {
  for (std::size_t at = s.find(token); at != std::string::npos; at = s.find(token, at)) {
    s.replace(at, token.size(), value);
    at += value.size();
  }
  return s;
}

// What the file must hold, in the folded form of shape(). Blocks are filled in where the
// inputs add them.
struct Expected {
  std::string lan = "eth1";
  std::string ip = "10.0.10.1";
  std::vector<int> vlans = {};
  bool pppoe = false;
  bool admin_drops = true;
  std::string gate_subnet = "";  // empty: the gate is closed

  std::string text() const {
    std::string segment_pre, segment_fwd, drops;
    for (const int v : vlans) {
      const std::string n = std::to_string(v);
      segment_pre += "\n" + replaced(R"(
        # --- Sub-vendo VLAN @V (eth0.@V) — 10.0.@V.0/24 ---
        iifname "eth0.@V" ether saddr @authorized_macs meta mark != 0 accept
        iifname "eth0.@V" udp dport 53 accept
        iifname "eth0.@V" tcp dport 53 accept
        iifname "eth0.@V" ip daddr 10.0.@V.1 accept
        iifname "eth0.@V" tcp dport { 80, 443 } dnat ip to 10.0.@V.1:80)",
                                     "@V", n);
      segment_fwd += "\n        iifname \"eth0." + n + "\" oifname @WAN ether saddr @authorized_macs meta mark != 0 accept";
      if (admin_drops) drops += "\n        iifname \"eth0." + n + "\" tcp dport 8080 drop";
    }
    if (!vlans.empty()) {
      segment_fwd =
          "\n\n        # Authorized sub-vendo clients: forward to WAN (isolated to oifname eth0)" +
          segment_fwd;
    }
    if (pppoe && admin_drops) drops += "\n        iifname \"ppp*\" tcp dport 8080 drop";
    if (!drops.empty()) drops = "\n\n        #" + drops;
    const std::string mss = pppoe ? R"(        #
        iifname "ppp*" tcp flags syn tcp option maxseg size 1441-65535 tcp option maxseg size set 1440
        oifname "ppp*" tcp flags syn tcp option maxseg size 1441-65535 tcp option maxseg size set 1440

)"
                                  : "";
    const std::string ppp_fwd = pppoe ? R"(

        #
        iifname "ppp*" oifname @WAN accept)"
                                      : "";
    const std::string gate = gate_subnet.empty() ? ""
                                                 : "        #\n        iifname @WAN ip saddr " +
                                                       gate_subnet + " tcp dport 8080 accept\n\n";
    std::string t = R"(#!/usr/sbin/nft -f
#

flush ruleset

table inet taluvex {

    @RULE
    #
    @RULE
    set authorized_macs {
        type ether_addr
        flags timeout
    }

    @RULE
    #
    @RULE
    set vendo_bypass {
        type ether_addr . ipv4_addr
    }

    @RULE
    #
    @RULE
    set walled_garden {
        type ipv4_addr
        flags timeout
        timeout 1h
    }

    @RULE
    #
    @RULE
    map client_marks { typeof iifname . ip saddr : meta mark; }
    set tether_own { typeof iifname . ip saddr; counter; }
    set tether_hop { typeof iifname . ip saddr; counter; }

    @RULE
    # PREROUTING (NAT): redirect unauthorized HTTP/HTTPS to the portal
    @RULE
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;

        #
        ether saddr . ip saddr @vendo_bypass accept

        #
        ip daddr @walled_garden accept

        #
        iifname "@LAN" ether saddr @authorized_macs meta mark != 0 accept

        #
        iifname "@LAN" udp dport 53 accept
        iifname "@LAN" tcp dport 53 accept

        #
        iifname "@LAN" ip daddr @IP accept

        #
        iifname "@LAN" tcp dport { 80, 443 } dnat ip to @IP:80@SEGMENT_PRE
    }

    @RULE
    # FORWARD (FILTER): gate WAN-bound traffic on authorized_macs
    @RULE
    chain forward {
        type filter hook forward priority filter; policy drop;

@MSS        #
        ct state established,related accept

        #
        ether saddr . ip saddr @vendo_bypass oifname @WAN accept

        #
        ip daddr @walled_garden oifname @WAN update @walled_garden { ip daddr } accept

        #
        iifname "@LAN" @OIFether saddr @authorized_macs meta mark != 0 accept@SEGMENT_FWD@PPP_FWD
    }

    @RULE
    # INPUT (FILTER): protect SBC services from WAN-side reach
    @RULE
    chain input {
        type filter hook input priority filter; policy accept;

@GATE        #
        iifname @WAN tcp dport { 80, 8080, 8728 } drop@DROPS
    }

    @RULE
    # POSTROUTING (NAT): masquerade outbound on WAN
    @RULE
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;

        oifname @WAN masquerade
    }
}
)";
    for (const auto& [token, value] : std::vector<std::pair<std::string, std::string>>{
             {"@RULE", RULE},
             {"@LAN", lan},
             {"@IP", ip},
             {"@OIF", vlans.empty() ? "" : "oifname @WAN "},
             {"@SEGMENT_PRE", segment_pre},
             {"@SEGMENT_FWD", segment_fwd},
             {"@PPP_FWD", ppp_fwd},
             {"@MSS", mss},
             {"@GATE", gate},
             {"@DROPS", drops},
             {"@WAN", R"({ "eth0", "wanppp" })"}}) {
      t = replaced(t, token, value);
    }
    return t;
  }
};

std::string live_ruleset() {
  return taluvex::command::run({taluvex::nft::NFT_BIN, "list", "ruleset"}).out;
}

// The real nft's check of the text, then its load into the sandbox's own network namespace.
void expect_nft_loads(const std::string& text) {
  const taluvex::testing::TempDir dir;
  const fs::path file = dir.path() / "ruleset.nft";
  write_file(file, text);
  run_ok({taluvex::nft::NFT_BIN, "-c", "-f", file.string()});
  run_ok({taluvex::nft::NFT_BIN, "-f", file.string()});
}

void add_veth(const std::string& name) {
  if (!fs::exists("/sys/class/net/" + name)) {
    run_ok({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"});
  }
}

std::vector<std::string> stray_temporaries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/etc")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".nftables.conf.tmp")) names.push_back(name);
  }
  return names;
}

class NftRuleset : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    rv::init();
    add_veth("eth1");
    fs::remove(nr::MANAGED_PATH);
    run_ok({taluvex::nft::NFT_BIN, "flush", "ruleset"});
  }
  static void add_segment(int vlan) { rv::insert_row(vlan); }
  FakeCommands fake_;
};

}  // namespace

TEST_F(NftRuleset, GoldenRendersPassTheRealNft) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::optional<std::string> sbc_ip;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"baseline", [] {}, std::nullopt, {}},
      {"LAN on eth0.10",
       [] {
         add_veth("eth0.10");
         ss::set_value("lan_iface", std::string("eth0.10"));
       },
       std::nullopt,
       {.lan = "eth0.10"}},
      {"box address trimmed", [] {}, " 192.168.50.1 ", {.ip = "192.168.50.1"}},
      {"empty box address takes the layout's",
       [] { ss::set_value("lan_subnet", std::string("192.168.77.0/24")); },
       "",
       {.ip = "192.168.77.1"}},
      {"VLAN 11", [] { add_segment(11); }, std::nullopt, {.vlans = {11}}},
      {"VLANs 11 and 12",
       [] {
         add_segment(12);
         add_segment(11);
       },
       std::nullopt,
       {.vlans = {11, 12}}},
      {"PPPoE on", [] { ss::set_value("pppoe_enabled", true); }, std::nullopt, {.pppoe = true}},
      {"PPPoE on with segments",
       [] {
         ss::set_value("pppoe_enabled", true);
         add_segment(11);
       },
       std::nullopt,
       {.vlans = {11}, .pppoe = true}},
      {"sub-vendo admin on",
       [] {
         ss::set_value("sub_vendo_admin_access", true);
         ss::set_value("pppoe_enabled", true);
         add_segment(11);
       },
       std::nullopt,
       {.vlans = {11}, .pppoe = true, .admin_drops = false}},
      {"sub-vendo admin switch unreadable",
       [] {
         ss::set_value("sub_vendo_admin_access", true);
         ss::set_value("pppoe_enabled", true);
         add_segment(11);
         make_setting_unreadable("sub_vendo_admin_access");
       },
       std::nullopt,
       {.vlans = {11}, .pppoe = true}},
      {"gate open, degraded",
       [] { ss::set_value("lan_iface", std::string("eth9")); },
       std::nullopt,
       {.lan = "eth0.10", .gate_subnet = "192.168.1.0/24"}},
      {"gate open, enabled",
       [] { ss::set_value("wan_admin_enabled", true); },
       std::nullopt,
       {.gate_subnet = "192.168.1.0/24"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taluvex::testing::fresh_db();
    rv::init();
    fake_.answer("nmcli", "192.168.1.50/24\n");
    c.setup();
    LogCapture logs;
    const std::string text = nr::render(c.sbc_ip);
    EXPECT_EQ(shape(text), c.expected.text());
    EXPECT_TRUE(text.ends_with("}\n"));
    expect_nft_loads(text);

    const bool open = !c.expected.gate_subnet.empty();
    const taluvex::nft::WanAdminProbe probe = taluvex::nft::wan_admin_rule_present();
    EXPECT_TRUE(probe.known);
    EXPECT_EQ(probe.present, open);
    if (open) {
      EXPECT_EQ(probe.subnet, c.expected.gate_subnet);
    }
    if (open) {
      const bool degraded = c.name.ends_with("degraded");
      EXPECT_NE(
          text.find(degraded ? "        # DEGRADED-MODE RECOVERY: the configured LAN interface "
                               "is missing"
                             : "        # OPERATOR-ENABLED remote admin (wan_admin_enabled)"),
          std::string::npos);
      EXPECT_TRUE(logs.contains("nft: opening admin (8080) to the WAN subnet 192.168.1.0/24 (" +
                                std::string(degraded ? "degraded" : "enabled") +
                                ") — reachable at http://192.168.1.50:8080."));
    }
    if (c.name == "sub-vendo admin switch unreadable") {
      EXPECT_TRUE(logs.contains(
          "nft_ruleset render: sub_vendo_admin_access read failed (blocking, fail-secure): "));
    }
  }
  EXPECT_EQ(fs::path(nr::MANAGED_PATH), "/etc/nftables.conf");
}

TEST_F(NftRuleset, SegmentHeaderCarriesAnEmDash) {
  add_segment(11);
  EXPECT_NE(
      nr::render().find("\n        # --- Sub-vendo VLAN 11 (eth0.11) \u2014 10.0.11.0/24 ---\n"),
      std::string::npos);
}

TEST_F(NftRuleset, BrokenGateRecordStaysClosed) {
  const struct {
    taluvex::nm::Gate gate;
    std::string block_start;  // "" when no rule may be built
  } cases[] = {
      {{true, "192.168.1.0/24", "http://192.168.1.50:8080", "x"},
       "        # OPERATOR-ENABLED remote admin (wan_admin_enabled)."},
      {{true, "192.168.1.0/24", "", "enabled"}, ""},
      {{true, "192.168.1.50/24", "http://192.168.1.50:8080", "enabled"}, ""},
      {{true, "0.0.0.0/0 tcp dport 22", "http://x:8080", "enabled"}, ""},
      {{true, "", "http://x:8080", "degraded"}, ""},
      {{false, "192.168.1.0/24", "http://192.168.1.50:8080", "enabled"}, ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const std::string block = nr::wan_admin_block(c.gate);
    EXPECT_TRUE(block.starts_with(c.block_start)) << c.gate.subnet;
    EXPECT_EQ(block.empty(), c.block_start.empty()) << c.gate.subnet;
    EXPECT_EQ(logs.contains("nft: wan-admin check failed ("), c.gate.active && block.empty());
    EXPECT_TRUE(!block.empty() || !logs.contains("opening admin"));
  }
}

TEST_F(NftRuleset, RefusalsLeaveTheOldFileAndNoTemporary) {
  const std::string old_text = "# the previous ruleset\n";
  const struct Case {
    std::string name;
    std::function<void()> setup;
    std::optional<std::string> sbc_ip;
    std::string message_start;
    std::string log_line;
    nr::Failure failure;
  } cases[] = {
      {"segment VLAN 300",
       [] { exec_sql("INSERT INTO remote_vendos(vlan, subnet, created_at) VALUES (300, 'x', 1)"); },
       std::nullopt, "render failed: ", "nft_ruleset render failed: ", nr::Failure::value_refused},
      {"box address with a semicolon", [] {}, "10.0.10.1;",
       "render failed: unusable box address '10.0.10.1;'", "nft_ruleset render failed: ",
       nr::Failure::value_refused},
      // Not "no segments": that file would drop every segment's rules once loaded.
      {"segments that cannot be read",
       [] {
         add_segment(11);
         exec_sql("ALTER TABLE remote_vendos RENAME COLUMN vlan TO vlan_id");
       },
       std::nullopt, "render failed: sub-vendo read failed: no such column: vlan",
       "nft_ruleset render failed: sub-vendo read failed: no such column: vlan",
       nr::Failure::input_unreadable},
      // Not the defaults: a LAN on 192.168.50.0/24 would send every customer to 10.0.10.1.
      {"LAN subnet unreadable",
       [] {
         ss::set_value("lan_subnet", std::string("192.168.50.0/24"));
         make_setting_unreadable("lan_subnet");
       },
       std::nullopt, "render failed: setting lan_subnet could not be read",
       "nft_ruleset render failed: setting lan_subnet could not be read",
       nr::Failure::input_unreadable},
      {"LAN interface unreadable",
       [] {
         ss::set_value("lan_iface", std::string("eth1"));
         make_setting_unreadable("lan_iface");
       },
       std::nullopt, "render failed: setting lan_iface could not be read",
       "nft_ruleset render failed: setting lan_iface could not be read",
       nr::Failure::input_unreadable},
      // Not "PPPoE off": that file would drop the subscribers' forwarding.
      {"PPPoE switch unreadable",
       [] {
         ss::set_value("pppoe_enabled", true);
         make_setting_unreadable("pppoe_enabled");
       },
       std::nullopt, "render failed: setting pppoe_enabled could not be read",
       "nft_ruleset render failed: setting pppoe_enabled could not be read",
       nr::Failure::input_unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taluvex::testing::fresh_db();
    rv::init();
    write_file(nr::MANAGED_PATH, old_text);
    c.setup();
    LogCapture logs;
    const nr::Result result = nr::write_and_reload(c.sbc_ip);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with(c.message_start)) << result.message;
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_TRUE(logs.contains(c.log_line));
    EXPECT_EQ(read_file(nr::MANAGED_PATH), old_text);
    EXPECT_TRUE(stray_temporaries().empty());
    EXPECT_EQ(live_ruleset(), "");
  }
}

// The database locked by another writer past the busy time-out, as a long admin write or a
// restore holds it: the old file stays and nothing is loaded.
TEST_F(NftRuleset, ALockedDatabaseRendersAndLoadsNothing) {
  ss::set_value("lan_subnet", std::string("192.168.50.0/24"));
  write_file(nr::MANAGED_PATH, "# the previous ruleset\n");
  taluvex::testing::DatabaseLock lock;
  LogCapture logs;
  EXPECT_EQ(nr::write_and_reload(),
            (nr::Result{false, "render failed: setting lan_subnet could not be read",
                        nr::Failure::input_unreadable}));
  lock.release();
  EXPECT_EQ(read_file(nr::MANAGED_PATH), "# the previous ruleset\n");
  EXPECT_EQ(live_ruleset(), "");
  EXPECT_TRUE(stray_temporaries().empty());
}

TEST_F(NftRuleset, AnUnwritableDirectoryIsAWriteFailure) {
  write_file(nr::MANAGED_PATH, "old\n");
  {
    ScopedMount bind("/etc", "/etc", nullptr, MS_BIND);
    ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    LogCapture logs;
    const nr::Result result = nr::write_only();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with("write failed: ")) << result.message;
    EXPECT_TRUE(logs.contains("nft_ruleset write failed: "));
  }
  EXPECT_EQ(read_file(nr::MANAGED_PATH), "old\n");
  EXPECT_TRUE(stray_temporaries().empty());
}

// A stand-in bound over the nft binary, for answers the real one cannot be made to give.
TEST_F(NftRuleset, CheckAndLoadAnswers) {
  const std::string long_message = taluvex::text::encode_utf8(std::u32string(300, U'\u00e9'));
  // The live table's listing: none loaded, so nothing to carry, unless a case says otherwise.
  const std::string no_table =
      "[ \"$1\" = -j ] && { echo 'Error: No such file or directory' >&2; exit 1; }; ";
  const std::string accepted_check = "[ \"$1\" = -c ] && exit 0; ";
  // Refused at the check (the file kept out of place), as against refused at the load.
  constexpr nr::Failure NOT_PUT_IN_PLACE = nr::Failure::not_put_in_place;
  const struct Case {
    std::string script;
    nr::Result result;
    bool replaced;
    std::size_t nft_calls;
  } cases[] = {
      {"echo 'Error: syntax error, unexpected junk' >&2; exit 1",
       {false, "nft reload failed: Error: syntax error, unexpected junk", NOT_PUT_IN_PLACE},
       false,
       1},
      {"echo '  only on stdout  '; exit 1",
       {false, "nft reload failed: only on stdout", NOT_PUT_IN_PLACE},
       false,
       1},
      {"exit 1", {false, "nft reload failed: ", NOT_PUT_IN_PLACE}, false, 1},
      {"echo " + long_message + " >&2; exit 1",
       {false, "nft reload failed: " + taluvex::text::cut(long_message, 200), NOT_PUT_IN_PLACE},
       false,
       1},
      {no_table + accepted_check + "echo 'Error: Could not process rule' >&2; exit 1",
       {false, "nft reload failed: Error: Could not process rule"},
       true,
       3},
      {no_table + "exit 0", {true, ""}, true, 3},
      // A live table that cannot be read is never taken for one without customers: nothing
      // is loaded over it.
      {"[ \"$1\" = -j ] && { echo 'Error: cache initialization failed: Operation not "
       "permitted' >&2; exit 1; }; exit 0",
       {false,
        "nft reload refused: the live state could not be read: nft failed: Error: cache "
        "initialization failed: Operation not permitted"},
       true,
       2},
      {"[ \"$1\" = -j ] && { echo '{\"nftables\": [{\"set\": {\"name\": "
       "\"authorized_macs\", \"elem\": [{\"prefix\": {}}]}}]}'; exit 0; }; exit 0",
       {false,
        "nft reload refused: the live state could not be read: authorized_macs holds an "
        "element of an unknown form: {\"prefix\":{}}"},
       true,
       2},
  };
  ScopedMount nft_stand_in((fakebin() / "_fake").string(), taluvex::nft::NFT_BIN, nullptr, MS_BIND);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.substr(0, 60));
    fake_.script("nft", c.script);
    fs::remove(fake_.dir() / "calls.log");
    write_file(nr::MANAGED_PATH, "old\n");
    LogCapture logs;
    EXPECT_EQ(nr::write_and_reload(), c.result);
    EXPECT_EQ(read_file(nr::MANAGED_PATH) != "old\n", c.replaced);
    EXPECT_TRUE(stray_temporaries().empty());
    const auto calls = fake_.calls("nft");
    ASSERT_EQ(calls.size(), c.nft_calls);
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][1], "-c");
    EXPECT_EQ(calls[0][2], "-f");
    EXPECT_TRUE(fs::path(calls[0][3]).filename().string().starts_with(".nftables.conf.tmp"));
    if (c.nft_calls >= 2) {
      EXPECT_EQ(calls[1], (std::vector<std::string>{"nft", "-j", "list", "table", "inet",
                                                    "taluvex"}));
    }
    if (c.nft_calls == 3) {
      EXPECT_EQ(calls[2], (std::vector<std::string>{"nft", "-f", "/etc/nftables.conf"}));
    }
    if (c.result.message.starts_with("nft reload failed")) {
      EXPECT_TRUE(logs.contains("nft -f reload failed rc=1: " + c.result.message.substr(19)));
    } else if (!c.result.ok) {
      EXPECT_TRUE(logs.contains("nft -f reload refused: the live state could not be read: "));
    }
  }
}

TEST_F(NftRuleset, MissingNftIsAReloadErrorAndWritesNothing) {
  write_file(nr::MANAGED_PATH, "old\n");
  {
    ScopedMount hide_sbin("tmpfs", fs::path(taluvex::nft::NFT_BIN).parent_path(), "tmpfs", 0);
    LogCapture logs;
    const nr::Result result = nr::write_only();
    EXPECT_EQ(result, (nr::Result{false, "reload error: command not found: /usr/sbin/nft",
                                  nr::Failure::not_put_in_place}));
    EXPECT_TRUE(logs.contains("nft -f reload error: command not found: /usr/sbin/nft"));
  }
  EXPECT_EQ(read_file(nr::MANAGED_PATH), "old\n");
  EXPECT_TRUE(stray_temporaries().empty());
}

namespace {

// What a paying device has in the table at run time: let through with the time it has left, a
// board's bypass, a walled-garden address, its mark and its counters with their counts.
void put_runtime_state() {
  taluvex::nft::reset_client_mark_chain();
  taluvex::nft::reset_tether_chain();
  run_ok(
      {taluvex::nft::NFT_BIN, "-f", "-"},
      "add element inet taluvex authorized_macs { aa:bb:cc:dd:ee:01 timeout 300s }\n"
      "add element inet taluvex vendo_bypass { 02:00:00:00:0b:0d . 10.0.11.5 }\n"
      "add element inet taluvex walled_garden { 192.0.2.7 expires 20m }\n"
      "add element inet taluvex client_marks { \"eth1\" . 10.0.10.50 : 50 }\n"
      "add element inet taluvex tether_own { \"eth1\" . 10.0.10.50 counter packets 7 bytes 420 }\n"
      "add element inet taluvex tether_hop { \"eth1\" . 10.0.10.50 counter packets 2 bytes 120 "
      "}\n");
}

void expect_runtime_state_kept() {
  const auto set = taluvex::nft::read_authorized_macs();
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ((*set)[0].mac, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ((*set)[0].timeout_s, 300) << "its own time-out, not a new one";
  ASSERT_TRUE((*set)[0].expires_s.has_value());
  EXPECT_LE(*(*set)[0].expires_s, 300) << "the time it had left, not a fresh window";
  const std::string live = live_ruleset();
  EXPECT_NE(live.find("elements = { 02:00:00:00:0b:0d . 10.0.11.5 }"), std::string::npos) << live;
  // The walled-garden address was added by dnsmasq (with the set's own time-out) 40 minutes
  // before: it keeps the 20 it had left, not the set's whole hour, and not forever.
  const std::optional<std::int64_t> garden_left =
      taluvex::testing::nft_fixture::garden_time_left("192.0.2.7");
  ASSERT_TRUE(garden_left.has_value()) << live;
  EXPECT_LE(*garden_left, 20 * 60) << live;
  EXPECT_NE(live.find("\"eth1\" . 10.0.10.50 : 0x00000032"), std::string::npos) << live;
  const auto counts = taluvex::nft::read_tether_counters();
  ASSERT_TRUE(counts.contains("10.0.10.50"));
  EXPECT_EQ(counts.at("10.0.10.50"), (taluvex::nft::TetherCounts{7, 2}));
  EXPECT_EQ(chain_rules("client_mark").size(), 1u) << live;
  EXPECT_EQ(chain_rules("tether_watch").size(), 2u) << live;
}

}  // namespace

TEST_F(NftRuleset, ALoadKeepsTheRuntimeStateOfTheLiveTable) {
  // Nothing loaded yet (a boot): the file alone goes in.
  const mode_t old_mask = umask(077);
  LogCapture logs;
  const nr::Result first = nr::write_and_reload(" 10.0.10.1 ");
  umask(old_mask);
  EXPECT_EQ(first, (nr::Result{true, ""}));
  EXPECT_EQ(read_file(nr::MANAGED_PATH), nr::render());
  EXPECT_EQ(fs::status(nr::MANAGED_PATH).permissions(), static_cast<fs::perms>(0644));
  EXPECT_TRUE(stray_temporaries().empty());
  EXPECT_TRUE(logs.contains("nftables ruleset rewritten and reloaded (sbc_ip=10.0.10.1)"));
  EXPECT_EQ(live_ruleset().find("elements"), std::string::npos);

  // A reload of a box with a paying device, as the switches and the LAN repair make it, and a
  // load of the file as it stands, as the firewall unit makes it: the device keeps everything
  // the flush at the head of the file would take, and the file on disk stays as rendered.
  put_runtime_state();
  ss::set_value("lan_subnet", std::string("192.168.77.0/24"));
  logs.clear();
  EXPECT_TRUE(nr::write_and_reload().ok);
  EXPECT_TRUE(logs.contains("nftables ruleset rewritten and reloaded (sbc_ip=192.168.77.1)"));
  EXPECT_EQ(nr::ip_for_log(""), "192.168.77.1");
  EXPECT_EQ(nr::ip_for_log(std::nullopt), "192.168.77.1");
  EXPECT_NE(live_ruleset().find("ip daddr 192.168.77.1 accept"), std::string::npos);
  EXPECT_EQ(read_file(nr::MANAGED_PATH), nr::render());
  expect_runtime_state_kept();
  EXPECT_EQ(nr::load(nr::MANAGED_PATH), (nr::Result{true, ""}));
  expect_runtime_state_kept();
}

// A customer let through while a load runs, after it has read the live table and before it
// commits: the load must not take the device out again with the state it read before.
TEST_F(NftRuleset, ADeviceLetThroughDuringALoadStaysThrough) {
  ASSERT_TRUE(nr::write_and_reload().ok);
  const std::string mac = "aa:bb:cc:dd:ee:42";
  std::mutex mutex;
  std::condition_variable changed;
  bool writer_parked = false;  // waiting for the load, or done without waiting
  const auto park = [&] {
    {
      const std::lock_guard lock(mutex);
      writer_parked = true;
    }
    changed.notify_all();
  };
  const taluvex::nft::internal::ScopedSeams waiting({.before_waiting_for_a_load = park});
  std::jthread writer;
  {
    const nr::internal::ScopedLoadSeams read({.state_read = [&] {
      writer = std::jthread([&] {
        taluvex::nft::add_authorized_mac(mac, 3600);
        park();
      });
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return writer_parked; });
    }});
    EXPECT_EQ(nr::load(nr::MANAGED_PATH), (nr::Result{true, ""}));
  }
  writer.join();
  EXPECT_TRUE(taluvex::nft::authorized_mac_present(mac)) << live_ruleset();
}

// The flush and the state added back are one transaction: when the state cannot go in (the
// live table holds what the file's sets cannot take), nothing of the load commits.
TEST_F(NftRuleset, AStateTheFileCannotTakeLoadsNothing) {
  ASSERT_TRUE(nr::write_and_reload().ok);
  put_runtime_state();
  const std::string file = read_file(nr::MANAGED_PATH);
  const std::string untimed = replaced(
      file, "type ipv4_addr\n        flags timeout\n        timeout 1h\n", "type ipv4_addr\n");
  ASSERT_NE(untimed, file);
  write_file(nr::MANAGED_PATH, untimed + "# changed\n");
  const nr::Result refused = nr::load(nr::MANAGED_PATH);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.message.starts_with("nft reload failed: ")) << refused.message;
  EXPECT_NE(live_ruleset().find("192.0.2.7 expires"), std::string::npos);
  expect_runtime_state_kept();
  // The file alone loads: it was the state that could not go in.
  run_ok({taluvex::nft::NFT_BIN, "-f", nr::MANAGED_PATH});
}

// An upgrade's load over a table whose bypass knew boards by their address alone: those
// members cannot go into the new set, and are left for the bypass upkeep to add back by
// device; the rest of the state is carried and the load goes in.
TEST_F(NftRuleset, ALoadOverABypassOfAddressesAloneLeavesItOut) {
  ASSERT_TRUE(nr::write_only().ok);
  run_ok({taluvex::nft::NFT_BIN, "-f", "-"},
         "table inet taluvex {\n"
         "  set authorized_macs { type ether_addr; flags timeout; }\n"
         "  set vendo_bypass { type ipv4_addr; elements = { 10.0.11.5 } }\n"
         "}\n"
         "add element inet taluvex authorized_macs { aa:bb:cc:dd:ee:01 timeout 300s }\n");
  EXPECT_EQ(nr::load(nr::MANAGED_PATH), (nr::Result{true, ""}));
  const std::string live = live_ruleset();
  EXPECT_NE(live.find("type ether_addr . ipv4_addr"), std::string::npos) << live;
  EXPECT_EQ(live.find("10.0.11.5"), std::string::npos) << live;
  const auto set = taluvex::nft::read_authorized_macs();
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ((*set)[0].mac, "aa:bb:cc:dd:ee:01");
}

// The admin, the session daemon, the LAN-repair tool and the segment rebuild write from
// separate processes: the file is always one writer's whole text.
TEST_F(NftRuleset, ConcurrentWritersLeaveOneWholeRender) {
  const std::string text_a = nr::render("10.0.10.1");
  const std::string text_b = nr::render("10.0.10.2");
  constexpr int ROUNDS = 8;
  const auto spawn = [](const char* ip) {
    const pid_t pid = fork();
    if (pid == 0) {
      bool all_ok = true;
      for (int i = 0; i < ROUNDS; ++i) all_ok &= nr::write_only(ip).ok;
      _exit(all_ok ? 0 : 1);
    }
    return pid;
  };
  const std::vector<pid_t> children = {spawn("10.0.10.1"), spawn("10.0.10.2")};
  std::size_t running = children.size();
  std::size_t reads = 0;
  while (running > 0) {
    if (fs::exists(nr::MANAGED_PATH)) {
      const std::string seen = read_file(nr::MANAGED_PATH);
      ASSERT_TRUE(seen == text_a || seen == text_b) << seen;
      ++reads;
    }
    int status = 0;
    if (waitpid(-1, &status, WNOHANG) > 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      --running;
    }
  }
  EXPECT_GT(reads, 0u);
  EXPECT_TRUE(stray_temporaries().empty());
}

// PPPoE WAN: the public address on the WAN's PPP interface, a customer behind eth1, and a
// subscriber of the box's own PPPoE server on "ppp3", with the box's services listening on
// every address. From the internet the portal, the admin and the router API are closed, also
// with the WAN-admin switch on; customers and subscribers go out translated; the subscriber's
// interface stays a LAN one: its portal answers, the admin does not.
TEST_F(NftRuleset, APppWanIsGuardedAndTranslatedAndSubscribersStayLan) {
  namespace tt = taluvex::testing;
  run_ok({"ip", "link", "delete", "eth1"});
  tt::link_gateway(taluvex::nm::WAN_PPP_IFACE, {"10.0.10.60/24"});
  taluvex::testing::link_namespace("ppp3", "10.0.20.1/24", "sub", {"10.0.20.5/24"}, "default",
                                   "10.0.20.1");
  ss::set_value("pppoe_enabled", true);
  ss::set_value("wan_admin_enabled", true);
  fake_.answer("nmcli", std::string(tt::BOX_WAN_IP) + "/32\n");
  ASSERT_TRUE(nr::write_and_reload().ok);
  taluvex::nft::add_authorized_mac(tt::lan_client_mac(), 600);
  tt::mark_clients({"10.0.10.60"});
  std::vector<tt::Fd> services;
  for (const int port : {80, 8080, 8728}) services.push_back(tt::tcp_listener("", "0.0.0.0", port));

  for (const int port : {80, 8080, 8728}) {
    EXPECT_FALSE(tt::tcp_connect(tt::INET_NS, "", tt::BOX_WAN_IP, port, tt::SILENCE)) << port;
  }
  EXPECT_TRUE(tt::tcp_connect("sub", "", "10.0.20.1", 80));
  EXPECT_FALSE(tt::tcp_connect("sub", "", "10.0.20.1", 8080, tt::SILENCE));

  EXPECT_EQ(tt::open_flows("10.0.10.60").tcp_peer, tt::BOX_WAN_IP);
  EXPECT_EQ(tt::open_flows("10.0.20.5", "sub").tcp_peer, tt::BOX_WAN_IP);
}
