// The DHCP pool, the address reservations and the lease release in the sandbox: the routes'
// decisions against the real database, the dnsmasq file checked by dnsmasq itself, and the
// restarts through the fake systemctl.
#include "admin/network/dhcp_reservations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/lan/dnsmasq_render.hpp"
#include "network_fixture.hpp"

namespace net = taluvex::admin::network;
namespace res = taluvex::address_reservations;
using taluvex::testing::audit_actions;
using taluvex::testing::audit_rows;
using taluvex::testing::Calls;
using taluvex::testing::config_rows;
using taluvex::testing::DatabaseAway;
using taluvex::testing::LogCapture;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

const net::Caller OPERATOR{"10.0.10.50"};
// Calls compares as a whole list, so equality with this single entry also proves that dnsmasq was
// restarted exactly once and that systemctl got no other call.
const Calls DNSMASQ_RESTART = {{"systemctl", "restart", "dnsmasq"}};

// Reads the file afresh on each call, so a check after an edit or delete sees the current
// contents.
std::string dnsmasq_file() { return read_file(taluvex::dnsmasq_render::MANAGED_PATH); }

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Routes are called as plain functions. Each test then checks the answer, the stored rows, the
// dnsmasq file, the recorded commands and the audit rows, because a route can get one of these
// right and another wrong.
class Dhcp : public taluvex::testing::NetworkBox {
 protected:
  // dnsmasq's restart refused by the unit manager.
  void restart_fails() {
    // Only the restart verb fails, with a message on stderr and exit status 1; other systemctl
    // verbs still succeed.
    fake_.script("systemctl", "[ \"$1\" = restart ] && { echo 'Job failed' >&2; exit 1; }; exit 0");
  }
};

}  // namespace

TEST_F(Dhcp, PoolStoredThenDnsmasqRestarted) {
  // The spaces around the start address are deliberate: the stored value below has none, so the
  // route trims before it checks and stores.
  EXPECT_EQ(net::dhcp_pool(OPERATOR, " 10.0.10.50 ", "10.0.10.60", "24"),
            net::flash("dhcp_pool_applied"));
  const auto rows = config_rows();
  EXPECT_EQ(rows.at("lan_dhcp_pool_start"), "10.0.10.50");
  EXPECT_EQ(rows.at("lan_dhcp_pool_end"), "10.0.10.60");
  EXPECT_EQ(rows.at("lan_dhcp_lease_hours"), "24");
  // The stored lease time is the bare number 24, and the rendered line adds the h that dnsmasq
  // reads as hours.
  EXPECT_TRUE(has(dnsmasq_file(), "dhcp-range=10.0.10.50,10.0.10.60,24h"));
  EXPECT_TRUE(taluvex::testing::dnsmasq_accepts(taluvex::dnsmasq_render::MANAGED_PATH));
  EXPECT_EQ(fake_.calls("systemctl"), DNSMASQ_RESTART);
  const auto audit = audit_rows();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "system.dhcp-pool");
  EXPECT_EQ(audit[0].target_kind, "network");
  // The size counts both ends: 60 - 50 + 1 = 11. The lease hours are a JSON number here although
  // the config row holds them as text.
  EXPECT_EQ(
      audit[0].details,
      R"({"pool_start": "10.0.10.50", "pool_end": "10.0.10.60", "size": 11, "lease_hours": 24})");

  // Equal ends are a valid pool of one address, not a reversed one, so the size comes out as 70 -
  // 70 + 1 = 1.
  EXPECT_EQ(net::dhcp_pool(OPERATOR, "10.0.10.70", "10.0.10.70", "12"),
            net::flash("dhcp_pool_applied"));
  EXPECT_TRUE(has(audit_rows().back().details, R"("size": 1)"));
}

TEST_F(Dhcp, PoolRefusalsStoreNothing) {
  const auto before = config_rows();
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"10.0.10.250", "10.0.10.100", "12", "dhcp_pool_reversed"},
      {"10.0.10.1", "10.0.10.50", "12", "dhcp_pool_includes_sbc"},
      {"10.0.10.0", "10.0.10.9", "12", "dhcp_pool_includes_sbc"},
      // The network and broadcast addresses are no host's.
      {"10.0.10.0", "10.0.10.0", "12", "dhcp_pool_invalid"},
      {"10.0.10.200", "10.0.10.255", "12", "dhcp_pool_invalid"},
      {"10.0.10.255", "10.0.10.255", "12", "dhcp_pool_invalid"},
      {"10.0.11.5", "10.0.11.9", "12", "dhcp_pool_invalid"},
      {"10.0.10.5", "10.0.11.9", "12", "dhcp_pool_invalid"},
      {"pool", "10.0.10.9", "12", "dhcp_pool_invalid"},
      {"10.0.10.050", "10.0.10.60", "12", "dhcp_pool_invalid"},
      {"", "10.0.10.60", "12", "dhcp_pool_invalid"},
      // A bad lease time leaves the pool as it was, too.
      {"10.0.10.50", "10.0.10.60", "0", "dhcp_lease_invalid"},
      {"10.0.10.50", "10.0.10.60", "169", "dhcp_lease_invalid"},
      {"10.0.10.50", "10.0.10.60", "1.5", "dhcp_lease_invalid"},
      {"10.0.10.50", "10.0.10.60", "", "dhcp_lease_invalid"},
  };
  for (const auto& [start, end, hours, key] : cases) {
    EXPECT_EQ(net::dhcp_pool(OPERATOR, start, end, hours), net::error(key))
        << start << " " << end << " " << hours;
  }
  // Comparing the whole config table, not just the pool keys, catches a partial write, such as a
  // new start stored before the lease time was refused.
  EXPECT_EQ(config_rows(), before);
  // The unfiltered call list must be empty, so a refusal runs no recorded command at all.
  EXPECT_EQ(fake_.calls(), Calls{});
  EXPECT_EQ(audit_actions(), std::vector<std::string>{});

  {
    // The scope limits the outage: the database has to be back before the config rows are read
    // again below.
    DatabaseAway away;
    // These values pass every pool check, so the error can only come from the database and has to
    // be the general one, not a complaint about the input.
    EXPECT_EQ(net::dhcp_pool(OPERATOR, "10.0.10.50", "10.0.10.60", "12"), net::error("server"));
  }
  EXPECT_EQ(config_rows(), before);
}

// The pool is stored before dnsmasq is restarted, and a failed restart does not roll it back. The
// caller gets an error and the log gets the cause, but no audit row is written, so a missing row
// does not mean that nothing changed.
TEST_F(Dhcp, PoolKeptWhenDnsmasqFailsToRestart) {
  restart_fails();
  LogCapture logs;
  EXPECT_EQ(net::dhcp_pool(OPERATOR, "10.0.10.50", "10.0.10.60", "24"),
            net::error("dhcp_pool_apply_failed"));
  EXPECT_EQ(config_rows().at("lan_dhcp_pool_start"), "10.0.10.50");
  EXPECT_TRUE(logs.contains("dnsmasq rewrite/reload after DHCP pool change failed: "));
  EXPECT_EQ(audit_actions(), std::vector<std::string>{});
}

TEST_F(Dhcp, ReservationAddPinEditDelete) {
  // Dashes and capitals in the MAC are normalised to lower case with colons, and the label loses
  // its outer spaces but keeps the inner one, as the audit details below show.
  EXPECT_EQ(net::reservation_add(OPERATOR, "AA-BB-CC-DD-EE-01", " 10.0.10.20 ", "  access point  "),
            net::flash("res_added"));
  EXPECT_EQ(net::reservation_pin(OPERATOR, "aabb.ccdd.ee02", "10.0.10.150", ""),
            net::flash("res_pinned"));
  // Shows that trimming comes before the cut to 50 characters: cutting first would keep the two
  // leading spaces and leave only 48 x's.
  const std::string long_label = "  " + std::string(60, 'x') + "  ";
  const std::int64_t first = res::list_all().at(0).id;
  // The trailing :zz holds no hex digit and is dropped, leaving the twelve digits of the stored
  // MAC. Extra hex digits are different: the next test has a MAC with :01 appended refused.
  EXPECT_EQ(
      net::reservation_edit(OPERATOR, first, "aa:bb:cc:dd:ee:01:zz", "10.0.10.21", long_label),
      net::flash("res_updated"));
  const auto stored = res::get(first);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mac, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(stored->ip, "10.0.10.21");
  EXPECT_EQ(stored->label, std::string(50, 'x'));
  EXPECT_TRUE(has(dnsmasq_file(), "dhcp-host=aa:bb:cc:dd:ee:01,10.0.10.21"));
  EXPECT_TRUE(has(dnsmasq_file(), "dhcp-host=aa:bb:cc:dd:ee:02,10.0.10.150"));
  EXPECT_TRUE(taluvex::testing::dnsmasq_accepts(taluvex::dnsmasq_render::MANAGED_PATH));

  EXPECT_EQ(net::reservation_delete(OPERATOR, first), net::flash("res_deleted"));
  EXPECT_FALSE(res::get(first));
  EXPECT_FALSE(has(dnsmasq_file(), "aa:bb:cc:dd:ee:01"));
  // One systemctl call for each of the four changes: add, pin, edit and delete.
  EXPECT_EQ(fake_.calls("systemctl").size(), 4u);

  const auto audit = audit_rows();
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0].action, "system.dhcp-reservation.add");
  EXPECT_EQ(audit[0].target_kind, "reservation");
  EXPECT_EQ(audit[0].target_id, std::to_string(first));
  EXPECT_EQ(audit[0].details,
            R"({"mac": "aa:bb:cc:dd:ee:01", "ip": "10.0.10.20", "label": "access point"})");
  EXPECT_EQ(audit[1].action, "system.dhcp-reservation.pin");
  EXPECT_EQ(audit[2].action, "system.dhcp-reservation.edit");
  EXPECT_EQ(audit[2].details, R"({"mac": "aa:bb:cc:dd:ee:01", "ip": "10.0.10.21", "label": ")" +
                                  std::string(50, 'x') + R"("})");
  EXPECT_EQ(audit[3].action, "system.dhcp-reservation.delete");
  // The delete records the reservation as it last stood, so its details equal those of the edit
  // before it.
  EXPECT_EQ(audit[3].details, audit[2].details);
}

TEST_F(Dhcp, ReservationRefusalsChangeNothing) {
  taluvex::remote_vendos::insert_row(12);
  ASSERT_EQ(net::reservation_add(OPERATOR, "aa:bb:cc:dd:ee:01", "10.0.10.20", ""),
            net::flash("res_added"));
  const std::int64_t id = res::list_all().at(0).id;
  const auto before = config_rows();
  // Empties the record of the setup's own restart, so the final call check counts only what
  // follows.
  write_file(fake_.dir() / "calls.log", "");

  // Lets one table drive all three routes, since they share most refusals but not the pool rule.
  enum class Route { add, pin, edit };
  const std::vector<std::tuple<Route, std::string, std::string, std::string>> cases = {
      {Route::add, "aa:bb:cc:dd:ee:f", "10.0.10.30", "res_invalid_mac"},
      {Route::add, "aa:bb:cc:dd:ee:ff:01", "10.0.10.30", "res_invalid_mac"},
      // Group addresses name no one device.
      {Route::add, "ff:ff:ff:ff:ff:ff", "10.0.10.30", "res_invalid_mac"},
      {Route::pin, "01:00:5e:00:00:01", "10.0.10.30", "res_invalid_mac"},
      {Route::edit, "33:33:00:00:00:01", "10.0.10.20", "res_invalid_mac"},
      {Route::add, "aa:bb:cc:dd:ee:02", "10.0.10.150", "res_ip_in_pool"},
      {Route::edit, "aa:bb:cc:dd:ee:01", "10.0.10.150", "res_ip_in_pool"},
      {Route::pin, "aa:bb:cc:dd:ee:02", "10.0.10.1", "res_ip_is_sbc"},
      {Route::pin, "aa:bb:cc:dd:ee:02", "10.0.12.1", "res_ip_is_sbc"},
      {Route::add, "aa:bb:cc:dd:ee:02", "10.0.99.5", "res_invalid_ip"},
      {Route::add, "aa:bb:cc:dd:ee:02", "10.0.10.030", "res_invalid_ip"},
      {Route::add, "aa:bb:cc:dd:ee:02", "printer", "res_invalid_ip"},
      {Route::add, "AA:BB:CC:DD:EE:01", "10.0.10.30", "res_mac_taken"},
      {Route::pin, "aa:bb:cc:dd:ee:02", "10.0.10.20", "res_ip_taken"},
  };
  for (const auto& [route, mac, ip, key] : cases) {
    net::Outcome outcome;
    switch (route) {
      case Route::add:
        outcome = net::reservation_add(OPERATOR, mac, ip, "");
        break;
      case Route::pin:
        outcome = net::reservation_pin(OPERATOR, mac, ip, "");
        break;
      case Route::edit:
        outcome = net::reservation_edit(OPERATOR, id, mac, ip, "");
        break;
    }
    EXPECT_EQ(outcome, net::error(key)) << mac << " " << ip;
  }
  // The table holds a single reservation, so id + 99 names no row. The MAC and address are valid
  // and free, which leaves the missing row as the only reason to refuse.
  EXPECT_EQ(net::reservation_edit(OPERATOR, id + 99, "aa:bb:cc:dd:ee:03", "10.0.10.40", ""),
            net::error("res_not_found"));
  EXPECT_EQ(net::reservation_delete(OPERATOR, id + 99), net::error("res_not_found"));
  {
    DatabaseAway away;
    EXPECT_EQ(net::reservation_add(OPERATOR, "aa:bb:cc:dd:ee:03", "10.0.10.40", ""),
              net::error("server"));
  }
  EXPECT_EQ(net::reservation_edit(OPERATOR, id, "aa:bb:cc:dd:ee:01", "10.0.10.20", "kept"),
            net::flash("res_updated"));  // its own MAC and address are no conflict

  EXPECT_EQ(res::list_all().size(), 1u);
  EXPECT_EQ(config_rows(), before);
  // The one restart belongs to the successful edit just above; the refusals and the database
  // failure add none.
  EXPECT_EQ(fake_.calls(), (Calls{{"systemctl", "restart", "dnsmasq"}}));
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"system.dhcp-reservation.add",
                                                       "system.dhcp-reservation.edit"}));
}

// As with the pool, the row is stored before the restart and survives its failure, while the audit
// row is written only on success.
TEST_F(Dhcp, ReservationKeptWhenDnsmasqFailsToRestart) {
  restart_fails();
  LogCapture logs;
  EXPECT_EQ(net::reservation_add(OPERATOR, "aa:bb:cc:dd:ee:01", "10.0.10.20", ""),
            net::error("res_apply_failed"));
  EXPECT_EQ(res::list_all().size(), 1u);
  EXPECT_TRUE(logs.contains("dnsmasq reload after reservation add failed: "));
  EXPECT_EQ(audit_actions(), std::vector<std::string>{});
}

TEST_F(Dhcp, LeaseReleaseEditsTheFileBetweenStopAndStart) {
  // The first MAC holds leases on two networks, so a release that removed only the first match
  // would fail the check on the copy taken at start. The second MAC must survive.
  write_file(taluvex::dnsmasq_render::LEASE_FILE,
             "duid 00:01:00:01\n"
             "1900000000 aa:bb:cc:dd:ee:01 10.0.10.150 phone *\n"
             "1900000000 aa:bb:cc:dd:ee:02 10.0.10.151 laptop *\n"
             "1900000000 aa:bb:cc:dd:ee:01 10.0.12.150 phone *\n");
  // Each systemctl call keeps a copy of the lease file as it stood then.
  fake_.script("systemctl",
               "cp /var/lib/misc/dnsmasq.leases \"$TALUVEX_FAKE_DIR/leases.$1\"; exit 0");
  // dnsmasq holds its leases in memory and writes them back to this file, so an edit made while it
  // runs could be overwritten. The file must change after the stop and before the start, and the
  // two copies prove that order.
  EXPECT_EQ(net::lease_release(OPERATOR, "AA:BB:CC:DD:EE:01"), net::flash("lease_released"));
  EXPECT_EQ(fake_.calls("systemctl"),
            (Calls{{"systemctl", "stop", "dnsmasq"}, {"systemctl", "start", "dnsmasq"}}));
  EXPECT_TRUE(has(read_file(fake_.dir() / "leases.stop"), "aa:bb:cc:dd:ee:01"));
  EXPECT_FALSE(has(read_file(fake_.dir() / "leases.start"), "aa:bb:cc:dd:ee:01"));
  EXPECT_TRUE(has(read_file(fake_.dir() / "leases.start"), "aa:bb:cc:dd:ee:02"));
  const auto audit = audit_rows();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "system.dhcp-lease.release");
  EXPECT_EQ(audit[0].target_kind, "lease");
  EXPECT_EQ(audit[0].target_id, "aa:bb:cc:dd:ee:01");

  // The lease is already gone, so the answer is a plain notice rather than an error, and the final
  // count shows that no second audit row is written.
  EXPECT_EQ(net::lease_release(OPERATOR, "aa:bb:cc:dd:ee:01"), net::flash("lease_none"));
  // Clears the earlier calls so that the empty list below speaks only for the malformed MAC, which
  // must be refused before dnsmasq is stopped.
  write_file(fake_.dir() / "calls.log", "");
  EXPECT_EQ(net::lease_release(OPERATOR, "not-a-mac"), net::error("lease_invalid_mac"));
  EXPECT_EQ(fake_.calls(), Calls{});
  EXPECT_EQ(audit_rows().size(), 1u);
}
