// The login and About pages in headless Chromium (playwright-core driving Debian's chromium),
// with Node and Chromium in the LAN client's namespace and the real admin behind the box's
// interface: sign-in, a wrong password, the navigation to About, and Log out.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>

#include "admin/password.hpp"
#include "common/base/command.hpp"
#include "common/base/version.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

const std::filesystem::path PAGES =
    std::filesystem::path(TALUVEX_BROWSER_DIR) / "admin_pages.js";

using Browser = AdminProgram;

TEST_F(Browser, SignsInShowsAboutAndSignsOut) {
  ASSERT_TRUE(std::filesystem::exists(PAGES.parent_path() / "node_modules" / "playwright-core"))
      << "run scripts/deps: it installs the browser tests' packages";
  set_up_box(password::hash_password("owner pass"));
  const std::list<taluvex::testing::ScopedMount> no_board = hide_board();
  start();
  const std::optional<about::GitInfo> git = about::read_git_info();
  ASSERT_TRUE(git);
  const command::Result r = command::run(
      {"ip", "netns", "exec", "lan", "node", PAGES.string(), "owner pass", version::SBC_VERSION,
       git->hash},
      {.timeout = std::chrono::seconds(120), .input = {}});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("signed out"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace taluvex::admin::testing
