// The login and About pages in headless Chromium (playwright-core driving Debian's chromium),
// with Node and Chromium in the LAN client's namespace and the real admin behind the box's
// interface: sign-in, a wrong password, the navigation to About, and Log out.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>

#include "admin/frame/password.hpp"
#include "common/base/command.hpp"
#include "common/base/version.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using Browser = AdminProgram;

TEST_F(Browser, SignsInShowsAboutAndSignsOut) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  set_up_box(password::hash_password("owner pass"));
  const std::list<taluvex::testing::ScopedMount> no_board = hide_board();
  start();
  const std::optional<about::GitInfo> git = about::read_git_info();
  ASSERT_TRUE(git);
  const command::Result r =
      run_browser_script("admin_pages.js", {"owner pass", version::SBC_VERSION, git->hash});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("signed out"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace taluvex::admin::testing
