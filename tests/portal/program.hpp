// The portal run as a program in the sandbox, as on the box: the rendered ruleset loaded, the
// coin daemon's test build on the coin socket, real nft and tc (the tc stand-in answers what
// this kernel lacks), and customers in network namespaces behind the box's interfaces, who
// talk to it over HTTP. Also the state database rows and reads the sale tests share.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/firewall/nft_fixture.hpp"
#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "coin/fake_gpio.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/json.hpp"
#include "common/firewall/nft.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "support.hpp"

namespace taluvex::portal::testing {

using taluvex::coin::testing::DaemonProcess;
using taluvex::coin::testing::eventually;
using namespace std::chrono_literals;

inline const std::string PORTAL_BIN = taluvex::testing::built("taluvex_portal");

// The box and its customers, made once per test binary:
//   box eth1 10.0.10.1/24     <-> "lan"  10.0.10.50
//                                 "lan2" 10.0.10.51, on a macvlan of the same link: another MAC
//   box eth0.12 10.0.12.1/24  <-> "v12"  10.0.12.2
//   box eth0 192.168.77.1/24  <-> "wan"  (the upload shaping tree lives on eth0)
inline constexpr const char* LAN_CLIENT = "10.0.10.50";
inline constexpr const char* LAN2_CLIENT = "10.0.10.51";
inline constexpr const char* V12_CLIENT = "10.0.12.2";

inline std::string run_ok(const std::vector<std::string>& argv) {
  const command::Result r = command::run(argv, {.timeout = 10s, .input = {}});
  if (!r.ok()) throw std::runtime_error(command::describe(argv) + ": " + r.message());
  return r.out;
}

inline void make_network() {
  using taluvex::testing::link_namespace;
  static bool made = false;
  if (made) return;
  link_namespace("eth1", "10.0.10.1/24", "lan", {std::string(LAN_CLIENT) + "/24"}, "default",
                 "10.0.10.1");
  run_ok({"ip", "netns", "add", "lan2"});
  run_ok({"ip", "-n", "lan", "link", "add", "link", "lan0", "name", "lan2m", "type", "macvlan",
          "mode", "bridge"});
  run_ok({"ip", "-n", "lan", "link", "set", "lan2m", "netns", "lan2"});
  run_ok({"ip", "-n", "lan2", "addr", "add", std::string(LAN2_CLIENT) + "/24", "dev", "lan2m"});
  run_ok({"ip", "-n", "lan2", "link", "set", "lan2m", "up"});
  run_ok({"ip", "-n", "lan2", "route", "add", "default", "via", "10.0.10.1"});
  link_namespace("eth0.12", "10.0.12.1/24", "v12", {std::string(V12_CLIENT) + "/24"}, "default",
                 "10.0.12.1");
  link_namespace("eth0", "192.168.77.1/24", "wan", {"192.168.77.50/24"}, "10.0.0.0/16",
                 "192.168.77.1");
  made = true;
}

// The MAC of a client's interface, as the box's neighbour table will show it.
inline std::string mac_of(const std::string& ns, const std::string& iface) {
  const auto links = nlohmann::json::parse(run_ok({"ip", "-n", ns, "-j", "link", "show", iface}));
  return links.at(0).at("address").get<std::string>();
}
inline std::string lan_mac() { return mac_of("lan", "lan0"); }
inline std::string lan2_mac() { return mac_of("lan2", "lan2m"); }
inline std::string v12_mac() { return mac_of("v12", "v120"); }

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string location;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One request from a customer's namespace ("" for the box itself) to the portal at host.
inline Reply http(const std::string& ns, const std::string& method, const std::string& path,
                  const std::string& body = "", const std::string& host = "10.0.10.1") {
  Reply reply;
  const auto ask = [&] {
    httplib::Client client(host, 80);
    client.set_connection_timeout(5s);
    client.set_read_timeout(30s);
    const httplib::Result r =
        method == "POST" ? client.Post(path, body, "application/json") : client.Get(path);
    if (!r) return;
    reply.status = r->status;
    reply.body = r->body;
    reply.location = r->get_header_value("Location");
  };
  if (ns.empty()) {
    ask();
  } else {
    taluvex::testing::in_namespace(ns, ask);
  }
  return reply;
}
inline Reply lan_get(const std::string& path) { return http("lan", "GET", path); }
inline Reply lan_post(const std::string& path, const std::string& body = "{}") {
  return http("lan", "POST", path, body);
}

// ---- state database ----

inline std::int64_t scalar(const std::string& sql) {
  SQLite::Database conn = db::open_db(true);
  return conn.execAndGet(sql).getInt64();
}

inline std::string text_of(const std::string& sql) {
  SQLite::Database conn = db::open_db(true);
  return conn.execAndGet(sql).getString();
}

inline void add_coins(int n) {
  for (int i = 0; i < n; ++i) {
    taluvex::testing::exec_sql(
        "INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES (1800000000, 1)");
  }
}

// From now on every sale row records how many rows its connection had changed before it
// (total_changes()): 0 for a connection of its own, more for one that wrote the purchase.
inline void probe_sale_connections() {
  taluvex::testing::exec_sql(
      "CREATE TABLE sale_probe(changes_before INTEGER); CREATE TRIGGER probe_sales AFTER INSERT "
      "ON sale_records BEGIN INSERT INTO sale_probe VALUES (total_changes()); END");
}
// The probed sales written on a connection of their own, apart from their purchase.
inline std::int64_t sales_apart_from_purchase() {
  return scalar("SELECT COUNT(*) FROM sale_probe WHERE changes_before = 0");
}

// The rates of the examples: 10 coins buy 90 minutes valid 360, one coin 5 valid 18.
inline void example_rates() {
  taluvex::testing::exec_sql(
      "DELETE FROM rates; INSERT INTO rates (coins, minutes, validity_minutes, name, active, "
      "locked, created_at, updated_at) VALUES (1, 5, 18, 'P1', 1, 1, 0, 0), "
      "(10, 90, 360, 'P10', 1, 0, 0, 0)");
}

// The authorized set now: MAC -> the time-out it was added with.
inline std::map<std::string, std::int64_t> authorized() {
  std::map<std::string, std::int64_t> macs;
  const std::optional<std::vector<nft::AuthorizedMac>> set = nft::read_authorized_macs();
  for (const nft::AuthorizedMac& m : set.value()) {
    macs[m.mac] = m.timeout_s.value_or(0);
  }
  return macs;
}

using taluvex::testing::nft_fixture::NftStandIn;

// ---- the program ----

// A fresh database with the example rates and the role, the ruleset loaded, the coin daemon
// (role vendo) on its socket and the portal listening on every address.
class PortalProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::testing::in_sandbox());
    make_network();
    taluvex::testing::fresh_db();
    taluvex::testing::put_config("device_role", role());
    taluvex::testing::nft_fixture::load_ruleset(nft_ruleset::render());
    tc_ = std::make_unique<taluvex::testing::TcStandIn>(fake_);
    coin::fake_gpio::reset();
    if (role() == "vendo") coin_ = coin::testing::start_watching({{"TALUVEX_LOG_LEVEL", "DEBUG"}});
    example_rates();  // after the coin daemon's start, which seeds the shipped rates
    start_portal();
  }

  virtual std::string role() const { return "vendo"; }

  void start_portal(const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all{{"TALUVEX_PORTAL_HOST", "0.0.0.0"},
                                           {"TALUVEX_PORTAL_PORT", "80"}};
    for (const auto& [k, v] : env) all[k] = v;
    portal_ = std::make_unique<DaemonProcess>(PORTAL_BIN, all);
    ASSERT_TRUE(eventually([] {
      return http("", "GET", "/health", "", "127.0.0.1").status == 200;
    })) << portal_->output();
  }

  // The coin daemon's slot output: "1" powered, "0" not.
  static std::string slot_level() { return coin::fake_gpio::state()["slot_level"]; }
  std::size_t slot_commands(const std::string& command) const {
    std::size_t n = 0;
    for (const std::string& line : coin_->lines()) {
      n += line.find("ipc command: '" + command + "'") != std::string::npos;
    }
    return n;
  }

  taluvex::testing::FakeCommands fake_;
  std::unique_ptr<taluvex::testing::TcStandIn> tc_;
  std::unique_ptr<DaemonProcess> coin_;
  std::unique_ptr<DaemonProcess> portal_;
};

}  // namespace taluvex::portal::testing
