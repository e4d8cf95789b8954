// The managed dnsmasq file over a real state database: its exact text, the groups that come
// and go with the settings, reservations and segments, and the real dnsmasq's syntax check of
// every rendered case; then the write, the restart and the lease release through a fake
// systemctl, and several processes applying at once.
#include "common/lan/dnsmasq_render.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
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
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

constexpr double PINNED_TIME = 1767323045;  // 2026-01-02 03:04:05 UTC
constexpr const char* PINNED_STAMP = "# Rendered by SBC v1.6.16 at 2026-01-02 03:04:05 UTC";

void run_ok(const std::vector<std::string>& argv) {
  const auto r = taluvex::command::run(argv);
  ASSERT_TRUE(r.ok()) << taluvex::command::describe(argv) << ": " << r.message();
}

// A row as an older release may have left it, past the store's checks.
void put_reservation_row(const std::string& mac, const std::string& ip, const std::string& label) {
  SQLite::Database conn = taluvex::db::open_db(false);
  SQLite::Statement q(conn,
                      "INSERT INTO address_reservations(mac, ip, label, created_at, updated_at) "
                      "VALUES (?, ?, ?, 1, 1)");
  q.bind(1, mac);
  q.bind(2, ip);
  q.bind(3, label);
  q.exec();
}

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

class DnsmasqRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    taluvex::testing::fresh_db();
    res::init();
    rv::init();
    setenv("TZ", "UTC", 1);
    tzset();
    taluvex::clock::pin(PINNED_TIME);
    if (!fs::exists("/sys/class/net/eth1")) {
      run_ok({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1-peer"});
    }
  }
  void TearDown() override { taluvex::clock::unpin(); }

  // Walled garden off, no reservation, no segment.
  static void bare_box() { ss::set_value("walled_garden_enabled", std::string("false")); }
};

}  // namespace

TEST_F(DnsmasqRender, GoldenFileOfASmallBox) {
  ss::set_value("walled_garden_domains", std::string("example.com, portal.example.net"));
  res::add("AA-BB-CC-00-00-01", "10.0.10.20", "ESP VENDO 1");
  res::add("aa:bb:cc:00:00:02", "10.0.11.30", "");
  rv::insert_row(11);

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
  const std::string text = dr::render();
  std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  EXPECT_EQ(lines[6], PINNED_STAMP);
  lines[6] = "(time stamp)";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
  }
  expect_dnsmasq_accepts(text);
}

TEST_F(DnsmasqRender, BareBoxIsTheFixedGroupsAndDefaultUpstreams) {
  bare_box();
  const std::string text = dr::render();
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
  EXPECT_EQ(lines_of(dr::render())[6], "# Rendered by SBC v1.6.16 at 2026-01-02 11:04:05 PST");
}

TEST_F(DnsmasqRender, PrimaryInterfaceIsTheEffectiveOneAndAlwaysTheFirst) {
  ss::set_value("lan_iface", std::string("eth7"));  // absent: the management VLAN serves
  rv::insert_row(12);
  rv::insert_row(11);
  const std::string text = dr::render();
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
    const std::string text = dr::render();
    std::vector<std::string> expected;
    for (const std::string& name : c.names) {
      expected.push_back("nftset=/" + name + "/4#inet#taluvex#walled_garden");
    }
    EXPECT_EQ(lines_starting(text, "nftset="), expected) << c.domains;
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
    const std::string text = dr::render();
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
    const std::string text = dr::render();
    EXPECT_EQ(lines_starting(text, "server="), c.servers) << c.stored;
    expect_dnsmasq_accepts(text);
  }
}

TEST_F(DnsmasqRender, PoolOutsideTheCurrentLanFallsBackInsideIt) {
  ss::set_value("lan_subnet", std::string("192.168.50.0/24"));
  {
    // No pool stored: the settings' defaults lie in 10.0.10.0/24.
    LogCapture logs;
    EXPECT_EQ(lines_starting(dr::render(), "dhcp-range="),
              std::vector<std::string>{"dhcp-range=192.168.50.100,192.168.50.250,12h"});
    EXPECT_TRUE(
        logs.contains("dnsmasq render: lan_dhcp_pool_start '10.0.10.100' is not an address in "
                      "192.168.50.0/24; using 192.168.50.100"));
  }
  put_config("lan_dhcp_pool_start", "192.168.50.120");
  put_config("lan_dhcp_pool_end", "192.168.50.0200");  // unusable: read back as the default
  const std::string text = dr::render();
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
  const std::string text = dr::render();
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
  const std::string without = dr::render();
  put_reservation_row("02:00:00:00:00:0F", "10.0.10.25", "upper");
  EXPECT_EQ(dr::render(), without);
  exec_sql("DROP TABLE address_reservations");  // an unreadable store: no group either
  EXPECT_EQ(dr::render(), without);
}

TEST_F(DnsmasqRender, SegmentStanzasInVlanOrderWithTheirOwnPools) {
  bare_box();
  rv::insert_row(200);
  rv::insert_row(12);
  rv::set_pool(12, 50, 60);
  const std::string text = dr::render();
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
  const std::string without = dr::render();
  rv::insert_row(11);
  exec_sql("INSERT INTO remote_vendos(vlan, subnet, created_at) VALUES (300, 'x', 1)");
  LogCapture logs;
  EXPECT_EQ(dr::render(), without);
  ASSERT_EQ(logs.count("dnsmasq render: sub-vendo read failed (continuing with none): "), 1u)
      << taluvex::text::join(logs.lines(), "\n");
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"WARNING"});
}

namespace {

fs::path managed() { return dr::MANAGED_PATH; }
fs::path leases() { return dr::LEASE_FILE; }

// Temporary files a writer left beside the target.
std::vector<std::string> stray_temporaries(const fs::path& target) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("." + target.filename().string() + ".tmp")) names.push_back(name);
  }
  return names;
}

using Calls = std::vector<std::vector<std::string>>;

class DnsmasqApply : public DnsmasqRender {
 protected:
  void SetUp() override {
    DnsmasqRender::SetUp();
    fs::remove_all(managed());
    fs::remove_all(leases());
  }
  FakeCommands fake_;
};

}  // namespace

TEST_F(DnsmasqApply, WriteOnlyReplacesTheFileWithMode0644AndTouchesNoService) {
  write_file(managed(), "old\n");
  const mode_t old_mask = umask(077);
  const dr::Result result = dr::write_only();
  umask(old_mask);
  EXPECT_EQ(result, (dr::Result{true, ""}));
  EXPECT_EQ(read_file(managed()), dr::render());
  EXPECT_EQ(fs::status(managed()).permissions(), static_cast<fs::perms>(0644));
  EXPECT_TRUE(stray_temporaries(managed()).empty());
  EXPECT_TRUE(fake_.calls().empty());
}

// The distribution's dnsmasq reads every file of /etc/dnsmasq.d but a few package leftovers,
// so a temporary that a power cut leaves behind must have a name its conf-dir skips.
TEST_F(DnsmasqApply, ATemporaryLeftByAPowerCutIsNotReadByDnsmasq) {
  res::add("02:00:00:00:00:01", "10.0.10.42");
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, managed().parent_path().c_str(), IN_CREATE), 0);
  ASSERT_TRUE(dr::write_only().ok);
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof events);
  close(watch);
  ASSERT_GT(got, 0);
  const auto* created = reinterpret_cast<const inotify_event*>(events);
  ASSERT_GT(created->len, 0u);
  const std::string temporary = created->name;

  const auto check_directory = [] {
    return taluvex::command::run(
        {"dnsmasq", "--test", "--conf-file=/dev/null",
         "--conf-dir=" + managed().parent_path().string() + ",.dpkg-dist,.dpkg-old,.dpkg-new"});
  };
  const fs::path left = managed().parent_path() / temporary;
  write_file(left, read_file(managed()));
  const auto with_leftover = check_directory();
  EXPECT_TRUE(with_leftover.ok()) << temporary << ": " << with_leftover.message();
  // Read as configuration, the same text twice would stop dnsmasq.
  fs::rename(left, managed().string() + ".tmp");
  EXPECT_FALSE(check_directory().ok());
  fs::remove(managed().string() + ".tmp");
}

TEST_F(DnsmasqApply, AFailedWriteKeepsTheOldFileAndRestartsNothing) {
  // A directory in the file's place: the rename over it fails.
  fs::create_directory(managed());
  LogCapture logs;
  const dr::Result written = dr::write_only();
  EXPECT_FALSE(written.ok);
  EXPECT_TRUE(written.message.starts_with("write failed: ")) << written.message;
  EXPECT_TRUE(logs.contains("dnsmasq config write failed: "));
  EXPECT_EQ(dr::write_and_reload(), written);
  EXPECT_TRUE(fs::is_directory(managed()));
  EXPECT_TRUE(stray_temporaries(managed()).empty());
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(DnsmasqApply, ReloadIsARestartOfTheUnit) {
  LogCapture logs;
  EXPECT_EQ(dr::write_and_reload(), (dr::Result{true, ""}));
  EXPECT_EQ(fake_.calls(), (Calls{{"systemctl", "restart", "dnsmasq"}}));
  EXPECT_TRUE(logs.contains("dnsmasq config rewritten and restarted"));
  EXPECT_EQ(read_file(managed()), dr::render());
}

TEST_F(DnsmasqApply, RestartFailureMessages) {
  const std::string long_text(300, 'e');
  const struct {
    std::string script;
    dr::Result result;
  } cases[] = {
      {"echo 'all fine'; exit 0", {true, ""}},
      {"echo '  Job for dnsmasq.service failed.  ' >&2; echo ignored; exit 1",
       {false, "dnsmasq restart failed: Job for dnsmasq.service failed."}},
      {"printf '\\n unit not found \\n'; exit 5",
       {false, "dnsmasq restart failed: unit not found"}},
      {"echo ' ' >&2; echo 'not used'; exit 1",
       {false, "dnsmasq restart failed: systemctl restart dnsmasq rc=1"}},
      {"exit 3", {false, "dnsmasq restart failed: systemctl restart dnsmasq rc=3"}},
      {"kill -TERM $$", {false, "dnsmasq restart failed: systemctl restart dnsmasq rc=-15"}},
      {"echo " + long_text + "; exit 1",
       {false, "dnsmasq restart failed: " + long_text.substr(0, 200)}},
  };
  for (const auto& c : cases) {
    fs::remove(managed());
    fake_.script("systemctl", c.script);
    LogCapture logs;
    EXPECT_EQ(dr::write_and_reload(), c.result) << c.script;
    EXPECT_TRUE(fs::exists(managed())) << "the new file stays in place";
    if (!c.result.ok) {
      EXPECT_TRUE(logs.contains("dnsmasq restart after config rewrite failed: " +
                                c.result.message.substr(24)));
    }
  }
}

TEST_F(DnsmasqApply, MissingSystemctlIsAnError) {
  const taluvex::testing::TempDir empty;
  const std::string path = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  const dr::Result result = dr::write_and_reload();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(result, (dr::Result{false,
                                "dnsmasq restart failed: systemctl restart dnsmasq error: "
                                "command not found: systemctl"}));
}

TEST_F(DnsmasqApply, ReleaseRefusesAMalformedMacAndRunsNothing) {
  const std::optional<std::string_view> macs[] = {
      std::nullopt, "", "   ", "aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:f", "aa:bb:cc:dd:ee:ff:0"};
  for (const auto& mac : macs) {
    EXPECT_EQ(dr::release_lease(mac), (dr::Result{false, "invalid MAC"})) << mac.value_or("None");
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(DnsmasqApply, ReleaseDropsEveryLineOfTheMacBetweenStopAndStart) {
  // The edit must happen while dnsmasq is stopped: the fake records the file at each call.
  fake_.script("systemctl", "echo \"$1: $(grep -ci aa:bb:cc:dd:ee:ff " + leases().string() +
                                ")\" >> \"$TALUVEX_FAKE_DIR/seen\"");
  const std::string kept =
      "1767400000 11:22:33:44:55:66 10.0.10.101 phone 01:11:22:33:44:55:66\n"
      "duid 00:01:00:01:2c:5f:3a:10:52:54:00:12:34:56\n"
      "lonely\n"
      "1767400100 aa:bb:cc:dd:ee:f0 10.0.10.103 * *\n";
  write_file(leases(),
             "1767400000 11:22:33:44:55:66 10.0.10.101 phone 01:11:22:33:44:55:66\n"
             "1767400050 aa:bb:cc:dd:ee:ff 10.0.10.102 tablet *\n"
             "duid 00:01:00:01:2c:5f:3a:10:52:54:00:12:34:56\n"
             "lonely\n"
             "1767400060\tAA:BB:CC:DD:EE:FF  10.0.10.120 * *\n"
             "1767400100 aa:bb:cc:dd:ee:f0 10.0.10.103 * *\n");
  LogCapture logs;
  EXPECT_EQ(dr::release_lease(" AA:BB:CC:DD:EE:FF "), (dr::Result{true, ""}));
  EXPECT_EQ(read_file(leases()), kept);
  EXPECT_EQ(fake_.calls(),
            (Calls{{"systemctl", "stop", "dnsmasq"}, {"systemctl", "start", "dnsmasq"}}));
  EXPECT_EQ(read_file(fake_.dir() / "seen"), "stop: 2\nstart: 0\n");
  EXPECT_TRUE(logs.contains("release_lease: removed 2 lease line(s) for aa:bb:cc:dd:ee:ff"));
  EXPECT_TRUE(stray_temporaries(leases()).empty());
}

TEST_F(DnsmasqApply, ReleaseWithoutALeaseAnswersNone) {
  const std::string content = "1767400000 11:22:33:44:55:66 10.0.10.101 phone *";  // no newline
  write_file(leases(), content);
  const auto inode = [] {
    struct stat st {};
    stat(dr::LEASE_FILE, &st);
    return st.st_ino;
  };
  const auto before = inode();
  EXPECT_EQ(dr::release_lease("aa:bb:cc:dd:ee:ff"), (dr::Result{true, "none"}));
  EXPECT_EQ(inode(), before) << "not rewritten";
  EXPECT_EQ(read_file(leases()), content);

  fs::remove(leases());
  EXPECT_EQ(dr::release_lease("aa:bb:cc:dd:ee:ff"), (dr::Result{true, "none"}));
  EXPECT_FALSE(fs::exists(leases()));
  EXPECT_EQ(fake_.calls("systemctl").size(), 4u);
}

TEST_F(DnsmasqApply, ReleaseFailures) {
  const std::string lease = "1767400050 aa:bb:cc:dd:ee:ff 10.0.10.102 tablet *\n";
  const struct {
    const char* script;
    const char* lease_before;  // nullptr: a directory in its place, which cannot be read
    const char* lease_after;
    const char* message_start;
    const char* log_line;
  } cases[] = {
      {"[ \"$1\" = stop ] && { echo 'Failed to stop dnsmasq.service' >&2; exit 1; }; exit 0",
       lease.c_str(), lease.c_str(), "stop failed: Failed to stop dnsmasq.service",
       "release_lease: dnsmasq stop failed: "},
      {"exit 0", nullptr, nullptr, "lease edit failed: read ",
       "release_lease: lease file edit failed: "},
      {"[ \"$1\" = start ] && { echo 'start refused' >&2; exit 1; }; exit 0", lease.c_str(), "",
       "dnsmasq failed to restart: start refused", "release_lease: dnsmasq start failed: "},
      {"[ \"$1\" = start ] && exit 4; exit 0", nullptr, nullptr,
       "dnsmasq failed to restart: systemctl start dnsmasq rc=4",
       "release_lease: dnsmasq start failed: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(leases());
    if (c.lease_before) {
      write_file(leases(), c.lease_before);
    } else {
      fs::create_directory(leases());
    }
    fake_.script("systemctl", c.script);
    fs::remove(fake_.dir() / "calls.log");
    LogCapture logs;
    const dr::Result result = dr::release_lease("aa:bb:cc:dd:ee:ff");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with(c.message_start)) << result.message;
    EXPECT_TRUE(logs.contains(c.log_line)) << c.script;
    EXPECT_EQ(fake_.calls(),
              (Calls{{"systemctl", "stop", "dnsmasq"}, {"systemctl", "start", "dnsmasq"}}))
        << "a start is always asked for";
    if (c.lease_after) {
      EXPECT_EQ(read_file(leases()), c.lease_after) << c.script;
    }
  }
}

// Writers in separate processes, as the admin, the session daemon, the LAN-repair tool and
// the segment rebuild are: the file is always one writer's whole text, restarts never run
// together, and no restart lands while a lease release has dnsmasq stopped.
TEST_F(DnsmasqApply, ConcurrentWritersAndReleasesAreSerialised) {
  const std::string marker = "/run/taluvex/fake-dnsmasq-busy";
  const std::string stopped = "/run/taluvex/fake-dnsmasq-stopped";
  fake_.script("systemctl",
               "fault() { echo \"$1\" >> \"$TALUVEX_FAKE_DIR/faults\"; }\n"
               "mkdir " +
                   marker +
                   " 2>/dev/null || fault overlap\n"
                   "case $1 in\n"
                   "  stop) touch " +
                   stopped +
                   ";;\n"
                   "  start) rm -f " +
                   stopped +
                   ";;\n"
                   "  restart) [ -e " +
                   stopped +
                   " ] && fault 'restart while stopped';;\n"
                   "esac\n"
                   "sleep 0.002\n"
                   "rmdir " +
                   marker + "\n");
  write_file(leases(), "");
  const std::string text_a = dr::render();
  taluvex::clock::pin(PINNED_TIME + 3600);
  const std::string text_b = dr::render();
  ASSERT_NE(text_a, text_b);

  constexpr int ROUNDS = 15;
  const auto spawn = [](double pinned, bool release) {
    const pid_t pid = fork();
    if (pid == 0) {
      taluvex::clock::pin(pinned);
      bool all_ok = true;
      for (int i = 0; i < ROUNDS; ++i) {
        all_ok &= release ? dr::release_lease("aa:bb:cc:dd:ee:ff").ok : dr::write_and_reload().ok;
      }
      _exit(all_ok ? 0 : 1);
    }
    return pid;
  };
  const std::vector<pid_t> children = {spawn(PINNED_TIME, false), spawn(PINNED_TIME + 3600, false),
                                       spawn(PINNED_TIME, true)};
  std::size_t reads = 0;
  std::size_t running = children.size();
  std::vector<int> statuses;
  while (running > 0) {
    if (fs::exists(managed())) {
      const std::string seen = read_file(managed());
      ASSERT_TRUE(seen == text_a || seen == text_b) << seen;
      ++reads;
    }
    int status = 0;
    if (waitpid(-1, &status, WNOHANG) > 0) {
      statuses.push_back(status);
      --running;
    }
  }
  for (const int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(reads, 0u);
  EXPECT_FALSE(fs::exists(fake_.dir() / "faults")) << read_file(fake_.dir() / "faults");
  EXPECT_TRUE(stray_temporaries(managed()).empty());
  EXPECT_TRUE(stray_temporaries(leases()).empty());
  EXPECT_EQ(fake_.calls("systemctl").size(), 4u * ROUNDS);
}
