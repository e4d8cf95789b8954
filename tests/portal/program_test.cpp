// taluvex_portal as a program in the sandbox: HTTP to it from client namespaces behind veths
// named as on the box (eth1, eth0, eth0.12, eth0.100), the rendered ruleset loaded with the
// real nft, real tc (the stand-in answers what this kernel lacks), the fake nmcli, and ip
// under watch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/firewall/nft_fixture.hpp"
#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/json.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "portal_fixture.hpp"
#include "support.hpp"
#include "unit_stop.hpp"

namespace fs = std::filesystem;
namespace rv = taluvex::remote_vendos;
using taluvex::coin::testing::DaemonProcess;
using taluvex::portal::testing::add_grant;
using taluvex::portal::testing::add_voucher;
using taluvex::portal::testing::GatedNft;
using taluvex::portal::testing::ip_runs;
using taluvex::portal::testing::runs_of;
using taluvex::portal::testing::WatchedIp;
using taluvex::testing::FakeCommands;
using taluvex::testing::in_source;
using taluvex::testing::kill_mode;
using taluvex::testing::put_config;
using taluvex::testing::TcStandIn;
using taluvex::testing::UnitStop;
using taluvex::testing::nft_fixture::host_ok;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

namespace {

const std::string PORTAL_BIN = taluvex::testing::built("taluvex_portal");

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One request on a connection of its own, sent as written (request line, then Host and
// Connection: close, then the body with its length), from namespace ns and, when given, from
// a source address of it and with another Host than ip. None when the connection is refused
// or nothing comes back.
std::optional<Reply> request(const std::string& ns, const std::string& ip, int port,
                             const std::string& request_line, const std::string& body = "",
                             const std::string& source = "", const std::string& host = "") {
  const int fd = taluvex::testing::socket_in(ns);
  const auto address = [](const std::string& dotted, int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
    return a;
  };
  if (!source.empty()) {
    const sockaddr_in from = address(source, 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }
  const sockaddr_in to = address(ip, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string out = request_line + "\r\nHost: " + (host.empty() ? ip : host) +
                    "\r\nConnection: close\r\n";
  const bool has_body = request_line.starts_with("POST") || request_line.starts_with("PUT");
  if (has_body) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string in;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto head_end = in.find("\r\n\r\n");
  if (in.size() < 12 || head_end == std::string::npos) return std::nullopt;
  Reply reply;
  reply.status = std::stoi(in.substr(9, 3));
  const Lines head = taluvex::text::split(in.substr(0, head_end), '\n');
  for (std::size_t i = 1; i < head.size(); ++i) {
    const auto colon = head[i].find(':');
    if (colon == std::string::npos) continue;
    reply.headers[taluvex::text::lower(head[i].substr(0, colon))] =
        std::string(taluvex::text::strip(head[i].substr(colon + 1)));
  }
  reply.body = in.substr(head_end + 4);
  return reply;
}

std::optional<Reply> local(int port, const std::string& request_line,
                           const std::string& body = "") {
  return request("", "127.0.0.1", port, request_line, body);
}

std::string mac_of(const std::string& ns) {
  const auto r =
      taluvex::testing::nft_fixture::host({"ip", "-n", ns, "-j", "link", "show", ns + "0"});
  return nlohmann::json::parse(r.out)[0]["address"].get<std::string>();
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The box's side, made once: the primary LAN with a client namespace (and a network routed
// behind it, for devices the neighbour table cannot know), segment 12 with one, the PPPoE
// VLAN, and the WAN port.
void make_network() {
  static bool made = false;
  if (made) return;
  using taluvex::testing::link_namespace;
  link_namespace("eth1", "10.0.10.1/24", "lan", {"10.0.10.57/24", "10.0.30.5/32"}, "10.0.0.0/8",
                 "10.0.10.1");
  host_ok({"ip", "route", "add", "10.0.30.0/24", "via", "10.0.10.57"});
  link_namespace("eth0.12", "10.0.12.1/24", "seg12", {"10.0.12.140/24"}, "10.0.0.0/8", "10.0.12.1");
  link_namespace("eth0.100", "10.0.100.1/24", "ppp", {"10.0.100.23/24"}, "10.0.0.0/8",
                 "10.0.100.1");
  link_namespace("eth0", "192.168.77.1/24", "wan", {"192.168.77.50/24"}, "10.0.0.0/8",
                 "192.168.77.1");
  made = true;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    make_network();
    taluvex::testing::fresh_db();
    host_ok({"nft", "-f", "-"}, "flush ruleset\n" + taluvex::nft_ruleset::render());
    stand_in = std::make_unique<TcStandIn>(fake);
  }

  // The program, once it listens (or has ended).
  std::unique_ptr<DaemonProcess> start(const Env& env = {}) {
    auto portal = std::make_unique<DaemonProcess>(PORTAL_BIN, env);
    portal->wait_for("taluvex-portal listening on ");
    return portal;
  }

  FakeCommands fake;
  WatchedIp ip{fake};
  std::unique_ptr<TcStandIn> stand_in;
};

}  // namespace

TEST_F(Program, ListensOnTheBoxsLanAddressOrOnAllOnceSegmentsExist) {
  {
    auto portal = start();
    EXPECT_GE(portal->find("taluvex-portal starting on 10.0.10.1:80"), 0) << portal->output();
    const auto reply = request("lan", "10.0.10.1", 80, "GET /generate_204 HTTP/1.1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(local(80, "GET / HTTP/1.1"), std::nullopt);
    portal->signal(SIGTERM);
    EXPECT_EQ(portal->wait_exit(), 0);
  }
  {
    auto portal = start({{"TALUVEX_PORTAL_HOST", ""}});
    EXPECT_GE(portal->find("taluvex-portal starting on 10.0.10.1:80"), 0) << portal->output();
    portal->signal(SIGINT);
    EXPECT_EQ(portal->wait_exit(), 0);
  }
  rv::insert_row(12);
  {
    auto portal = start();
    EXPECT_GE(portal->find("taluvex-portal starting on 0.0.0.0:80"), 0) << portal->output();
    const auto reply = local(80, "GET /health HTTP/1.1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The segment's profile is brought up before serving (nmcli is the fake).
    EXPECT_FALSE(fake.calls("nmcli").empty());
    portal->signal(SIGTERM);
    EXPECT_EQ(portal->wait_exit(), 0);
  }
  {
    auto portal = start({{"TALUVEX_PORTAL_HOST", "127.0.0.1"}});
    EXPECT_GE(portal->find("taluvex-portal starting on 127.0.0.1:80"), 0) << portal->output();
    EXPECT_TRUE(local(80, "GET /health HTTP/1.1"));
    EXPECT_EQ(request("lan", "10.0.10.1", 80, "GET /health HTTP/1.1"), std::nullopt);
    portal->signal(SIGTERM);
    EXPECT_EQ(portal->wait_exit(), 0);
  }
}

TEST_F(Program, AnAbsentLanAddressGivesAllAddressesAfterTwentySeconds) {
  put_config("lan_subnet", "10.0.20.0/24");
  auto portal = start();
  // Twenty seconds of bind attempts come first: the start's own wait may run out on a
  // loaded machine.
  ASSERT_TRUE(portal->wait_for("taluvex-portal listening on ", 120s)) << portal->output();
  EXPECT_GE(portal->find("bind: 10.0.20.1 never became bindable after 20s"), 0) << portal->output();
  EXPECT_GE(portal->find("taluvex-portal starting on 0.0.0.0:80"), 0) << portal->output();
  EXPECT_TRUE(request("lan", "10.0.10.1", 80, "GET /health HTTP/1.1"));
}

TEST_F(Program, ARefusedEnvironmentEndsItBeforeItListens) {
  const std::vector<Env> refused = {
      {{"TALUVEX_PORTAL_PORT", ""}},      {{"TALUVEX_PORTAL_PORT", "8o"}},
      {{"TALUVEX_PORTAL_PORT", "70000"}}, {{"TALUVEX_LOG_LEVEL", "WARN"}},
      {{"TALUVEX_LOG_LEVEL", "trace"}},   {{"TALUVEX_LOG_LEVEL", "loud"}},
  };
  for (const Env& env : refused) {
    DaemonProcess portal(PORTAL_BIN, env);
    EXPECT_NE(portal.wait_exit(), 0) << env.begin()->second;
    EXPECT_EQ(portal.find("listening"), -1) << portal.output();
    EXPECT_EQ(request("lan", "10.0.10.1", 80, "GET /health HTTP/1.1"), std::nullopt);
  }
  // Any case of the five names is taken, and a port with white space around it.
  DaemonProcess portal(PORTAL_BIN,
                       {{"TALUVEX_LOG_LEVEL", "Warning"}, {"TALUVEX_PORTAL_PORT", " 8085 "}});
  EXPECT_TRUE(eventually([] { return request("lan", "10.0.10.1", 8085, "GET /health HTTP/1.1"); }))
      << portal.output();
  EXPECT_EQ(portal.find("INFO "), -1);
  portal.signal(SIGTERM);
  EXPECT_EQ(portal.wait_exit(), 0);
}

TEST_F(Program, Routing) {
  // At DEBUG, where every request's lines are written: at INFO only a client's first in a
  // spell is, with a count at the spell's end.
  auto portal = start({{"TALUVEX_PORTAL_HOST", "127.0.0.1"},
                       {"TALUVEX_PORTAL_PORT", "8081"},
                       {"TALUVEX_LOG_LEVEL", "DEBUG"}});
  struct Case {
    std::string request_line;
    int status;
    std::string location;  // for a redirect
    std::string probe;     // the probe line's path, for the catch-all
  };
  const std::vector<Case> cases = {
      {"GET /generate_204 HTTP/1.1", 302, "/login", "generate_204"},
      {"GET /hotspot-detect.html HTTP/1.1", 302, "/login", "hotspot-detect.html"},
      {"GET /connecttest.txt HTTP/1.1", 302, "/login", "connecttest.txt"},
      {"GET /a/b/c?x=1 HTTP/1.1", 302, "/login", "a/b/c"},
      {"GET /a%0Ab HTTP/1.1", 302, "/login", "a\\x0ab"},
      {"GET /docs HTTP/1.1", 302, "/login", "docs"},
      {"GET /redoc HTTP/1.1", 302, "/login", "redoc"},
      {"GET /openapi.json HTTP/1.1", 302, "/login", "openapi.json"},
      {"GET /api/insert-coin/start HTTP/1.1", 302, "/login", "api/insert-coin/start"},
      {"GET / HTTP/1.1", 302, "/login", ""},
      {"POST /login HTTP/1.1", 405, "", ""},
      {"POST /nowhere HTTP/1.1", 405, "", ""},
      {"PUT / HTTP/1.1", 405, "", ""},
      {"DELETE /login HTTP/1.1", 405, "", ""},
      {"OPTIONS /login HTTP/1.1", 405, "", ""},
      {"TRACE / HTTP/1.1", 405, "", ""},
      {"HEAD /login HTTP/1.1", 405, "", ""},
      {"HEAD / HTTP/1.1", 405, "", ""},
      {"FROB / HTTP/1.1", 405, "", ""},
      {"GET /%00 HTTP/1.1", 400, "", ""},
      {"GET /static/portal.css%00.html HTTP/1.1", 400, "", ""},
      {"GET /" + std::string(3000, 'a') + " HTTP/1.1", 414, "", ""},
      {"GET /static/portal.css HTTP/1.1", 200, "", ""},
      {"HEAD /static/portal.js HTTP/1.1", 200, "", ""},
      {"GET /static/missing.css HTTP/1.1", 404, "", ""},
      {"HEAD /static/missing.css HTTP/1.1", 404, "", ""},
      {"GET /static/ HTTP/1.1", 404, "", ""},
      {"GET /static/../templates/login.html HTTP/1.1", 404, "", ""},
      {"GET /static/%2e%2e/templates/login.html HTTP/1.1", 404, "", ""},
      {"GET /static/%2E%2E%2Ftemplates%2Flogin.html HTTP/1.1", 404, "", ""},
      {"GET /static/..%2f..%2fportal/taluvex_portal HTTP/1.1", 404, "", ""},
  };
  for (const Case& c : cases) {
    const auto reply = local(8081, c.request_line);
    ASSERT_TRUE(reply) << c.request_line;
    EXPECT_EQ(reply->status, c.status) << c.request_line;
    if (c.status == 302) {
      EXPECT_EQ(reply->header("location"), c.location) << c.request_line;
      EXPECT_EQ(reply->body, "") << c.request_line;
    }
    if (!c.probe.empty()) {
      // Probe lines are written by a logging thread of their own, a moment after the answer.
      EXPECT_TRUE(
          portal->wait_for(" captive portal probe: GET /" + c.probe + " \u2192 302 /login"))
          << c.request_line;
    }
  }
  const auto css = local(8081, "GET /static/portal.css HTTP/1.1");
  EXPECT_EQ(css->header("content-type"), "text/css");
  EXPECT_EQ(css->body,
            taluvex::testing::read_file(fs::path(PORTAL_BIN).parent_path() / "static/portal.css"));
  // The head of a static file tells its length and sends no body.
  const auto css_head = local(8081, "HEAD /static/portal.css HTTP/1.1");
  EXPECT_EQ(css_head->header("content-length"), std::to_string(css->body.size()));
  EXPECT_EQ(css_head->body, "");
  // One access line per request, on the access logger: the client's first at INFO.
  EXPECT_TRUE(portal->wait_for("INFO 127.0.0.1:"));
  EXPECT_TRUE(portal->wait_for(" - \"GET /generate_204 HTTP/1.1\" 302"));

  const auto login = local(8081, "GET /login HTTP/1.1");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(login->header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(login->body.find("<title>Taluvex WiFi</title>"), std::string::npos);
  // Written by a thread of its own, soon after.
  EXPECT_TRUE(portal->wait_for("INFO login page requested from 127.0.0.1"));
  // Settings reach the page escaped, and its script through data- attributes.
  put_config("portal_welcome_message", "<script>alert(1)</script>");
  put_config("portal_coin_countdown_secs", "45");
  const auto escaped = local(8081, "GET /login HTTP/1.1");
  EXPECT_EQ(escaped->body.find("<script>alert"), std::string::npos);
  EXPECT_NE(escaped->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(escaped->body.find("data-countdown=\"45\""), std::string::npos);

  // The health check needs no database.
  fs::rename(taluvex::db::DB_PATH, std::string(taluvex::db::DB_PATH) + ".away");
  const auto health = local(8081, "GET /health HTTP/1.1");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}");
  EXPECT_EQ(health->header("content-type"), "application/json");
  fs::rename(std::string(taluvex::db::DB_PATH) + ".away", taluvex::db::DB_PATH);
}

TEST_F(Program, TheOperatorsBanner) {
  auto portal = start({{"TALUVEX_PORTAL_HOST", "127.0.0.1"}, {"TALUVEX_PORTAL_PORT", "8081"}});
  const auto none = local(8081, "GET /branding/banner HTTP/1.1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "{\"ok\":false,\"error\":\"no banner set\"}");

  fs::create_directories("/var/lib/taluvex/branding");
  taluvex::testing::write_file("/var/lib/taluvex/branding/banner.jpg", "JPEG bytes");
  auto jpeg = local(8081, "GET /branding/banner HTTP/1.1");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->status, 200);
  EXPECT_EQ(jpeg->header("content-type"), "image/jpeg");
  EXPECT_EQ(jpeg->body, "JPEG bytes");
  EXPECT_NE(local(8081, "GET /login HTTP/1.1")->body.find("src=\"/branding/banner\""),
            std::string::npos);

  taluvex::testing::write_file("/var/lib/taluvex/branding/banner.png", "PNG bytes");
  const auto png = local(8081, "GET /branding/banner HTTP/1.1");
  EXPECT_EQ(png->header("content-type"), "image/png");
  EXPECT_EQ(png->body, "PNG bytes");
  fs::remove_all("/var/lib/taluvex/branding");
}

// A backup restored while the services run, as the README has the operator restore it (into
// the live file, through SQLite): the portal's next page reads the restored settings, not the
// ones its threads read before.
TEST_F(Program, ABackupRestoredWhileItRunsIsReadAtTheNextRequest) {
  const std::string backup = "/var/lib/taluvex/state-backup.db";
  put_config("portal_business_name", "Kept in the backup");
  taluvex::testing::run_ok({"sqlite3", taluvex::db::DB_PATH, ".backup '" + backup + "'"});
  put_config("portal_business_name", "Set after the backup");
  auto portal = start({{"TALUVEX_PORTAL_HOST", "127.0.0.1"}, {"TALUVEX_PORTAL_PORT", "8081"}});
  const auto title = [] {
    const std::optional<Reply> login = local(8081, "GET /login HTTP/1.1");
    if (!login) return std::string("no answer");
    const std::size_t at = login->body.find("<title>");
    return login->body.substr(at, login->body.find("</title>") - at);
  };
  // Every worker thread has read it once.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(title(), "<title>Set after the backup");

  taluvex::testing::run_ok({"sqlite3", taluvex::db::DB_PATH, ".restore '" + backup + "'"});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(title(), "<title>Kept in the backup");
  fs::remove(backup);
}

TEST_F(Program, ACopyWithoutStaticFilesOrATemplate) {
  taluvex::testing::TempDir dir;
  const fs::path program = dir.path() / "taluvex_portal";
  fs::copy_file(PORTAL_BIN, program);
  fs::copy(fs::path(PORTAL_BIN).parent_path() / "templates", dir.path() / "templates");
  fs::remove(dir.path() / "templates/login.html");
  DaemonProcess portal(program.string(),
                       {{"TALUVEX_PORTAL_HOST", "127.0.0.1"}, {"TALUVEX_PORTAL_PORT", "8082"}});
  ASSERT_TRUE(portal.wait_for("taluvex-portal listening on ")) << portal.output();
  EXPECT_GE(portal.find("INFO static:    " + (dir.path() / "static").string() + " (exists=False)"),
            0)
      << portal.output();
  const auto get = local(8082, "GET /static/portal.css HTTP/1.1");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 302);
  EXPECT_EQ(get->header("location"), "/login");
  EXPECT_EQ(local(8082, "HEAD /static/portal.css HTTP/1.1")->status, 405);

  // A missing template fails its page alone, and says nothing of why.
  const auto login = local(8082, "GET /login HTTP/1.1");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 500);
  EXPECT_TRUE(login->header("content-type").starts_with("text/plain"))
      << login->header("content-type");
  EXPECT_EQ(login->body, "Internal Server Error");
  EXPECT_EQ(login->headers.count("exception_what"), 0u);
  EXPECT_GE(portal.find("ERROR GET /login failed: "), 0) << portal.output();
  EXPECT_EQ(local(8082, "GET /health HTTP/1.1")->status, 200);
  portal.signal(SIGTERM);
  EXPECT_EQ(portal.wait_exit(), 0);
}

TEST_F(Program, TheBareHostSendsConnectedDevicesToTheirStatus) {
  rv::insert_row(12);  // isolated: its customers redeem only its own grants
  const std::string lan_mac = mac_of("lan");
  const std::string seg_mac = mac_of("seg12");
  auto portal = start();
  ASSERT_GE(portal->find("taluvex-portal starting on 0.0.0.0:80"), 0) << portal->output();

  struct Case {
    const char* name;
    std::function<void()> rows;
    std::string ns, to, source;
    std::string location;
  };
  const auto lan = [&](const char* status) {
    return [&, status] { add_voucher("V1", lan_mac, status); };
  };
  const std::vector<Case> cases = {
      {"active voucher", lan("active"), "lan", "10.0.10.1", "", "/status"},
      {"active grant", [&] { add_grant(12, "g1", lan_mac); }, "lan", "10.0.10.1", "", "/status"},
      {"paused voucher only", lan("paused"), "lan", "10.0.10.1", "", "/login"},
      {"unknown neighbour", lan("active"), "lan", "10.0.10.1", "10.0.30.5", "/login"},
      {"isolated segment, central voucher", [&] { add_voucher("V2", seg_mac); }, "seg12",
       "10.0.12.1", "", "/login"},
      {"isolated segment, its grant", [&] { add_grant(12, "g2", seg_mac); }, "seg12", "10.0.12.1",
       "", "/status"},
  };
  // Connected devices are in the authorized set (a device whose MAC is not gets the login
  // page, with its resume card).
  taluvex::nft::add_authorized_mac(lan_mac, 3600);
  taluvex::nft::add_authorized_mac(seg_mac, 3600);
  for (const Case& c : cases) {
    taluvex::testing::exec_sql("DELETE FROM vouchers; DELETE FROM guest_grants");
    c.rows();
    const auto reply = request(c.ns, c.to, 80, "GET / HTTP/1.1", "", c.source);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 302) << c.name;
    EXPECT_EQ(reply->header("location"), c.location) << c.name;
    EXPECT_EQ(ip_runs(fake, "-j neigh"), std::vector<Lines>{}) << c.name << ": no ip process";
  }

  taluvex::testing::exec_sql("DELETE FROM guest_grants");
  add_voucher("V3", lan_mac);
  fs::rename(taluvex::db::DB_PATH, std::string(taluvex::db::DB_PATH) + ".away");
  const auto unreadable = request("lan", "10.0.10.1", 80, "GET / HTTP/1.1");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->header("location"), "/login");
  fs::rename(std::string(taluvex::db::DB_PATH) + ".away", taluvex::db::DB_PATH);
  EXPECT_EQ(request("lan", "10.0.10.1", 80, "GET / HTTP/1.1")->header("location"), "/status");
}

// A device that opened a page under another site's name (a phone's connectivity probe, which
// the firewall brings here) goes on at the portal's own address: the one its connection
// reached, whatever its Host says, also a paid device sent on to its status. At that address
// the redirects stay relative.
TEST_F(Program, APageAskedUnderAnotherNameGoesOnAtThePortalsOwnAddress) {
  rv::insert_row(12);  // the portal listens on every address
  host_ok({"nft", "-f", "-"}, "flush ruleset\n" + taluvex::nft_ruleset::render());
  host_ok({"ip", "-n", "lan", "route", "replace", "198.51.100.0/24", "via", "10.0.10.1"});
  const std::string lan_mac = mac_of("lan");
  auto portal = start();
  ASSERT_GE(portal->find("taluvex-portal starting on 0.0.0.0:80"), 0) << portal->output();
  struct Case {
    const char* name;
    std::string ns, to, target, host, location;
    bool paid = false;
  };
  const std::string lan_login = "http://10.0.10.1/login";
  const std::vector<Case> cases = {
      {"a probe of another site", "lan", "198.51.100.1", "/generate_204", "", lan_login},
      {"another site's bare host", "lan", "198.51.100.1", "/", "", lan_login},
      {"another site's login page", "lan", "198.51.100.1", "/login", "", lan_login},
      {"another site by name", "lan", "198.51.100.1", "/hotspot-detect.html",
       "captive.example.com", lan_login},
      {"the portal's address", "lan", "10.0.10.1", "/generate_204", "", "/login"},
      {"the portal's address and port", "lan", "10.0.10.1", "/generate_204", "10.0.10.1:80",
       "/login"},
      {"the bare portal", "lan", "10.0.10.1", "/", "", "/login"},
      {"an IPv6 host", "lan", "10.0.10.1", "/generate_204", "[::1]", lan_login},
      {"a Host that is no host", "lan", "10.0.10.1", "/generate_204", "[10.0.10.1", lan_login},
      {"a segment's device at the LAN's address", "seg12", "10.0.10.1", "/generate_204", "",
       "http://10.0.12.1/login"},
      // Last: the paid device stays in the authorized set. Its address not yet marked as its
      // session's, its page of another site still comes here.
      {"a paid device at another site's bare host", "lan", "198.51.100.1", "/", "",
       "http://10.0.10.1/status", true},
      {"a paid device at the bare portal", "lan", "10.0.10.1", "/", "", "/status", true},
  };
  for (const Case& c : cases) {
    taluvex::testing::exec_sql("DELETE FROM vouchers");
    if (c.paid) {
      add_voucher("V1", lan_mac);
      taluvex::nft::add_authorized_mac(lan_mac, 3600);
    }
    const auto reply = request(c.ns, c.to, 80, "GET " + c.target + " HTTP/1.1", "", "", c.host);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 302) << c.name;
    EXPECT_EQ(reply->header("location"), c.location) << c.name;
  }
}

TEST_F(Program, SighupRebuildsTheShapingOneRebuildAtATime) {
  const std::string lan_mac = mac_of("lan");
  add_voucher("V1", lan_mac);
  // Permanent: a stale entry left idle past gc_stale_time is the kernel's to drop once the
  // namespaces of a busy machine fill its table, and a rebuild then finds the device nowhere.
  host_ok({"ip", "neigh", "replace", "10.0.10.57", "lladdr", lan_mac, "dev", "eth1", "nud",
           "permanent"});
  const auto client_class = [] {
    for (const std::string& c : TcStandIn::classes("eth1")) {
      if (c.starts_with("1:39 ")) return c;
    }
    return std::string("(none)");
  };
  GatedNft nft(fake);
  const auto chain_resets = [&] {
    return runs_of(fake, "nft", "add chain inet taluvex client_mark").size();
  };

  // A SIGHUP while the first rebuild runs, before serving, waits for it.
  nft.gate();
  DaemonProcess portal(PORTAL_BIN);
  ASSERT_TRUE(eventually([&] { return chain_resets() == 1; })) << portal.output();
  portal.signal(SIGHUP);
  nft.release();
  ASSERT_TRUE(portal.wait_for("taluvex-portal listening on ")) << portal.output();
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : portal.lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  const auto rebuilds = [&] { return count("tc reconcile: "); };
  ASSERT_TRUE(eventually([&] { return rebuilds() == 2; })) << portal.output();
  EXPECT_GE(portal.find("tc reconcile: re-shaped 1 active vouchers"), 0);
  EXPECT_EQ(chain_resets(), 2u);
  EXPECT_EQ(client_class(), "1:39 parent 1:1 rate 8Kbit ceil 5Mbit");

  // New caps reach shaped clients at the next rebuild.
  put_config("portal_bandwidth_per_client_down_kbps", "7000");
  portal.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return rebuilds() == 3; })) << portal.output();
  EXPECT_EQ(client_class(), "1:39 parent 1:1 rate 8Kbit ceil 7Mbit");

  // Two SIGHUPs a moment apart: two whole rebuilds, one after the other.
  const std::size_t before = stand_in->commands().size();
  nft.gate();
  portal.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return chain_resets() == 4; })) << portal.output();
  portal.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return count("SIGHUP received") == 4; })) << portal.output();
  nft.release();
  ASSERT_TRUE(eventually([&] { return rebuilds() == 5; })) << portal.output();
  Lines order;
  const auto commands = stand_in->commands();
  for (std::size_t i = before; i < commands.size(); ++i) {
    const std::string words = taluvex::text::join(commands[i], " ");
    if (words == "qdisc del dev eth1 root") order.push_back("tree");
    if (words.starts_with("class add dev eth1 parent 1:1 classid 1:39 ")) order.push_back("client");
  }
  EXPECT_EQ(order, (Lines{"tree", "client", "tree", "client"}));

  // A stop, as systemd sends it to the unit, during a rebuild: the rebuild ends whole first.
  nft.gate();
  portal.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return chain_resets() == 6; })) << portal.output();
  {
    UnitStop stop(portal.pid(), kill_mode(in_source("deploy/taluvex-portal.service")));
    stop.next_round();
    nft.release();
    EXPECT_EQ(portal.wait_exit(), 0);
  }
  EXPECT_EQ(rebuilds(), 6u) << portal.output();
  EXPECT_EQ(portal.find("chain reset failed"), -1) << portal.output();
}
