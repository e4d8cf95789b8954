// scripts/run as a new user meets it, run in the sandbox from this build tree's programs: the
// sandbox's own network namespace is the customer's device behind taluvex0, which buys with
// coins from the scripted coin slot, connects and reaches the box's WAN side. The run keeps
// to itself (its state in a directory of its own, this machine's files and firewall as they
// were), one run at a time, and what it made goes at the end. This machine's end of the LAN
// follows the box's LAN address, and a reboot the box asks for starts its services again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "common/base/command.hpp"
#include "common/base/json.hpp"
#include "support.hpp"

namespace taluvex::testing {
namespace {

namespace fs = std::filesystem;
using coin::testing::DaemonProcess;
using coin::testing::eventually;
using namespace std::chrono_literals;

const std::string SCRIPT = taluvex::testing::in_source("scripts/run").string();
const std::string BUILD = taluvex::testing::built("build");
constexpr const char* BOX = "10.0.10.1";
constexpr const char* WAN_SIDE = "198.51.100.1";
constexpr const char* READY = "the portal answers on http://10.0.10.1/";
constexpr int COINS = 5;  // the shipped rate "P5 = 60 min"

// scripts/run as a program; stopped as Ctrl-C would stop it when the test leaves it running.
class Demo {
 public:
  explicit Demo(const std::vector<std::string>& args)
      : run_(std::make_unique<DaemonProcess>(SCRIPT, std::map<std::string, std::string>{}, args)) {}
  ~Demo() {
    if (run_->running()) stop();
  }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  bool ready() { return run_->wait_for(READY, 120s); }
  bool wait_for_line(const std::string& text) { return run_->wait_for(text, 120s); }
  // The exit status once stopped (-1: it did not end and was killed).
  int stop() {
    run_->signal(SIGTERM);
    return run_->wait_exit(60s);
  }
  std::string output() const { return run_->output(); }
  // The run's directory, as the run prints it.
  fs::path directory() const {
    const std::string marker = "state of this run: ";
    const std::string out = output();
    const auto at = out.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return out.substr(start, out.find('\n', start) - start);
  }

 private:
  std::unique_ptr<DaemonProcess> run_;
};

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string location;
};

Reply http(const std::string& method, const std::string& host, const std::string& path,
           const std::string& body = "{}") {
  httplib::Client client(host, 80);
  client.set_connection_timeout(5s);
  client.set_read_timeout(30s);
  const httplib::Result r =
      method == "POST" ? client.Post(path, body, "application/json") : client.Get(path);
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Location")};
}

nlohmann::json json_of(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

bool wan_side_answers() {
  return command::run({"busybox", "ping", "-c", "1", "-W", "1", WAN_SIDE},
                      {.timeout = 10s, .input = {}})
      .ok();
}

// Coins through the scripted slot: one edge each, far enough apart not to be contact bounce.
void insert_coins(const fs::path& run_directory, int n) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::string edges;
  for (int i = 0; i < n; ++i) edges += std::to_string(start + i * 200'000'000LL) + "\n";
  const fs::path file = run_directory / "run" / "taluvex-fake-gpio" / "edges";
  write_file(file, read_file(file) + edges);
}

std::string mac_of_taluvex0() {
  const command::Result r =
      command::run({"ip", "-j", "link", "show", "taluvex0"}, {.timeout = 10s, .input = {}});
  return nlohmann::json::parse(r.out).at(0).at("address").get<std::string>();
}

std::string file_or_empty(const fs::path& p) { return fs::exists(p) ? read_file(p) : ""; }

class ScriptsRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(in_sandbox()); }
};

// Its help says how to stop a run, the one started in the background too, as README does.
TEST_F(ScriptsRun, TheHelpSaysHowToStopARun) {
  const command::Result help = command::run({SCRIPT, "--help"}, {.timeout = 10s, .input = {}});
  ASSERT_TRUE(help.ok()) << help.message();
  EXPECT_NE(help.out.find("Ctrl-C, kill <its pid> (SIGTERM)"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("stop it with kill <its pid>"), std::string::npos) << help.out;
}

// A run is a fresh box each time, kept directory or not: the help says so, as README does.
TEST_F(ScriptsRun, TheHelpSaysEveryRunStartsAFreshBox) {
  const command::Result help = command::run({SCRIPT, "--help"}, {.timeout = 10s, .input = {}});
  ASSERT_TRUE(help.ok()) << help.message();
  EXPECT_NE(help.out.find("Every run starts a fresh box"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("(the next run does not use it)"), std::string::npos) << help.out;
}

TEST_F(ScriptsRun, ACustomerBehindTheBoxBuysWithCoinsConnectsAndReachesTheWanSide) {
  const std::string ruleset_before = file_or_empty("/etc/nftables.conf");
  Demo demo({"--build-dir", BUILD, "--fake-coins", "--keep"});
  ASSERT_TRUE(demo.ready()) << demo.output();
  const fs::path dir = demo.directory();
  ASSERT_TRUE(fs::is_directory(dir)) << demo.output();
  // The coin daemon made the database before anything else read it.
  EXPECT_EQ(demo.output().find("no such table"), std::string::npos) << demo.output();
  // The ruleset's lines come behind its unit's name, as every service's do.
  EXPECT_NE(demo.output().find("\ntaluvex-firewall | "), std::string::npos) << demo.output();

  // Before paying, the box holds the device back: its web requests land on the portal, and
  // the WAN side does not answer.
  const Reply held = http("GET", WAN_SIDE, "/");
  EXPECT_EQ(held.status, 302) << held.body;
  // Asked under another site's address, it is sent on to the portal's own.
  EXPECT_EQ(held.location, std::string("http://") + BOX + "/login");
  EXPECT_FALSE(wan_side_answers());

  const Reply start = http("POST", BOX, "/api/insert-coin/start");
  ASSERT_EQ(start.status, 200) << start.body << demo.output();
  insert_coins(dir, COINS);
  ASSERT_TRUE(eventually([] {
    return json_of(http("GET", BOX, "/api/status"))["coins_in_session"] == COINS;
  })) << demo.output();
  const Reply done = http("POST", BOX, "/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string code = json_of(done)["voucher"]["code"];
  EXPECT_EQ(json_of(done)["voucher"]["minutes"], 60);

  const Reply connect =
      http("POST", BOX, "/api/voucher/connect", nlohmann::json{{"code", code}}.dump());
  ASSERT_EQ(connect.status, 200) << connect.body << demo.output();
  EXPECT_TRUE(eventually(wan_side_answers, 20s)) << demo.output();

  // The sale is in the run's own database; this machine's state, ruleset and firewall are as
  // they were.
  {
    SQLite::Database state((dir / "state" / "state.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement voucher(state, "SELECT status, mac FROM vouchers WHERE code = ?");
    voucher.bind(1, code);
    ASSERT_TRUE(voucher.executeStep());
    EXPECT_EQ(voucher.getColumn(0).getString(), "active");
    EXPECT_EQ(voucher.getColumn(1).getString(), mac_of_taluvex0());
    EXPECT_EQ(state.execAndGet("SELECT COUNT(*) FROM sale_records").getInt(), 1);
  }
  EXPECT_FALSE(fs::exists("/var/lib/taluvex/state.db"));
  EXPECT_EQ(file_or_empty("/etc/nftables.conf"), ruleset_before);
  EXPECT_TRUE(fs::exists(dir / "etc-changes" / "nftables.conf"));
  const command::Result tables =
      command::run({"nft", "list", "tables"}, {.timeout = 10s, .input = {}});
  EXPECT_EQ(tables.out.find("taluvex"), std::string::npos) << tables.out;

  // A second run refuses and leaves the first as it was.
  const command::Result second =
      command::run({SCRIPT, "--build-dir", BUILD}, {.timeout = 60s, .input = {}});
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("another scripts/run is running"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("(Ctrl-C where it runs, or kill "), std::string::npos) << second.err;
  EXPECT_EQ(http("GET", BOX, "/health").status, 200);
  EXPECT_TRUE(wan_side_answers());

  // The end takes the box's network; the kept directory stays, with the sale.
  EXPECT_NE(demo.stop(), -1) << demo.output();
  EXPECT_FALSE(fs::exists("/sys/class/net/taluvex0"));
  EXPECT_TRUE(fs::exists(dir / "state" / "state.db"));
  EXPECT_NE(demo.output().find("kept in " + dir.string()), std::string::npos) << demo.output();
  fs::remove_all(dir);
}

// The admin's answer to a form, with the session cookie it set (if any).
struct FormReply {
  int status = 0;
  std::string location;
  std::string cookie;
};

FormReply admin_form(const std::string& path, const std::string& form, const std::string& cookie) {
  httplib::Client client(BOX, 8080);
  client.set_connection_timeout(5s);
  client.set_read_timeout(30s);
  httplib::Headers headers;
  if (!cookie.empty()) headers.emplace("Cookie", cookie);
  const httplib::Result r =
      client.Post(path, headers, form, "application/x-www-form-urlencoded");
  if (!r) return {};
  std::string set = r->get_header_value("Set-Cookie");
  set = set.substr(0, set.find(';'));
  return {r->status, r->get_header_value("Location"), set.empty() ? cookie : set};
}

TEST_F(ScriptsRun, TheWizardsStepsActOnTheRunsOwnFiles) {
  Demo demo({"--build-dir", BUILD, "--keep"});
  ASSERT_TRUE(demo.ready()) << demo.output();
  const fs::path dir = demo.directory();
  const std::string this_machine = read_file("/proc/sys/kernel/hostname");

  // The box's namespaces are where ip netns looks.
  const command::Result names = command::run({"ip", "netns", "list"}, {.timeout = 10s, .input = {}});
  EXPECT_NE(names.out.find("taluvex-box"), std::string::npos) << names.out;
  EXPECT_NE(demo.output().find("stand-ins"), std::string::npos) << demo.output();

  // The admin starts last, after the portal the run waits for.
  ASSERT_TRUE(eventually([] {
    httplib::Client client(BOX, 8080);
    client.set_connection_timeout(1s);
    return static_cast<bool>(client.Get("/health"));
  }, 60s)) << demo.output();
  const FormReply setup =
      admin_form("/wizard/welcome/setup", "password=demo-pass-1&password_confirm=demo-pass-1", "");
  ASSERT_EQ(setup.location, "/wizard/hostname") << setup.status << demo.output();
  const FormReply named = admin_form("/wizard/hostname", "hostname=demo-box", setup.cookie);
  EXPECT_EQ(named.location, "/wizard/wan") << named.status << demo.output();
  EXPECT_EQ(file_or_empty(dir / "etc-changes" / "hostname"), "demo-box\n");
  EXPECT_EQ(read_file("/proc/sys/kernel/hostname"), this_machine) << "the run's name is its own";

  const FormReply wan = admin_form("/wizard/wan", "mode=dhcp", setup.cookie);
  EXPECT_EQ(wan.location, "/wizard/test") << wan.status << demo.output();
  EXPECT_EQ(file_or_empty(dir / "run" / "taluvex-stand-ins" / "nm" / "active" / "eth0"),
            "taluvex-wan-dhcp\n");

  EXPECT_NE(demo.stop(), -1) << demo.output();
  EXPECT_FALSE(fs::exists("/run/netns/taluvex-box"));
  fs::remove_all(dir);
}

// A platform tool of the run (scripts/stand-ins) called in the box, as the box's services call
// it: the LAN change and its revert run nmcli and systemctl so.
void in_box(const fs::path& run_directory, const std::string& tool,
            const std::vector<std::string>& args) {
  std::vector<std::string> argv{
      "ip", "netns", "exec", "taluvex-box", "env",
      "TALUVEX_STAND_IN_DIR=" + (run_directory / "run" / "taluvex-stand-ins").string(),
      in_source("scripts/stand-ins/" + tool).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const command::Result r = command::run(argv, {.timeout = 30s, .input = {}});
  ASSERT_TRUE(r.ok()) << r.message() << r.out << r.err;
}

// This machine's end of the LAN: its IPv4 address with prefix, and where its route to the WAN
// side leads.
std::string taluvex0_address() {
  const command::Result r = command::run({"ip", "-4", "-o", "addr", "show", "dev", "taluvex0"},
                                         {.timeout = 10s, .input = {}});
  const std::size_t at = r.out.find("inet ");
  return at == std::string::npos ? "" : r.out.substr(at + 5, r.out.find(' ', at + 5) - at - 5);
}
std::string wan_side_route() {
  return command::run({"ip", "-4", "route", "show", "198.51.100.0/24"},
                      {.timeout = 10s, .input = {}})
      .out;
}

TEST_F(ScriptsRun, TaluvexZeroFollowsTheBoxsLanAndARebootServesAgain) {
  Demo demo({"--build-dir", BUILD, "--keep"});
  ASSERT_TRUE(demo.ready()) << demo.output();
  const fs::path dir = demo.directory();
  // The admin, which makes the change, listens on the LAN address before it changes.
  const auto admin_answers = [] {
    httplib::Client admin(BOX, 8080);
    admin.set_connection_timeout(1s);
    return static_cast<bool>(admin.Get("/health"));
  };
  ASSERT_TRUE(eventually(admin_answers, 60s)) << demo.output();

  // The LAN change's first step: the box's LAN profile brought up on 10.0.20.1/24.
  in_box(dir, "nmcli", {"connection", "modify", "taluvex-lan", "ipv4.addresses", "10.0.20.1/24"});
  in_box(dir, "nmcli", {"connection", "up", "taluvex-lan"});
  EXPECT_TRUE(eventually(
      [] {
        return taluvex0_address() == "10.0.20.2/24" &&
               wan_side_route().find("via 10.0.20.1 dev taluvex0") != std::string::npos;
      },
      10s))
      << taluvex0_address() << "\n" << wan_side_route() << demo.output();

  // Its revert: the old address back in the profile, then the reboot, after which the box
  // serves on it again.
  in_box(dir, "nmcli", {"connection", "modify", "taluvex-lan", "ipv4.addresses", "10.0.10.1/24"});
  in_box(dir, "nmcli", {"connection", "up", "taluvex-lan"});
  in_box(dir, "systemctl", {"reboot"});
  ASSERT_TRUE(demo.wait_for_line("up again after the reboot")) << demo.output();
  EXPECT_EQ(taluvex0_address(), "10.0.10.2/24");
  EXPECT_NE(wan_side_route().find("via 10.0.10.1 dev taluvex0"), std::string::npos)
      << wan_side_route();
  EXPECT_EQ(http("GET", BOX, "/health").status, 200) << demo.output();
  EXPECT_TRUE(eventually(admin_answers, 60s)) << demo.output();

  EXPECT_NE(demo.stop(), -1) << demo.output();
  fs::remove_all(dir);
}

TEST_F(ScriptsRun, WithoutKeepTheRunsDirectoryGoesAtTheEnd) {
  Demo demo({"--build-dir", BUILD});
  ASSERT_TRUE(demo.ready()) << demo.output();
  const fs::path dir = demo.directory();
  ASSERT_TRUE(fs::exists(dir / "state" / "state.db")) << demo.output();
  EXPECT_NE(demo.stop(), -1) << demo.output();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists("/sys/class/net/taluvex0"));
}

}  // namespace
}  // namespace taluvex::testing
