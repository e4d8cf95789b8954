// The firewall guards the port the admin listens on, whatever TALUVEX_ADMIN_PORT says: the real
// admin started on another port than the ruleset loaded at boot names, with both admin-access
// switches off, a segment customer and a host on the WAN side, and the real ruleset in nft.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "admin/frame/password.hpp"
#include "common/config/admin_port.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "flows.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

namespace tt = taluvex::testing;

constexpr int OTHER_PORT = 9090;
constexpr const char* SEGMENT_NS = "seg";
constexpr const char* SEGMENT_CUSTOMER = "10.0.12.20";

class AdminPort : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    set_up_box(password::hash_password("owner pass 1"));
    static bool linked = false;
    if (!linked) {
      tt::link_internet("eth0");
      tt::link_namespace("eth0.12", "10.0.12.1/24", SEGMENT_NS,
                         {std::string(SEGMENT_CUSTOMER) + "/24"}, "default", "10.0.12.1");
      linked = true;
    }
    remote_vendos::init();
    remote_vendos::insert_row(12);
    // The ruleset the firewall loads at boot, before the admin ever started.
    ASSERT_TRUE(nft_ruleset::write_and_reload().ok);
  }
  void start_on(int port) {
    admin_ = std::make_unique<DaemonProcess>(
        ADMIN_BIN, std::map<std::string, std::string>{{"TALUVEX_ADMIN_PORT", std::to_string(port)}});
  }
  static std::string live_ruleset() {
    return command::run({nft::NFT_BIN, "list", "ruleset"}).out;
  }
};

TEST_F(AdminPort, TheRulesGuardThePortTheAdminListensOn) {
  start_on(OTHER_PORT);
  ASSERT_TRUE(admin_->wait_for("taluvex-admin listening on", STARTUP_LIMIT)) << admin_->output();

  // The operator's LAN reaches the login page; the customers' segment and the WAN do not.
  int status = 0;
  tt::in_namespace("lan", [&] {
    web::testing::RawConnection lan(OTHER_PORT, CLIENT, BOX);
    lan.send("GET /login HTTP/1.1\r\nHost: 10.0.10.1:9090\r\nConnection: close\r\n\r\n");
    const std::optional<web::testing::Reply> reply = lan.read_reply(false, 30s);
    status = reply ? reply->status : 0;
  });
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(tt::tcp_connect(SEGMENT_NS, "", BOX, OTHER_PORT, tt::SILENCE));
  EXPECT_FALSE(tt::tcp_connect(tt::INET_NS, "", BOX, OTHER_PORT, tt::SILENCE));

  const std::string live = live_ruleset();
  EXPECT_NE(live.find("iifname \"eth0.12\" tcp dport 9090 drop"), std::string::npos) << live;
  EXPECT_EQ(live.find("dport 8080"), std::string::npos) << live;
  // Every other program that renders the rules (here: this one, without the admin's
  // environment) takes the same port.
  EXPECT_NE(nft_ruleset::render().find("tcp dport { 80, 9090, 8728 } drop"), std::string::npos);
}

// A port the rules cannot be made to guard: the admin does not start, and the port the rules
// guard stays recorded.
TEST_F(AdminPort, APortTheRulesCannotGuardIsRefused) {
  const tt::TempDir dir;
  const std::filesystem::path failing = dir.path() / "nft";
  tt::write_file(failing, "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  {
    const tt::ScopedMount broken(failing.string(), nft::NFT_BIN, nullptr, MS_BIND);
    start_on(OTHER_PORT);
    EXPECT_EQ(admin_->wait_exit(STARTUP_LIMIT), 2) << admin_->output();
    EXPECT_EQ(admin_->find("listening on"), -1) << admin_->output();
  }
  EXPECT_EQ(admin_port::recorded(), admin_port::DEFAULT_PORT);
  EXPECT_NE(live_ruleset().find("iifname \"eth0.12\" tcp dport 8080 drop"), std::string::npos);
}

}  // namespace
}  // namespace taluvex::admin::testing
