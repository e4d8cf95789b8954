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

class ToolsBrowser : public AdminProgram {
 protected:
  // The admin's test build, on the scripted chip, once it serves; systemd says the coin
  // daemon does not run.
  void start_with_scripted_chip() {
    set_up_box(password::hash_password("owner pass"));
    fake_.answer("systemctl", "inactive\n", 3);
    admin_ = std::make_unique<DaemonProcess>(taluvex::testing::built("taluvex_admin_fake"));
    ASSERT_TRUE(eventually([] { return ask(get("/static/admin.css")).status == 200; }))
        << admin_->output();
  }
};

TEST_F(ToolsBrowser, LooperPinTestAndAbuseLockAsTheOperatorSeesThem) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  taluvex::coin::fake_gpio::reset();
  ASSERT_NO_FATAL_FAILURE(start_with_scripted_chip());
  const command::Result r = run_browser_script("admin_tools.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("unlocked"), std::string::npos) << r.out;
}

// The chip will not open: the pin test, the pulse finder and the pin looper say so, with the
// chip's own words.
TEST_F(ToolsBrowser, AChipThatWillNotOpenIsNamedOnThePage) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  taluvex::coin::fake_gpio::reset();
  taluvex::coin::fake_gpio::fail("open");
  ASSERT_NO_FATAL_FAILURE(start_with_scripted_chip());
  const command::Result r = run_browser_script("admin_finder.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("finder failure shown"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace taluvex::admin::testing
