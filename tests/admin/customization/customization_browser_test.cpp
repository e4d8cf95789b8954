// The Customization page in headless Chromium (playwright-core driving Debian's chromium),
// with Node and Chromium in the LAN client's namespace and the real admin behind the box's
// interface; then what the operator's clicks left on the box.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/frame/audit.hpp"
#include "admin/frame/password.hpp"
#include "common/base/command.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

// This is an absolute path on the running system, so files left by an earlier run would still be
// there unless the test removes them.
const std::filesystem::path BRANDING = "/var/lib/taluvex/branding";

using CustomizationBrowser = AdminProgram;

// The script does the clicking and prints a phrase at each stage; the test looks for those
// phrases, then checks the stored settings, recorded commands, files and audit rows.
TEST_F(CustomizationBrowser, PreviewRefusedColourCapsAndABannerStagedThenPutLive) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  // Cleared before the admin starts, so a banner.png found at the end comes from this run.
  std::filesystem::remove_all(BRANDING);
  audit::init_audit_log();
  set_up_box(password::hash_password("owner pass"));
  start();
  const command::Result r = run_browser_script("customization_page.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("preview styled"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("preview shows the coin button"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("banner live"), std::string::npos) << r.out;

  const std::map<std::string, std::string> config = taluvex::testing::config_rows();
  // A missing key makes at() throw, which also fails the test.
  EXPECT_EQ(config.at("portal_bandwidth_per_client_down_kbps"), "5000");
  EXPECT_FALSE(config.contains("portal_theme_color"));
  EXPECT_FALSE(config.contains("portal_business_name"));
  const std::vector<std::string> sighup{"systemctl", "kill", "--kill-whom=main", "--signal=SIGHUP",
                                        "taluvex-portal"};
  // Comparing the whole list allows exactly one systemctl call: a second signal, or none, fails.
  EXPECT_EQ(fake_.calls("systemctl"), std::vector<std::vector<std::string>>{sighup});
  EXPECT_TRUE(std::filesystem::is_regular_file(BRANDING / "banner.png"));
  EXPECT_FALSE(std::filesystem::exists(BRANDING / "staging.png"));
  bool staged_png = false;
  // Other rows may surround the wanted one; the prefix fixes the action and its complete JSON,
  // leaving only what follows unchecked.
  for (const std::string& row : audit_rows()) {
    staged_png = staged_png || row.starts_with(
                                   "customization.banner_stage|{\"size_bytes\": 70, "
                                   "\"ext\": \"png\"}");
  }
  EXPECT_TRUE(staged_png);
}

}  // namespace
}  // namespace taluvex::admin::testing
