// The voucher page in headless Chromium with codes a board made, which may hold "/", "#" or
// "?": the browser in the LAN client's namespace, the real admin behind the box's interface.
#include <gtest/gtest.h>

#include <string>

#include "admin/frame/password.hpp"
#include "common/base/command.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using VoucherCodesBrowser = AdminProgram;

TEST_F(VoucherCodesBrowser, RevokesAndExtendsCodesHoldingPathCharacters) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  taluvex::testing::exec_sql(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, "
      "status, source, paid_pesos, paid_coins) VALUES "
      "('AB/CD#1?', 'aa:bb:cc:00:00:01', 60, 120, 5000, 4000000000, 'active', 'vend', 0, 0), "
      "('EF/GH?2#', 'aa:bb:cc:00:00:02', 60, 120, 5001, 4000000000, 'active', 'vend', 0, 0)");
  taluvex::testing::write_file("/etc/taluvex/tlx_id", "TLX-0A1B2C-3D4E5F\n");
  set_up_box(password::hash_password("owner pass"));
  start();
  const command::Result r = run_browser_script("admin_voucher_codes.js", {"owner pass"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("extended"), std::string::npos) << r.out;
  SQLite::Database conn = db::open_db(true);
  EXPECT_EQ(conn.execAndGet("SELECT status FROM vouchers WHERE code = 'AB/CD#1?'").getString(),
            "revoked");
  EXPECT_EQ(conn.execAndGet("SELECT minutes_total FROM vouchers WHERE code = 'EF/GH?2#'").getInt(),
            90);
}

}  // namespace
}  // namespace taluvex::admin::testing
