// The voucher, sales and rate pages in headless Chromium (playwright-core driving Debian's
// chromium), with the browser in the LAN client's namespace and the real admin behind the
// box's interface.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "admin/frame/password.hpp"
#include "common/base/command.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using SalesBrowser = AdminProgram;

TEST_F(SalesBrowser, VouchersAreIssuedRevokedExtendedAndRatesEdited) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  std::string values;
  for (int i = 0; i < 60; ++i) {
    values += std::string(i ? "," : "") + "('S" + std::to_string(1000000 + i) + "', '', 60, 120, " +
              std::to_string(1000 + i) + ", 4000000000, 'pending', 'vend', 0, 0)";
  }
  taluvex::testing::exec_sql(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, "
      "status, source, paid_pesos, paid_coins) VALUES " +
      values +
      ", ('EXT00001', 'aa:bb:cc:00:00:01', 60, 120, 5000, 4000000000, 'active', 'vend', 10, 2)");
  // Two sales paid for this hour, beside the batch of free vouchers the script prints.
  const std::string hour_ago = std::to_string(time(nullptr) - 3600);
  taluvex::testing::exec_sql(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, "
      "status, source, paid_pesos, paid_coins) VALUES "
      "('PAID0010', 'aa:bb:cc:00:00:02', 120, 240, " + hour_ago +
      ", 4000000000, 'active', 'vend', 10, 10), "
      "('PAID0005', 'aa:bb:cc:00:00:03', 60, 120, " + hour_ago +
      ", 4000000000, 'active', 'vend', 5, 5)");
  taluvex::testing::write_file("/etc/taluvex/tlx_id", "TLX-0A1B2C-3D4E5F\n");
  taluvex::testing::put_config("device_role", "vendo");
  set_up_box(password::hash_password("owner pass"));
  start();
  const command::Result r = run_browser_script("admin_sales_pages.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("sales averaged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("download follows the form"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("times local"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rate added and toggled"), std::string::npos) << r.out;
  EXPECT_EQ(taluvex::testing::count_rows("sale_records"), 1);
}

}  // namespace
}  // namespace taluvex::admin::testing
