// The PPPoE page in headless Chromium (playwright-core driving Debian's chromium), with Node
// and Chromium in the LAN client's namespace and the real admin behind the box's interface:
// the switch, the add form reopened by a refused password, the edit form's empty password
// field, suspend and delete from the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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

class PppoeBrowser : public AdminProgram {
 protected:
  // The box's tables, its WAN port and LAN files, and the owner's password.
  void set_up_pppoe_box() {
    address_reservations::init();
    remote_vendos::init();
    audit::init_audit_log();
    subscriber_accounts::init();
    taluvex::testing::add_link("eth0");
    taluvex::testing::deploy_lan_files(nm_.emplace(fake_));
    set_up_box(password::hash_password("owner pass"));
  }
  std::optional<taluvex::testing::FakeNetworkManager> nm_;
};

TEST_F(PppoeBrowser, EnablesAddsAfterARefusalSuspendsAndDeletes) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  set_up_pppoe_box();
  start();
  const command::Result r = run_browser_script("pppoe_page.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("account suspended and deleted"), std::string::npos) << r.out;
  EXPECT_EQ(subscriber_accounts::count(), 0);
  EXPECT_EQ(taluvex::testing::config_rows().at("pppoe_enabled"), "True");
}

// The unit will not start: the page shows systemd's line and that the server is not running.
TEST_F(PppoeBrowser, AServerThatWillNotStartIsSaidOnThePage) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  set_up_pppoe_box();
  fake_.script("systemctl",
               "case \"$1 ${2:-}\" in\n"
               "  'is-active taluvex-pppoe') echo inactive; exit 3 ;;\n"
               "  'start taluvex-pppoe') echo 'Job for taluvex-pppoe.service failed because the "
               "control process exited with error code.' >&2\n"
               "    echo 'See \"systemctl status taluvex-pppoe.service\" for details.' >&2; exit 1 ;;\n"
               "esac\nexit 0\n");
  start();
  const command::Result r = run_browser_script("pppoe_failure.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("failure shown"), std::string::npos) << r.out;
  EXPECT_EQ(taluvex::testing::config_rows().at("pppoe_enabled"), "True");
}

}  // namespace
}  // namespace taluvex::admin::testing
