// The PPPoE page in headless Chromium (playwright-core driving Debian's chromium), with Node
// and Chromium in the LAN client's namespace and the real admin behind the box's interface:
// the switch, the add form reopened by a refused password, the edit form's empty password
// field, suspend and delete from the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/frame/audit.hpp"
#include "admin/frame/password.hpp"
#include "common/base/command.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "fake_nm.hpp"
#include "lan_box.hpp"
#include "links.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using PppoeBrowser = AdminProgram;

TEST_F(PppoeBrowser, EnablesAddsAfterARefusalSuspendsAndDeletes) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  address_reservations::init();
  remote_vendos::init();
  audit::init_audit_log();
  subscriber_accounts::init();
  taluvex::testing::add_link("eth0");
  taluvex::testing::FakeNetworkManager nm(fake_);
  taluvex::testing::deploy_lan_files(nm);
  set_up_box(password::hash_password("owner pass"));
  start();
  const command::Result r = run_browser_script("pppoe_page.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("account suspended and deleted"), std::string::npos) << r.out;
  EXPECT_EQ(subscriber_accounts::count(), 0);
  EXPECT_EQ(taluvex::testing::config_rows().at("pppoe_enabled"), "True");
}

}  // namespace
}  // namespace taluvex::admin::testing
