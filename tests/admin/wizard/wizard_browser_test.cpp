// The setup wizard in headless Chromium (playwright-core driving Debian's chromium), with Node
// and Chromium in the LAN client's namespace and the real admin behind the box's interface: a
// fresh box walked from / to the dashboard, with the fake hostnamectl, nmcli and ping and the
// cloud stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/base/command.hpp"
#include "common/netconf/nm.hpp"
#include "fake_nm.hpp"
#include "program.hpp"
#include "wizard_cloud_stand_in.hpp"

namespace taluvex::admin::testing {
namespace {

using WizardBrowser = AdminProgram;

TEST_F(WizardBrowser, AFreshBoxIsWalkedToTheDashboard) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  const std::string hosts = taluvex::testing::read_file("/etc/hosts");
  taluvex::testing::write_file("/etc/hosts", "127.0.0.1\tlocalhost\n# kept\n");
  taluvex::testing::FakeNetworkManager nm(fake_);
  const taluvex::testing::TempDir dir("/run");
  CloudStandIn cloud(dir.path());
  cloud.trust();
  cloud.start();
  // A vendo stored on a machine without a coin slot (this one): the done step must not offer
  // it checked, since a disabled radio posts nothing and would keep it silently.
  start({{"TALUVEX_CLOUD_HOST", "127.0.0.1:8443"}});
  taluvex::testing::exec_sql(
      "INSERT INTO config(key, value, updated_at) VALUES ('device_role', 'vendo', 0)");
  const command::Result r = run_browser_script("admin_wizard.js", {std::to_string(cloud.pid())},
                                               std::chrono::seconds(150));
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("wizard closed"), std::string::npos) << r.out;
  EXPECT_EQ(fake_.calls("hostnamectl"),
            (std::vector<std::vector<std::string>>{{"hostnamectl", "set-hostname", "mybox-01"}}));
  EXPECT_EQ(taluvex::testing::read_file("/etc/hosts"),
            "127.0.0.1\tlocalhost\n# kept\n127.0.1.1\tmybox-01\n");
  EXPECT_TRUE(nm.has_profile(nm::WAN_PROFILE_DHCP));
  std::vector<std::string> tail;
  for (const std::string& row : audit_rows()) tail.push_back(row.substr(0, row.find('|')));
  ASSERT_GE(tail.size(), 2U);
  EXPECT_EQ(tail[tail.size() - 2], "wizard.device_role");
  EXPECT_EQ(tail.back(), "wizard.completed");
  EXPECT_EQ(taluvex::testing::config_rows()["device_role"], "server");
  taluvex::testing::write_file("/etc/hosts", hosts);
}

}  // namespace
}  // namespace taluvex::admin::testing
