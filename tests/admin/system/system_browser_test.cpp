// The system page in headless Chromium (playwright-core driving Debian's chromium), with Node
// and Chromium in the LAN client's namespace and the real admin behind the box's interface:
// the page, a portal restart's flash, a refused gateway, the sub-vendo admin switch with the
// ruleset each position loads, the update check without a source and the time zone's warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/frame/audit.hpp"
#include "admin/frame/password.hpp"
#include "common/base/command.hpp"
#include "common/base/package_update.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/remote_vendos.hpp"
#include "fake_nm.hpp"
#include "lan_box.hpp"
#include "links.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using SystemBrowser = AdminProgram;

TEST_F(SystemBrowser, RestartsThePortalRefusesAGatewayAndTogglesSubVendoAdmin) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  address_reservations::init();
  remote_vendos::init();
  audit::init_audit_log();
  taluvex::testing::add_link("eth0");
  taluvex::testing::FakeNetworkManager nm(fake_);
  taluvex::testing::deploy_lan_files(nm);
  remote_vendos::insert_row(12);
  fake_.script("systemctl", "[ \"$1\" = is-active ] && printf 'active\\n%.0s' 1 2 3 4 5\nexit 0\n");
  // Installed from the package: no update source.
  std::filesystem::remove(package_update::SOURCES_PATH);
  set_up_box(password::hash_password("owner pass"));
  start();
  const command::Result r = run_browser_script("system_page.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("time zone set"), std::string::npos) << r.out;
  EXPECT_NE(
      command::run({"nft", "list", "ruleset"}).out.find("iifname \"eth0.12\" tcp dport 8080 drop"),
      std::string::npos);
}

// The admin restarts itself after a time-zone change: here its restart ends it once the
// browser has the page's answer, and the browser asks for nothing after that.
TEST_F(SystemBrowser, ThePageAfterATimeZoneChangeIsWholeThoughTheAdminRestarts) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  audit::init_audit_log();
  taluvex::testing::add_link("eth0");
  taluvex::testing::FakeNetworkManager nm(fake_);
  taluvex::testing::deploy_lan_files(nm);
  fake_.script("systemctl",
               "[ \"$1\" = is-active ] && printf 'active\\n%.0s' 1 2 3 4 5\n"
               "if [ \"$*\" = 'restart taluvex-admin' ]; then\n"
               "  for i in $(seq 600); do [ -e \"$TALUVEX_FAKE_DIR/page-answered\" ] && break; "
               "sleep 0.1; done\n"
               "  kill -TERM \"$(cat \"$TALUVEX_FAKE_DIR/admin.pid\")\"\n"
               "fi\n"
               "exit 0\n");
  set_up_box(password::hash_password("owner pass"));
  start();
  taluvex::testing::write_file(fake_.dir() / "admin.pid", std::to_string(admin_->pid()));
  const command::Result r =
      run_browser_script("system_timezone.js", {"owner pass", fake_.dir().string()});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("styled after the restart"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace taluvex::admin::testing
