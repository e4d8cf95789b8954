// Whether a device is still held by another session: the whole reading, the devices alone and
// the single-device lookup must agree, whatever case and blanks the writers stored the MAC with.
#include "common/access/still_active.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base/db.hpp"
#include "common/base/mac.hpp"
#include "common/config/schema.hpp"
#include "support.hpp"

namespace sa = taluvex::still_active;
using taluvex::testing::exec_sql;

namespace {

// Stores vouchers and guest grants in several statuses and MAC spellings, then asks which devices
// are held in three ways over one connection: the whole reading, the set of MACs and holds_mac for
// one device. The answers must match each other and the expected table. At the end the query plan
// shows that the single lookup is served by an index in both tables.
class StillActive : public taluvex::testing::StateDbTest {
 protected:
  StillActive() : StateDbTest(1'700'000'000) {}
};

// Written directly so that the MAC keeps its case and blanks. expires_at is 2, long past, so the
// expected answers also show that status alone decides.
void voucher(const std::string& code, const std::string& mac, const std::string& status) {
  exec_sql("INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, "
           "expires_at, status, source, paid_pesos, paid_coins) VALUES ('" + code + "', '" + mac +
           "', 60, 60, 1, 2, '" + status + "', 'vend', 5, 1)");
}

void grant(const std::string& name, const std::string& mac, const std::string& status) {
  exec_sql("INSERT INTO guest_grants(vlan, ros_id, name, mac, status, created_at, updated_at) "
           "VALUES (13, '*1', '" + name + "', '" + mac + "', '" + status + "', 1, 1)");
}

}  // namespace

TEST_F(StillActive, OneDeviceIsAnsweredAsTheWholeReadingFoldsIt) {
  voucher("UPPER001", "AA:BB:CC:00:00:01", "active");
  voucher("PADDED01", " aa:bb:cc:00:00:02\t", "active");
  voucher("PAUSED01", "aa:bb:cc:00:00:03", "paused");
  voucher("EXPIRED1", "aa:bb:cc:00:00:04", "expired");
  grant("esp-1", "Aa:Bb:Cc:00:00:05", "active");
  grant("esp-2", "aa:bb:cc:00:00:06", "idle");
  // An active session without a MAC must not make blank lookups count as held.
  voucher("NOMAC001", "", "active");

  SQLite::Database conn = taluvex::db::open_db(true);
  const sa::StillActive whole = sa::read_still_active(conn);
  EXPECT_EQ(sa::read_active_macs(conn), whole.macs);
  const struct Case {
    const char* mac;
    bool held;
  } cases[] = {
      {"aa:bb:cc:00:00:01", true},  {"AA:BB:CC:00:00:01 ", true}, {"aa:bb:cc:00:00:02", true},
      {"aa:bb:cc:00:00:03", false}, {"aa:bb:cc:00:00:04", false}, {"AA:BB:CC:00:00:05", true},
      {"aa:bb:cc:00:00:06", false}, {"aa:bb:cc:00:00:07", false}, {"", false},
      {" ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sa::holds_mac(conn, c.mac), c.held) << "[" << c.mac << "]";
    // The set holds folded MACs, so the probe is folded here, while holds_mac takes the raw text.
    EXPECT_EQ(whole.macs.contains(taluvex::mac::folded(c.mac)), c.held) << "[" << c.mac << "]";
  }

  // Inside the write lock it is one index lookup per table, not a read of every session.
  for (const char* table : {"vouchers", "guest_grants"}) {
    // SQLite uses an expression index only if the query repeats its expression, hence the shared
    // FOLDED_MAC_SQL. Column 3 is the plan's text; SEARCH means a keyed lookup, SCAN a full read.
    SQLite::Statement plan(conn, std::string("EXPLAIN QUERY PLAN SELECT 1 FROM ") + table +
                                     " WHERE status = 'active' AND " +
                                     taluvex::schema::FOLDED_MAC_SQL + " = ?");
    ASSERT_TRUE(plan.executeStep());
    EXPECT_EQ(plan.getColumn(3).getString(),
              std::string("SEARCH ") + table + " USING INDEX idx_" + table + "_active_mac (<expr>=?)");
  }
}
