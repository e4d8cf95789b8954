// Who gets in, and how the service starts and stops: the address and interface a connection
// arrived on, the password every customer may know, oversized input, the connection places,
// the WAN-side drop, a port in use, a stop with connections open, and an unknown log level.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/slots.hpp"
#include "api_support.hpp"
#include "common/access/guest_grants.hpp"
#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/nft.hpp"
#include "support.hpp"

namespace gg = taluvex::guest_grants;
using namespace taluvex::api::testing;
using taluvex::api::Slots;
using taluvex::testing::ScopedMount;

namespace {

constexpr const char* BASELINE_INPUT = R"(table inet taluvex {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "eth0" tcp dport { 80, 8080, 8728 } drop
  }
}
)";
constexpr const char* OLD_INPUT = R"(table inet taluvex {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "eth0" tcp dport { 80, 8080 } drop
  }
}
)";

std::string nft(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{"nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = taluvex::command::run(argv, {.timeout = std::chrono::seconds(10), .input = input});
  EXPECT_TRUE(r.ok()) << r.message();
  return r.out;
}

// The rule lines of the input chain, in order.
std::vector<std::string> input_rules() {
  std::vector<std::string> rules;
  for (const auto& line :
       taluvex::text::split(nft({"list", "chain", "inet", "taluvex", "input"}), '\n')) {
    const std::string rule(taluvex::text::strip(line));
    if (rule.find("drop") != std::string::npos) rules.push_back(rule);
  }
  return rules;
}

constexpr const char* OWN_PASS = "board-secret-7";

// count further addresses first..first+n-1 of prefix on the namespace's interface, made once
// per test binary.
std::vector<std::string> more_addresses(const std::string& ns, const std::string& iface,
                                        const std::string& prefix, int first, int n) {
  std::vector<std::string> out;
  std::string batch;
  for (int host = first; host < first + n; ++host) {
    out.push_back(prefix + std::to_string(host));
    batch += "addr replace " + out.back() + "/24 dev " + iface + "\n";
  }
  taluvex::testing::run_ok({"ip", "-n", ns, "-batch", "-"}, batch);
  return out;
}

std::size_t count_lines(const DaemonProcess& p, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : p.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class Admission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { make_network(); }
  void SetUp() override {
    fresh_state();
    nft({"flush", "ruleset"});
  }
  void TearDown() override {
    if (api_ && api_->running()) {
      api_->signal(SIGTERM);
      EXPECT_EQ(api_->wait_exit(), 0);
    }
    if (HasFailure() && api_) std::cerr << api_->output();
  }
  void start(const std::map<std::string, std::string>& env = {}) { api_ = start_api(env); }

  std::unique_ptr<DaemonProcess> api_;
};

}  // namespace

TEST_F(Admission, EachAddressOnlyWhereItIsServed) {
  start({{"TALUVEX_API_HOST", ""}});
  EXPECT_GE(api_->find("INFO taluvex_api: taluvex-api listening on 0.0.0.0:8728 ("), 0);
  // With no ruleset at all the insert fails, and the service goes on.
  EXPECT_GE(api_->find("WARNING taluvex_api: api: could not insert WAN drop for 8728: Error: "), 0);

  // No ruleset is loaded: the service's own check is what turns these away.
  RosClient wan("wan", WAN_CLIENT, "10.0.12.1");
  ASSERT_TRUE(wan.connected());
  EXPECT_TRUE(wan.closed_without_data());
  RosClient cross("v12", "10.0.12.2", "10.0.13.1");
  ASSERT_TRUE(cross.connected());
  EXPECT_TRUE(cross.closed_without_data());
  EXPECT_TRUE(
      api_->wait_for("WARNING taluvex_api: api: REJECT 192.168.77.50 -> local 10.0.12.1 "
                     "has no sub-vendo VLAN"));
  EXPECT_TRUE(api_->wait_for("api: REJECT 10.0.12.2 -> local 10.0.13.1 has no sub-vendo VLAN"));
  EXPECT_LT(api_->find("api: connect 192.168.77.50"), 0);

  // The primary LAN and the box itself log in once the operator has set a password.
  taluvex::settings_store::set_value("rosapi_pass", OWN_PASS);
  RosClient loopback;
  EXPECT_TRUE(is_done(loopback.login_plain(USER, OWN_PASS)));
  EXPECT_TRUE(is_done(loopback.request({"/ip/hotspot/user/add", "=name=LOOP"})));
  EXPECT_TRUE(gg::get_grant_by_name(10, "LOOP"));
  EXPECT_GE(api_->find("api: loopback connection -> server vendo (vlan 10)"), 0);

  // The box's own connection to a segment address is taken for that segment's, where the box
  // is no host that could be its board.
  RosClient own("", "", "10.0.12.1");
  EXPECT_TRUE(has_trap(own.login_plain(USER, OWN_PASS), "cannot log in"));
  EXPECT_TRUE(api_->wait_for("api: login refused vlan=12: 10.0.12.1 is no host of the segment"));

  RosClient lan("lan", "10.0.10.50", "10.0.10.1");
  EXPECT_TRUE(is_done(lan.login_plain(USER, OWN_PASS)));
  EXPECT_TRUE(is_done(lan.request({"/ip/hotspot/user/add", "=name=LAN"})));
  EXPECT_TRUE(gg::get_grant_by_name(10, "LAN"));
  EXPECT_TRUE(api_->wait_for("api: connect 10.0.10.50 on vlan 10 (gw 10.0.10.1)"));
}

// Every customer may know the password the box ships with (or an empty one): until the
// operator sets another, it opens the boards' segments only, and the answer on the primary
// LAN does not tell a right password from a wrong one.
TEST_F(Admission, AWellKnownPasswordOpensOnlyTheSegments) {
  start();
  EXPECT_EQ(count_lines(*api_,
                        "WARNING taluvex_api: api: rosapi_pass is still the built-in "
                        "password: boards may log in only from their sub-vendo segments"),
            1u);
  RosClient lan("lan", "10.0.10.50", "10.0.10.1");
  EXPECT_TRUE(has_trap(lan.login_plain(), "cannot log in"));
  EXPECT_TRUE(has_trap(lan.login_challenge(), "cannot log in"));
  EXPECT_TRUE(has_trap(lan.request({"/ip/hotspot/user/add", "=name=FREE", "=limit-uptime=1d"}),
                       "not logged in"));
  RosClient loopback;
  EXPECT_TRUE(has_trap(loopback.login_plain(), "cannot log in"));
  EXPECT_FALSE(gg::get_grant_by_name(10, "FREE"));
  EXPECT_TRUE(api_->wait_for(
      "api: login refused vlan=10 user=taluvex: rosapi_pass is the built-in password"));
  RosClient board("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(is_done(board.login_plain()));

  // Changed while the service runs: the next login follows it.
  taluvex::settings_store::set_value("rosapi_pass", OWN_PASS);
  RosClient changed("lan", "10.0.10.50", "10.0.10.1");
  EXPECT_TRUE(has_trap(changed.login_plain(), "cannot log in"));
  EXPECT_TRUE(is_done(changed.login_plain(USER, OWN_PASS)));

  taluvex::settings_store::set_value("rosapi_pass", "");
  RosClient empty("lan", "10.0.10.50", "10.0.10.1");
  EXPECT_TRUE(has_trap(empty.login_plain(USER, ""), "cannot log in"));
  RosClient segment("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(is_done(segment.login_plain(USER, "")));
}

// Connections that never log in, from many addresses (a customer can take one address after
// another), hold at most half of the places and go after the login limit: a board that has
// logged in before still finds one.
TEST_F(Admission, IdleConnectionsLeaveTheBoardsTheirPlaces) {
  start();
  {
    RosClient board("v12", "10.0.12.2", "10.0.12.1");
    ASSERT_TRUE(is_done(board.login_plain()));
  }
  std::vector<std::unique_ptr<RosClient>> idle;
  for (const std::string& from : more_addresses("lan", "lan0", "10.0.10.", 100, 66)) {
    for (std::size_t k = 0; k < Slots::MAX_PER_PEER; ++k) {
      idle.push_back(std::make_unique<RosClient>("lan", from, "10.0.10.1"));
    }
  }
  RosClient board("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(is_done(board.login_plain()));
  EXPECT_TRUE(api_->wait_for("connections have not logged in yet (at most 256 of the 512 places)"));
  for (const auto& c : idle) EXPECT_TRUE(c->closed_without_data(60s));
  EXPECT_TRUE(api_->wait_for("api: no login within 10 s, closing 10.0.10.100 (vlan=10)"));
  EXPECT_TRUE(is_done(board.request({"/system/scheduler/print"})));
}

// Every place taken by logged-in peers (on the primary LAN, which takes logins from any host
// with a password of the operator's own): a newcomer is refused, the refusal is logged with
// the counts as they stood, and the service goes on.
TEST_F(Admission, AtTheCapANewcomerIsRefusedAndTheServiceGoesOn) {
  taluvex::settings_store::set_value("rosapi_pass", OWN_PASS);
  start();
  const auto from = more_addresses("lan", "lan0", "10.0.10.", 10, 65);
  std::vector<std::unique_ptr<RosClient>> boards;
  for (std::size_t i = 0; i + 1 < from.size(); ++i) {
    for (std::size_t k = 0; k < Slots::MAX_PER_PEER; ++k) {
      boards.push_back(std::make_unique<RosClient>("lan", from[i], "10.0.10.1"));
      ASSERT_TRUE(is_done(boards.back()->login_plain(USER, OWN_PASS))) << from[i];
    }
  }
  ASSERT_EQ(boards.size(), Slots::MAX);
  RosClient newcomer("lan", from.back(), "10.0.10.1");
  EXPECT_TRUE(newcomer.closed_without_data());
  EXPECT_TRUE(api_->wait_for("WARNING taluvex_api: api: refused a connection from " + from.back() +
                             ": 0 open from it, 512 in all"));
  EXPECT_TRUE(is_done(boards.front()->request({"/system/scheduler/print"})));

  boards.pop_back();  // a place comes free when one closes
  ASSERT_TRUE(api_->wait_for("api: closed " + from[from.size() - 2]));
  RosClient again("lan", from.back(), "10.0.10.1");
  EXPECT_TRUE(is_done(again.login_plain(USER, OWN_PASS)));
}

TEST_F(Admission, OversizedInputIsCutOffWithoutAReply) {
  start();
  const std::string one_mib_declared = encode_length(1 << 20) + "x";
  std::string many_words;
  for (int i = 0; i < 1025; ++i) many_words += encode_length(1) + "a";
  many_words += std::string(1, '\0');
  const std::string big_sentence = encode_sentence(
      {std::string(std::size_t{35} * 1024, 'a'), std::string(std::size_t{35} * 1024, 'b')});
  for (const std::string& input : {one_mib_declared, many_words, big_sentence}) {
    RosClient c("v12", "10.0.12.2", "10.0.12.1");
    EXPECT_TRUE(is_done(c.login_plain()));
    c.send_raw(input);
    EXPECT_TRUE(c.closed_without_data());
  }
  EXPECT_TRUE(api_->wait_for("api: 10.0.12.2 sent a word of 1048576 bytes (limit 65536); closing"));
  EXPECT_GE(api_->find("api: 10.0.12.2 sent a sentence of more than 1024 words; closing"), 0);
  EXPECT_TRUE(api_->wait_for("api: 10.0.12.2 sent a sentence of more than 65536 bytes; closing"));
}

TEST_F(Admission, ANinthConnectionFromOneAddressIsClosedAtOnce) {
  start();
  std::vector<std::unique_ptr<RosClient>> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(std::make_unique<RosClient>("v12", "10.0.12.2", "10.0.12.1"));
    EXPECT_TRUE(is_done(eight.back()->login_plain()));
  }
  RosClient ninth("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(ninth.closed_without_data());
  RosClient tenth("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(tenth.closed_without_data());
  EXPECT_TRUE(
      api_->wait_for("WARNING taluvex_api: api: refused a connection from 10.0.12.2: 8 open "
                     "from it"));
  EXPECT_EQ(api_->find("refused a connection", api_->find("refused a connection") + 1), -1)
      << "one warning a minute per address";
  for (auto& c : eight) EXPECT_TRUE(is_done(c->request({"/system/scheduler/print"})));
  RosClient neighbour("v13", "10.0.13.2", "10.0.13.1");
  EXPECT_TRUE(is_done(neighbour.login_plain()));

  eight.pop_back();  // a place comes free when one closes
  ASSERT_TRUE(api_->wait_for("api: closed 10.0.12.2 (vlan=12)"));
  RosClient again("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(is_done(again.login_plain()));
}

TEST_F(Admission, TheBaselineDropIsLeftAlone) {
  nft({"-f", "-"}, BASELINE_INPUT);
  start({{"TALUVEX_LOG_LEVEL", "verbose"}});
  EXPECT_EQ(input_rules(),
            (std::vector<std::string>{R"(iifname "eth0" tcp dport { 80, 8080, 8728 } drop)"}));
  EXPECT_LT(api_->find("WAN"), 0);
  // An unknown level runs at INFO.
  EXPECT_GE(api_->find("INFO taluvex_api: "), 0);
  EXPECT_EQ(api_->output().find(" DEBUG "), std::string::npos);
}

TEST_F(Admission, AnOldRulesetGetsTheDropAtItsHead) {
  nft({"-f", "-"}, OLD_INPUT);
  start({{"TALUVEX_LOG_LEVEL", "DEBUG"}});
  EXPECT_EQ(input_rules(),
            (std::vector<std::string>{R"(iifname "eth0" tcp dport 8728 drop)",
                                      R"(iifname "eth0" tcp dport { 80, 8080 } drop)"}));
  EXPECT_GE(api_->find("INFO taluvex_api: api: inserted WAN-side drop for tcp/8728"), 0);
  EXPECT_GE(api_->find("DEBUG taluvex-nft: "), 0);
}

TEST_F(Admission, WithoutNftTheServiceWarnsAndServes) {
  {
    ScopedMount hide_sbin("tmpfs", std::filesystem::path(taluvex::nft::NFT_BIN).parent_path(),
                          "tmpfs", 0);
    start();
  }
  EXPECT_GE(
      api_->find("WARNING taluvex_api: api: _ensure_wan_drop failed: /usr/sbin/nft not found"), 0);
  RosClient c("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(is_done(c.login_plain()));
}

TEST_F(Admission, APortInUseEndsTheStart) {
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;  // past the earlier tests' connections in TIME_WAIT
  setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8728);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  DaemonProcess api(API_BIN);
  EXPECT_EQ(api.wait_exit(), 1);
  close(held);
  EXPECT_GE(api.find("ERROR taluvex_api: api: cannot bind 0.0.0.0:8728: "), 0) << api.output();
  EXPECT_LT(api.find("listening"), 0);
}

TEST_F(Admission, SigtermWithConnectionsOpenExitsZero) {
  start();
  RosClient idle("v12", "10.0.12.2", "10.0.12.1");
  EXPECT_TRUE(is_done(idle.login_plain()));
  RosClient half("v13", "10.0.13.2", "10.0.13.1");
  half.send_raw(encode_length(200) + "partial");
  RosClient before_login;
  EXPECT_TRUE(has_trap(before_login.request({"/quit"}), "not logged in"));
  RosClient failing("v14", "10.0.14.2", "10.0.14.1");
  failing.send({"/login", "=name=taluvex", "=password=wrong"});  // its answer waits a second
  ASSERT_TRUE(api_->wait_for("api: login FAILED [plain] vlan=14"));

  api_->signal(SIGTERM);
  EXPECT_EQ(api_->wait_exit(), 0);
  const int stop = api_->find("INFO taluvex_api: api: signal 15 -> shutdown");
  EXPECT_GE(stop, 0);
  EXPECT_GE(api_->find("INFO taluvex_api: taluvex-api shutting down", stop), 0);
  EXPECT_TRUE(idle.closed_without_data());
}
