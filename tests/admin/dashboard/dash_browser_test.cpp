// The dashboard, traffic and ESP Vouchers pages in headless Chromium (playwright-core driving
// Debian's chromium), with the browser in the LAN client's namespace and the real admin behind
// the box's interface. The dashboard's figures carry their names, its traffic chart is scaled
// to the minutes it has with labelled axes, and its review's tables keep their columns apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "admin/frame/password.hpp"
#include "common/base/command.hpp"
#include "common/firewall/nft_fixture.hpp"
#include "common/records/traffic_archive.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using DashBrowser = AdminProgram;

TEST_F(DashBrowser, CardsFillTrafficListsAndDisconnectRevokes) {
  ASSERT_TRUE(browser_packages_installed()) << BROWSER_PACKAGES_MISSING;
  taluvex::testing::nft_fixture::load_ruleset(taluvex::testing::nft_fixture::kSets);
  taluvex::testing::exec_sql(
      "INSERT INTO guest_grants(vlan, ros_id, name, mac, client_ip, status, created_at, "
      "updated_at) VALUES (13, '*1', 'esp-13', 'aa:bb:cc:00:00:13', '10.0.13.150', 'active', 1, "
      "1)");
  // Five minutes of traffic near the end of the hour the chart shows first, and two sales in
  // the week the review shows first (expired: no customer online).
  traffic_archive::init();
  const std::int64_t now = std::time(nullptr);
  const std::int64_t down_kbps[] = {100, 400, 250, 800, 50};
  for (std::int64_t i = 0; i < 5; ++i) {
    // Bytes of a minute at that rate.
    traffic_archive::record_sample(
        {.rx_delta = down_kbps[i] * 1000 / 8 * 60, .tx_delta = down_kbps[i] * 100 / 8 * 60},
        now - (6 - i) * 60);
  }
  taluvex::testing::exec_sql(
      "INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, "
      "status, source, paid_pesos, paid_coins) VALUES "
      "('DASH0001', 'aa:bb:cc:00:00:01', 60, 120, " + std::to_string(now - 3600) +
      ", 4000000000, 'expired', 'vend', 5, 5), "
      "('DASH0002', 'aa:bb:cc:00:00:02', 300, 600, " + std::to_string(now - 7200) +
      ", 4000000000, 'expired', 'vend', 20, 4)");
  set_up_box(password::hash_password("owner pass"));
  start();
  const command::Result r = run_browser_script(
      "admin_dash_pages.js", {"owner pass", "/proc/" + std::to_string(getpid()) + "/ns/net"});
  EXPECT_TRUE(r.ok()) << r.message() << "\n" << r.out << "\n" << r.err << "\n" << admin_->output();
  EXPECT_NE(r.out.find("grant disconnected"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("figures labelled"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("firewall warning shown"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace taluvex::admin::testing
