// The network page in headless Chromium (playwright-core driving Debian's chromium), with
// Node and Chromium in the LAN client's namespace and the real admin behind the box's
// interface: the pool form's flash, a bad MAC's error beside its form, a new segment's row inside
// its card, a segment's missing interface on its card, the choices beside their words, the
// router API's shipped password called out until a new one is saved, the revealed router-API
// password, and a refused device taken as a segment's board, which is then forgotten, each by
// its address and MAC.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/frame/audit.hpp"
#include "admin/frame/password.hpp"
#include "common/base/command.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/remote_vendos.hpp"
#include "fake_nm.hpp"
#include "lan_box.hpp"
#include "links.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using NetworkBrowser = AdminProgram;

TEST_F(NetworkBrowser, ChangesThePoolRefusesABadMacAddsASegmentAndChangesAndRevealsThePassword) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  address_reservations::init();
  remote_vendos::init();
  audit::init_audit_log();
  taluvex::testing::add_link("eth0");
  taluvex::testing::FakeNetworkManager nm(fake_);
  taluvex::testing::deploy_lan_files(nm);
  nm.rule("fail", "connection up taluvex-vlan-14*", "Error: no VLAN device could be made");
  taluvex::testing::segment_up_makes_its_vlan(nm);
  set_up_box(password::hash_password("owner pass"));
  remote_vendos::insert_row(13);
  taluvex::testing::record_board(13, "10.0.13.253", "02:00:00:00:0b:01");
  taluvex::testing::record_board(13, "10.0.13.252", "02:00:00:00:0b:03");
  start();
  const command::Result r = run_browser_script("network_page.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("missing interface shown"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("board taken and forgotten"), std::string::npos) << r.out;
  const std::string device = R"({"board": "10.0.13.252", "mac": "02:00:00:00:0b:03"}|)";
  std::vector<std::string> board_changes;
  for (const std::string& row : audit_rows()) {
    if (row.starts_with("network.segment.board."))
      board_changes.push_back(row.substr(0, row.rfind('|') + 1));
  }
  EXPECT_EQ(board_changes, (std::vector<std::string>{"network.segment.board.take|" + device,
                                                     "network.segment.board.forget|" + device}));
}

}  // namespace
}  // namespace taluvex::admin::testing
