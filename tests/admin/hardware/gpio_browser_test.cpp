// The GPIO tools page and the abuse page in headless Chromium (playwright-core driving Debian's
// chromium), with Node and Chromium in the LAN client's namespace and the admin's test build
// (scripted GPIO) behind the box's interface.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/frame/password.hpp"
#include "built.hpp"
#include "coin/fake_gpio.hpp"
#include "common/base/command.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using ToolsBrowser = AdminProgram;

TEST_F(ToolsBrowser, LooperPinTestAndAbuseLockAsTheOperatorSeesThem) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  taluvex::coin::fake_gpio::reset();
  set_up_box(password::hash_password("owner pass"));
  admin_ = std::make_unique<DaemonProcess>(taluvex::testing::built("taluvex_admin_fake"));
  ASSERT_TRUE(eventually([] { return ask(get("/static/admin.css")).status == 200; }))
      << admin_->output();
  const command::Result r = run_browser_script("admin_tools.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("unlocked"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace taluvex::admin::testing
