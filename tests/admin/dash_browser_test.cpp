// The dashboard, traffic and ESP Vouchers pages in headless Chromium (playwright-core driving
// Debian's chromium), with the browser in the LAN client's namespace and the real admin behind
// the box's interface.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/password.hpp"
#include "common/base/command.hpp"
#include "common/firewall/nft_fixture.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using DashBrowser = AdminProgram;

TEST_F(DashBrowser, CardsFillTrafficListsAndDisconnectRevokes) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  taluvex::testing::nft_fixture::load_ruleset(taluvex::testing::nft_fixture::kSets);
  taluvex::testing::exec_sql(
      "INSERT INTO guest_grants(vlan, ros_id, name, mac, client_ip, status, created_at, "
      "updated_at) VALUES (13, '*1', 'esp-13', 'aa:bb:cc:00:00:13', '10.0.13.150', 'active', 1, "
      "1)");
  set_up_box(password::hash_password("owner pass"));
  start();
  const command::Result r = run_browser_script("admin_dash_pages.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("grant disconnected"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace taluvex::admin::testing
