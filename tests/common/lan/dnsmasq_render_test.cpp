// The managed dnsmasq file: its exact text from inputs given by hand, the inputs read from a
// real state database with the groups that come and go with the settings, reservations and
// segments, a read that fails reported as such, and the real dnsmasq's syntax check of every
// rendered case.
#include "common/lan/dnsmasq_render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/lan/address_reservations.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/config/settings_store.hpp"
#include "common/base/text.hpp"
#include "support.hpp"

namespace dr = taluvex::dnsmasq_render;
namespace res = taluvex::address_reservations;
namespace rv = taluvex::remote_vendos;
namespace ss = taluvex::settings_store;
namespace fs = std::filesystem;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::put_reservation_row;
using taluvex::testing::write_file;

namespace {

constexpr double PINNED_TIME = 1767323045;  // 2026-01-02 03:04:05 UTC
constexpr const char* PINNED_STAMP = "# Rendered by SBC v1.6.16 at 2026-01-02 03:04:05 UTC";

// The file as every LAN-side save writes it: the inputs read now, rendered.
std::string rendered() { return dr::render(dr::read_inputs()); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = taluvex::text::split(text, '\n');
  EXPECT_EQ(lines.back(), "") << "the text ends with one line feed";
  lines.pop_back();
  return lines;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// The real dnsmasq's own check of the file, as its start would read it.
void expect_dnsmasq_accepts(const std::string& text) {
  const taluvex::testing::TempDir dir;
  const fs::path conf = dir.path() / "taluvex.conf";
  write_file(conf, text);
  const auto r = taluvex::command::run({"dnsmasq", "--test", "--conf-file=" + conf.string()});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << text;
}

void use_utc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// A small box: the default settings but the walled garden's domains, two reservations and one
// segment.
dr::Inputs small_box() {
  dr::Inputs in;
  in.rendered_at = static_cast<std::int64_t>(PINNED_TIME);
  in.lan_iface = "eth1";
  in.lan = *taluvex::ipv4::parse_network("10.0.10.0/24");
  in.dns_upstream = "8.8.8.8, 8.8.4.4";
  in.pool_start = "10.0.10.100";
  in.pool_end = "10.0.10.250";
  in.lease_hours = 12;
  in.walled_garden_enabled = true;
  in.walled_garden_domains = "example.com, portal.example.net";
  in.reservations = {{1, "aa:bb:cc:00:00:01", "10.0.10.20", "ESP VENDO 1", 1, 1},
                     {2, "aa:bb:cc:00:00:02", "10.0.11.30", "", 1, 1}};
  rv::Segment segment;
  segment.vlan = 11;
  in.segments = {segment};
  return in;
}

class DnsmasqRender : public taluvex::testing::StateDbTest {
 protected:
  DnsmasqRender() : StateDbTest(PINNED_TIME) {}
  void SetUp() override {
    StateDbTest::SetUp();
    res::init();
    rv::init();
    use_utc();
    if (!fs::exists("/sys/class/net/eth1")) {
      taluvex::testing::run_ok({"ip", "link", "add", "eth1", "type", "veth", "peer", "name",
                                "eth1-peer"});
    }
  }

  // Walled garden off, no reservation, no segment.
  static void bare_box() { ss::set_value("walled_garden_enabled", std::string("false")); }
};

}  // namespace

// The text is the inputs' alone: no database, no host.
TEST(DnsmasqRenderText, GoldenFileOfASmallBox) {
  use_utc();
  const std::vector<std::string> expected = {
      "# Taluvex SBC — dnsmasq config (managed by taluvex-admin)",
      "#",
      "# DO NOT EDIT BY HAND — this file is regenerated whenever the operator",
      "# changes LAN-side settings from the admin /system page. Any manual",
      "# edits will be lost on the next save.",
      "#",
      "(time stamp)",
      "",
      "interface=eth1",
      "bind-dynamic",
      "",
      "# DHCP pool — operator-configurable on the admin /system page, under DHCP Pool.",
      "# class_minor_for_ip() in services/common/tc derives a per-client",
      "# tc class minor from the last octet, so the pool range bounds the",
      "# tc class ID space.",
      "dhcp-range=10.0.10.100,10.0.10.250,12h",
      "",
      "# DHCP options handed to customers via their lease.",
      "dhcp-option=option:router,10.0.10.1",
      "dhcp-option=option:dns-server,10.0.10.1",
      "",
      "# Upstream DNS forwarders — operator-configurable on the admin /system page.",
      "# dnsmasq caches replies so this doubles as a local resolver cache.",
      "no-resolv",
      "server=8.8.8.8",
      "server=8.8.4.4",
      "",
      "# Walled garden — 2 domains reachable without a voucher.",
      "nftset=/example.com/4#inet#taluvex#walled_garden",
      "nftset=/portal.example.net/4#inet#taluvex#walled_garden",
      "max-cache-ttl=300",
      "max-ttl=300",
      "",
      "# Static DHCP reservations (2 configured).",
      "dhcp-host=aa:bb:cc:00:00:01,10.0.10.20,ESP-VENDO-1",
      "dhcp-host=aa:bb:cc:00:00:02,10.0.11.30",
      "",
      "# === Sub-vendo customer VLANs (1 configured) — multi-vendo layout, one tagged VLAN per "
      "sub-vendo on the eth0 trunk ===",
      "",
      "# Sub-vendo VLAN 11 (eth0.11) — 10.0.11.0/24",
      "interface=eth0.11",
      "dhcp-range=set:lan11,10.0.11.100,10.0.11.250,12h",
      "dhcp-option=tag:lan11,option:router,10.0.11.1",
      "dhcp-option=tag:lan11,option:dns-server,10.0.11.1",
      "",
      "# Log dnsmasq via journald (its default).",
      "log-async",
  };
  const std::string text = dr::render(small_box());
  std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  EXPECT_EQ(lines[6], PINNED_STAMP);
  lines[6] = "(time stamp)";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
  }
  expect_dnsmasq_accepts(text);
}

// The same box stored: what read_inputs gathers renders the same text.
TEST_F(DnsmasqRender, InputsOfTheStoredSmallBox) {
  ss::set_value("walled_garden_domains", std::string("example.com, portal.example.net"));
  res::add("AA-BB-CC-00-00-01", "10.0.10.20", "ESP VENDO 1");
  res::add("aa:bb:cc:00:00:02", "10.0.11.30", "");
  rv::insert_row(11);
  EXPECT_EQ(rendered(), dr::render(small_box()));
}

// A failed read is reported with what could not be read, never rendered as the defaults with
// no reservations and no segments.
TEST_F(DnsmasqRender, ReadInputsReportsWhatCouldNotBeRead) {
  const auto failure = [] {
    try {
      dr::read_inputs();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("(read)");
  };
  exec_sql("ALTER TABLE remote_vendos RENAME COLUMN vlan TO vlan_id");
  EXPECT_EQ(failure(), "sub-vendo read failed: no such column: vlan");
  exec_sql("ALTER TABLE address_reservations RENAME COLUMN ip TO address");
  EXPECT_EQ(failure(), "reservation read failed: no such column: ip");
  taluvex::testing::remove_db();
  LogCapture logs;
  EXPECT_EQ(failure(), "setting lan_dns_upstream could not be read");
  EXPECT_TRUE(logs.contains("settings_store.get lan_dns_upstream: db read failed: "));
}

TEST_F(DnsmasqRender, BareBoxIsTheFixedGroupsAndDefaultUpstreams) {
  bare_box();
  const std::string text = rendered();
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 29u) << text;
  EXPECT_EQ(lines[23], "no-resolv");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 24, lines.end()),
            (std::vector<std::string>{"server=8.8.8.8", "server=8.8.4.4", "",
                                      "# Log dnsmasq via journald (its default).", "log-async"}));
  EXPECT_TRUE(text.ends_with("log-async\n") && !text.ends_with("\n\n"));
  expect_dnsmasq_accepts(text);
}

TEST_F(DnsmasqRender, TimeStampIsTheLocalTimeOfTheCall) {
  setenv("TZ", "Asia/Manila", 1);
  tzset();
  EXPECT_EQ(lines_of(rendered())[6], "# Rendered by SBC v1.6.16 at 2026-01-02 11:04:05 PST");
}

TEST_F(DnsmasqRender, PrimaryInterfaceIsTheEffectiveOneAndAlwaysTheFirst) {
  ss::set_value("lan_iface", std::string("eth7"));  // absent: the management VLAN serves
  rv::insert_row(12);
  rv::insert_row(11);
  const std::string text = rendered();
  EXPECT_EQ(
      lines_starting(text, "interface="),
      (std::vector<std::string>{"interface=eth0.10", "interface=eth0.11", "interface=eth0.12"}));
  expect_dnsmasq_accepts(text);
}

TEST_F(DnsmasqRender, WalledGardenDomains) {
  const struct {
    const char* enabled;
    const char* domains;
    std::vector<std::string> names;
  } cases[] = {
      {"true", "*.Example.COM. ,  example.com", {"example.com"}},
      {"true",
       "a.example.org\u00A0b.example.org,,c-1.example.net",
       {"a.example.org", "b.example.org", "c-1.example.net"}},
      {"true", "", {}},
      {"false", "example.com", {}},
  };
  for (const auto& c : cases) {
    ss::set_value("walled_garden_enabled", std::string(c.enabled));
    ss::set_value("walled_garden_domains", std::string(c.domains));
    const std::string text = rendered();
    std::vector<std::string> expected;
    for (const std::string& name : c.names) {
      expected.push_back("nftset=/" + name + "/4#inet#taluvex#walled_garden");
    }
    EXPECT_EQ(lines_starting(text, "nftset="), expected) << c.domains;
    // Answers kept short only while the garden has addresses to refresh.
    const std::vector<std::string> short_answers{"max-cache-ttl=300", "max-ttl=300"};
    EXPECT_EQ(lines_starting(text, "max-"),
              c.names.empty() ? std::vector<std::string>{} : short_answers)
        << c.domains;
    EXPECT_EQ(text.find("# Walled garden") != std::string::npos, !c.names.empty()) << c.domains;
    if (!c.names.empty()) {
      EXPECT_NE(text.find(fmt::format("# Walled garden — {} domains", c.names.size())),
                std::string::npos);
    }
    expect_dnsmasq_accepts(text);
  }
}

TEST_F(DnsmasqRender, LeaseTimeIsTheSameOnEveryRange) {
  rv::insert_row(11);
  const struct {
    const char* stored;  // nullptr: no row
    const char* lease;
  } cases[] = {
      {nullptr, "12h"}, {"0", "12h"}, {"169", "12h"},  {"-3", "12h"},
      {"soon", "12h"},  {"1", "1h"},  {"168", "168h"}, {" 24 ", "24h"},
  };
  for (const auto& c : cases) {
    exec_sql("DELETE FROM config WHERE key = 'lan_dhcp_lease_hours'");
    if (c.stored) put_config("lan_dhcp_lease_hours", c.stored);
    const std::string text = rendered();
    const std::vector<std::string> ranges = lines_starting(text, "dhcp-range=");
    ASSERT_EQ(ranges.size(), 2u);
    for (const std::string& range : ranges) {
      EXPECT_TRUE(range.ends_with(std::string(",") + c.lease)) << range;
    }
    expect_dnsmasq_accepts(text);
  }
}

TEST_F(DnsmasqRender, UpstreamServers) {
  const struct {
    const char* stored;
    std::vector<std::string> servers;
  } cases[] = {
      {" , ,, ", {"server=8.8.8.8", "server=8.8.4.4"}},
      {"", {"server=8.8.8.8", "server=8.8.4.4"}},
      {"1.1.1.1, ,9.9.9.9 ", {"server=1.1.1.1", "server=9.9.9.9"}},
      {"not-an-address", {"server=8.8.8.8", "server=8.8.4.4"}},
  };
  for (const auto& c : cases) {
    put_config("lan_dns_upstream", c.stored);
    const std::string text = rendered();
    EXPECT_EQ(lines_starting(text, "server="), c.servers) << c.stored;
    expect_dnsmasq_accepts(text);
  }
}

TEST_F(DnsmasqRender, PoolOutsideTheCurrentLanFallsBackInsideIt) {
  ss::set_value("lan_subnet", std::string("192.168.50.0/24"));
  {
    // No pool stored: the settings' defaults lie in 10.0.10.0/24.
    LogCapture logs;
    EXPECT_EQ(lines_starting(rendered(), "dhcp-range="),
              std::vector<std::string>{"dhcp-range=192.168.50.100,192.168.50.250,12h"});
    EXPECT_TRUE(
        logs.contains("dnsmasq render: lan_dhcp_pool_start '10.0.10.100' is not an address in "
                      "192.168.50.0/24; using 192.168.50.100"));
  }
  put_config("lan_dhcp_pool_start", "192.168.50.120");
  put_config("lan_dhcp_pool_end", "192.168.50.0200");  // unusable: read back as the default
  const std::string text = rendered();
  EXPECT_EQ(lines_starting(text, "dhcp-range="),
            std::vector<std::string>{"dhcp-range=192.168.50.120,192.168.50.250,12h"});
  EXPECT_EQ(lines_starting(text, "dhcp-option=option:router,"),
            std::vector<std::string>{"dhcp-option=option:router,192.168.50.1"});
  expect_dnsmasq_accepts(text);
}

TEST_F(DnsmasqRender, ReservationLines) {
  bare_box();
  const struct {
    const char* mac;
    const char* ip;
    const char* label;
    const char* line;  // nullptr: skipped with a warning
  } cases[] = {
      {"02:00:00:00:00:01", "10.0.10.11", "ESP VENDO 1",
       "02:00:00:00:00:01,10.0.10.11,ESP-VENDO-1"},
      {"02:00:00:00:00:02", "10.0.10.12", "!!! ...", "02:00:00:00:00:02,10.0.10.12"},
      {"02:00:00:00:00:03", "10.0.10.13", "a  b__c--d", "02:00:00:00:00:03,10.0.10.13,a-b-c-d"},
      {"02:00:00:00:00:04", "10.0.10.14", " -Till\u00A0#2- ",
       "02:00:00:00:00:04,10.0.10.14,Till-2"},
      // Names dnsmasq would take for a lease time or a keyword are left off.
      {"02:00:00:00:00:05", "10.0.10.15", "5", "02:00:00:00:00:05,10.0.10.15"},
      {"02:00:00:00:00:06", "10.0.10.16", "12h", "02:00:00:00:00:06,10.0.10.16"},
      {"02:00:00:00:00:07", "10.0.10.17", "3W", "02:00:00:00:00:07,10.0.10.17"},
      {"02:00:00:00:00:08", "10.0.10.18", "(007)", "02:00:00:00:00:08,10.0.10.18"},
      {"02:00:00:00:00:09", "10.0.10.19", "infinite", "02:00:00:00:00:09,10.0.10.19"},
      {"02:00:00:00:00:0a", "10.0.10.20", "ignore", "02:00:00:00:00:0a,10.0.10.20"},
      {"02:00:00:00:00:0b", "10.0.10.21", "Ignore", "02:00:00:00:00:0b,10.0.10.21,Ignore"},
      {"02:00:00:00:00:0c", "10.0.10.22", "12 h", "02:00:00:00:00:0c,10.0.10.22,12-h"},
      {"02:00:00:00:00:0d", "10.0.10.23", "h", "02:00:00:00:00:0d,10.0.10.23,h"},
      {"02:00:00:00:00:0e", "10.0.10.24", "12hours", "02:00:00:00:00:0e,10.0.10.24,12hours"},
      // Rows that are not in canonical form.
      {"02:00:00:00:00:0F", "10.0.10.25", "upper", nullptr},
      {"02-00-00-00-00-10", "10.0.10.26", "hyphens", nullptr},
      {"", "10.0.10.27", "no mac", nullptr},
      {"02:00:00:00:00:12", "10.0.10.028", "leading zero", nullptr},
      {"02:00:00:00:00:13", " 10.0.10.29", "blank", nullptr},
      {"02:00:00:00:00:14", "", "no address", nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    put_reservation_row(c.mac, c.ip, c.label);
    if (c.line) expected.push_back(std::string("dhcp-host=") + c.line);
  }
  const std::string long_label(100, 'x');
  put_reservation_row("02:00:00:00:00:15", "10.0.10.35", long_label);
  expected.push_back("dhcp-host=02:00:00:00:00:15,10.0.10.35," + std::string(63, 'x'));

  LogCapture logs;
  const std::string text = rendered();
  EXPECT_EQ(lines_starting(text, "dhcp-host="), expected);
  EXPECT_NE(text.find(fmt::format("# Static DHCP reservations ({} configured).", expected.size())),
            std::string::npos);
  EXPECT_EQ(logs.count("dnsmasq render: reservation id="), 6u);
  EXPECT_TRUE(
      logs.contains("dnsmasq render: reservation id=15 skipped: MAC '02:00:00:00:00:0F' "
                    "or address '10.0.10.25' is not in canonical form"));
  expect_dnsmasq_accepts(text);
}

TEST_F(DnsmasqRender, OnlyUnusableReservationsLeaveTheGroupOut) {
  bare_box();
  const std::string without = rendered();
  put_reservation_row("02:00:00:00:00:0F", "10.0.10.25", "upper");
  EXPECT_EQ(rendered(), without);
  exec_sql("DROP TABLE address_reservations");  // an unreadable store: no group either
  EXPECT_EQ(rendered(), without);
}

TEST_F(DnsmasqRender, SegmentStanzasInVlanOrderWithTheirOwnPools) {
  bare_box();
  rv::insert_row(200);
  rv::insert_row(12);
  rv::set_pool(12, 50, 60);
  const std::string text = rendered();
  const std::string stanzas =
      "\n# === Sub-vendo customer VLANs (2 configured) — multi-vendo layout, one tagged VLAN per "
      "sub-vendo on the eth0 trunk ===\n"
      "\n# Sub-vendo VLAN 12 (eth0.12) — 10.0.12.0/24\ninterface=eth0.12\n"
      "dhcp-range=set:lan12,10.0.12.50,10.0.12.60,12h\n"
      "dhcp-option=tag:lan12,option:router,10.0.12.1\n"
      "dhcp-option=tag:lan12,option:dns-server,10.0.12.1\n"
      "\n# Sub-vendo VLAN 200 (eth0.200) — 10.0.200.0/24\ninterface=eth0.200\n"
      "dhcp-range=set:lan200,10.0.200.100,10.0.200.250,12h\n"
      "dhcp-option=tag:lan200,option:router,10.0.200.1\n"
      "dhcp-option=tag:lan200,option:dns-server,10.0.200.1\n"
      "\n# Log dnsmasq via journald (its default).\nlog-async\n";
  EXPECT_TRUE(text.ends_with(stanzas)) << text;
  expect_dnsmasq_accepts(text);
}

TEST_F(DnsmasqRender, AFailingSegmentReadDropsTheGroupWithAWarning) {
  bare_box();
  const std::string without = rendered();
  rv::insert_row(11);
  exec_sql("INSERT INTO remote_vendos(vlan, subnet, created_at) VALUES (300, 'x', 1)");
  LogCapture logs;
  EXPECT_EQ(rendered(), without);
  ASSERT_EQ(logs.count("dnsmasq render: sub-vendo read failed (continuing with none): "), 1u)
      << taluvex::text::join(logs.lines(), "\n");
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"WARNING"});
}
