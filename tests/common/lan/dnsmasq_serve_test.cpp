// The managed file loaded by a real dnsmasq inside the sandbox's network namespace: the fake
// systemctl starts and stops it, it serves DHCP on a veth named eth1 to a client in a second
// namespace (busybox udhcpc), honours a reservation while a segment's interface is missing,
// fills the walled-garden set from its DNS answers (where the firewall keeps an address in use),
// and forgets a released lease.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../firewall/nft_fixture.hpp"
#include "common/base/command.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "flows.hpp"
#include "support.hpp"

namespace da = taluvex::dnsmasq_apply;
namespace dr = taluvex::dnsmasq_render;
namespace res = taluvex::address_reservations;
namespace rv = taluvex::remote_vendos;
namespace ss = taluvex::settings_store;
namespace nr = taluvex::nft_ruleset;
namespace fs = std::filesystem;
using taluvex::testing::read_file;
using taluvex::testing::run_ok;
using taluvex::testing::write_file;
using taluvex::testing::nft_fixture::garden_time_left;

namespace {

constexpr const char* DNSMASQ_PID = "/run/taluvex-test-dnsmasq.pid";
constexpr const char* UPSTREAM_PID = "/run/taluvex-test-upstream.pid";
constexpr const char* RESERVED_MAC = "02:00:00:00:00:01";
constexpr const char* POOL_MAC = "02:00:00:00:00:02";

taluvex::command::Result run(const std::vector<std::string>& argv) {
  return taluvex::command::run(argv, {.timeout = std::chrono::seconds(30), .input = ""});
}

std::vector<std::string> in_client(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", "client"});
  return argv;
}

// A daemon that has exited may wait a while for its adopter to reap it: a zombie is gone.
bool runs(pid_t pid) {
  // A process that ends while its status is read fails the read (ESRCH): it runs no more.
  std::string status;
  try {
    status = read_file("/proc/" + std::to_string(pid) + "/status");
  } catch (const std::exception&) {
    return false;
  }
  return !status.empty() && status.find("\nState:\tZ") == std::string::npos;
}

// The process named in a pid file, if it still runs.
std::optional<pid_t> running_pid(const char* pid_file) {
  const std::optional<std::int64_t> pid = taluvex::text::parse_int(read_file(pid_file));
  if (!pid || !runs(static_cast<pid_t>(*pid))) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// The daemons outlive their parent, and would keep the sandbox's namespace alive.
void stop_daemon(const char* pid_file) {
  const std::optional<pid_t> pid = running_pid(pid_file);
  if (!pid) return;
  kill(*pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (runs(*pid)) {
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "the daemon of " << pid_file << " (pid " << *pid
                    << ") did not end within 30 s of SIGTERM; killed";
      kill(*pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What systemd would do for the unit, done directly on the daemon.
std::string fake_systemctl_script(const fs::path& log) {
  return "pidfile=" + std::string(DNSMASQ_PID) +
         "\n"
         "runs() { [ -r /proc/$1/status ] && ! grep -q '^State:.Z' /proc/$1/status; }\n"
         "stop() {\n"
         "  [ -f $pidfile ] || return 0\n"
         "  pid=$(cat $pidfile)\n"
         "  kill $pid 2>/dev/null\n"
         "  while runs $pid; do sleep 0.02; done\n"
         "  rm -f $pidfile\n"
         "}\n"
         "start() {\n"
         "  dnsmasq --conf-file=" +
         dr::MANAGED_PATH + " --pid-file=$pidfile --log-facility=" + log.string() +
         " </dev/null >/dev/null 2>>" + log.string() +
         "\n"
         "}\n"
         "case $1 in\n"
         "  stop) stop;;\n"
         "  start) start;;\n"
         "  restart) stop; start;;\n"
         "esac\n";
}

class DnsmasqServes : public taluvex::testing::StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    res::init();
    rv::init();
    fs::remove(dr::LEASE_FILE);
    fake_.script("systemctl", fake_systemctl_script(dir_.path() / "dnsmasq.log"));
    write_file(client_script(),
               "#!/bin/sh\n"
               "[ \"$1\" = bound ] || exit 0\n"
               "echo \"$ip\" > " +
                   (dir_.path() / "bound").string() +
                   "\n"
                   "ip addr add \"$ip/$mask\" dev \"$interface\"\n");
    fs::permissions(client_script(), fs::perms::owner_all);

    run_ok({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "cl0"});
    run_ok({"ip", "addr", "add", "10.0.10.1/24", "dev", "eth1"});
    run_ok({"ip", "link", "set", "eth1", "up"});
    run_ok({"ip", "netns", "add", "client"});
    run_ok({"ip", "link", "set", "cl0", "netns", "client"});
    run_ok({"ip", "-n", "client", "link", "set", "lo", "up"});
    run_ok({"ip", "-n", "client", "link", "set", "cl0", "up"});
    ss::set_value("lan_iface", std::string("eth1"));
  }

  void TearDown() override {
    StateDbTest::TearDown();
    stop_daemon(DNSMASQ_PID);
    stop_daemon(UPSTREAM_PID);
    run({"ip", "netns", "del", "client"});
    run({"ip", "link", "del", "eth1"});
    if (HasFailure() && fs::exists(dir_.path() / "dnsmasq.log")) {
      std::cerr << read_file(dir_.path() / "dnsmasq.log");
    }
  }

  fs::path client_script() const { return dir_.path() / "udhcpc.sh"; }

  // One DHCP exchange from the client namespace with the given MAC; the address it was given.
  std::string lease_for(const std::string& mac) {
    fs::remove(dir_.path() / "bound");
    run({"ip", "-n", "client", "addr", "flush", "dev", "cl0"});
    run({"ip", "-n", "client", "link", "set", "cl0", "address", mac});
    const auto r = run(in_client({"busybox", "udhcpc", "-i", "cl0", "-f", "-q", "-n", "-t", "5",
                                  "-T", "1", "-s", client_script().string()}));
    EXPECT_TRUE(r.ok()) << r.message();
    return std::string(taluvex::text::strip(read_file(dir_.path() / "bound")));
  }

  taluvex::testing::TempDir dir_;
  taluvex::testing::FakeCommands fake_;
};

bool lease_file_has(const std::string& mac) {
  return read_file(dr::LEASE_FILE).find(" " + mac + " ") != std::string::npos;
}

}  // namespace

TEST_F(DnsmasqServes, ReservationIsServedWhileASegmentInterfaceIsMissingAndReleaseForgetsIt) {
  res::add(RESERVED_MAC, "10.0.10.42", "till");
  rv::insert_row(11);  // eth0.11 does not exist here
  ASSERT_EQ(da::write_and_reload(), (da::Result{true, ""}));
  const std::optional<pid_t> first = running_pid(DNSMASQ_PID);
  ASSERT_TRUE(first.has_value()) << "dnsmasq runs";
  ASSERT_NE(read_file(dr::MANAGED_PATH).find("\ninterface=eth0.11\n"), std::string::npos);

  EXPECT_EQ(lease_for(RESERVED_MAC), "10.0.10.42");
  const std::string pool_address = lease_for(POOL_MAC);
  const std::optional<std::uint32_t> pool_ip = taluvex::ipv4::parse_address(pool_address);
  ASSERT_TRUE(pool_ip.has_value()) << pool_address;
  EXPECT_GE(*pool_ip & 0xFFu, 100u);
  EXPECT_LE(*pool_ip & 0xFFu, 250u);
  EXPECT_TRUE(lease_file_has(RESERVED_MAC));
  EXPECT_TRUE(lease_file_has(POOL_MAC));

  EXPECT_EQ(da::release_lease("02:00:00:00:00:01 "), (da::Result{true, ""}));
  EXPECT_FALSE(lease_file_has(RESERVED_MAC));
  EXPECT_TRUE(lease_file_has(POOL_MAC));
  const std::optional<pid_t> second = running_pid(DNSMASQ_PID);
  ASSERT_TRUE(second.has_value()) << "dnsmasq was started again";
  EXPECT_NE(*second, *first);
  EXPECT_EQ(da::release_lease(RESERVED_MAC), (da::Result{true, "none"}));
  EXPECT_TRUE(running_pid(DNSMASQ_PID).has_value());
}

// Into the box's own set, as the rendered ruleset declares it: each address for a while only,
// also across a reload of the ruleset. dnsmasq adding an address again gives it no more time:
// a connection to it does, so that a garden site in use never lapses, while one nobody uses
// goes at its time-out.
TEST_F(DnsmasqServes, WalledGardenAnswersFillTheFirewallSetAndUseKeepsThemThere) {
  namespace tt = taluvex::testing;
  ASSERT_TRUE(nr::write_and_reload().ok);
  tt::link_internet("eth0");
  const std::shared_ptr<void> unlinked(nullptr, [](void*) {
    run({"ip", "link", "del", "eth0"});
    run({"ip", "netns", "del", tt::INET_NS});
  });
  // The customers' upstream is a host of the internet: the box refuses its own addresses.
  run_ok({"ip", "netns", "exec", tt::INET_NS, "dnsmasq", "--port=53",
          std::string("--listen-address=") + tt::INTERNET_HOST,
          "--bind-interfaces", "--no-resolv", "--no-hosts",
          std::string("--address=/example.com/") + tt::INTERNET_HOST,
          "--address=/example.org/203.0.113.8", std::string("--pid-file=") + UPSTREAM_PID});
  ss::set_value("lan_dns_upstream", std::string(tt::INTERNET_HOST));
  ss::set_value("walled_garden_domains", std::string("example.com"));
  res::add(RESERVED_MAC, "10.0.10.42");  // spares the pool address's ping check
  ASSERT_EQ(da::write_and_reload(), (da::Result{true, ""}));
  ASSERT_EQ(lease_for(RESERVED_MAC), "10.0.10.42");
  run_ok({"ip", "-n", "client", "route", "add", "default", "via", "10.0.10.1"});

  for (const char* name : {"www.example.com", "example.org"}) {
    const auto answer = run(in_client({"busybox", "nslookup", "-type=a", name, "10.0.10.1"}));
    EXPECT_NE(answer.out.find("203.0.113."), std::string::npos) << name << ": " << answer.out;
  }
  const auto set = run({"nft", "list", "set", "inet", "taluvex", "walled_garden"});
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_NE(set.out.find(tt::INTERNET_HOST), std::string::npos) << set.out;
  EXPECT_EQ(set.out.find("203.0.113.8"), std::string::npos) << "outside the walled garden";

  const std::optional<std::int64_t> left = garden_time_left(tt::INTERNET_HOST);
  ASSERT_TRUE(left.has_value()) << "added for good: " << set.out;
  EXPECT_LE(*left, 3600);
  ASSERT_TRUE(nr::load(nr::MANAGED_PATH).ok);
  const std::optional<std::int64_t> left_after_reload = garden_time_left(tt::INTERNET_HOST);
  ASSERT_TRUE(left_after_reload.has_value()) << "carried for good";
  EXPECT_LE(*left_after_reload, *left);

  // The site's address as dnsmasq left it fifty minutes ago, and another garden address
  // nobody uses, a moment from its end.
  run_ok({"nft", "-f", "-"},
         std::string("delete element inet taluvex walled_garden { ") + tt::INTERNET_HOST +
             " }\nadd element inet taluvex walled_garden { " + tt::INTERNET_HOST +
             " expires 10m, 203.0.113.9 expires 2s }\n");
  const std::optional<std::int64_t> before_use = garden_time_left(tt::INTERNET_HOST);
  ASSERT_TRUE(before_use.has_value());
  ASSERT_LE(*before_use, 600);
  const tt::Fd site = tt::tcp_listener(tt::INET_NS, tt::INTERNET_HOST, 0);
  EXPECT_TRUE(tt::tcp_connect("client", "", tt::INTERNET_HOST, tt::port_of(site)))
      << "an unpaid device reaches the garden";
  const std::optional<std::int64_t> after_use = garden_time_left(tt::INTERNET_HOST);
  ASSERT_TRUE(after_use.has_value()) << "kept for good once used";
  EXPECT_GT(*after_use, *before_use) << "a garden address in use was not renewed";
  EXPECT_LE(*after_use, 3600);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (garden_time_left("203.0.113.9") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(garden_time_left("203.0.113.9"), std::nullopt)
      << "an address nobody uses stayed past its time-out";
}
