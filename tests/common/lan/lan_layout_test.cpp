// The LAN layout over a real state database and the sandbox's own interfaces: subnet parsing
// and fallbacks, the box address, interface presence with real veth pairs, and the retarget
// of the pool and the reservations to another /24 and back.
#include "common/lan/lan_layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/lan/address_reservations.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/config/settings_store.hpp"
#include "common/base/text.hpp"
#include "support.hpp"

namespace lan = taluvex::lan_layout;
namespace res = taluvex::address_reservations;
namespace ss = taluvex::settings_store;
namespace db = taluvex::db;
using taluvex::testing::config_rows;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::put_reservation_row;

namespace {

// The list is taken by value so that the "ip link" prefix goes into a copy: {"delete", "eth1"}
// runs as ip link delete eth1. These commands change real interfaces, so a test has to delete what
// it adds.
void ip_link(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "link"});
  taluvex::testing::run_ok(args);
}

std::string setting(const char* key) { return ss::text(key); }

// Everything of a reservation but updated_at, which every rewrite moves on.
using ResRow = std::tuple<std::int64_t, std::string, std::string, std::string, std::int64_t>;
// Rows keep the order of list_all, so comparing two snapshots also compares the order. With id and
// created_at included, a move that deleted and re-added rows would not pass for an update in
// place.
std::vector<ResRow> reservations() {
  std::vector<ResRow> rows;
  for (const res::Reservation& r : res::list_all()) {
    rows.emplace_back(r.id, r.mac, r.ip, r.label, r.created_at);
  }
  return rows;
}

class LanLayout : public taluvex::testing::StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    // Comes after the base SetUp, because the reservations are kept in the state database.
    res::init();
  }
};

}  // namespace

TEST_F(LanLayout, SubnetTextIsReadNonStrictlyWithASilentOrLoggedFallback) {
  const struct {
    const char* raw;
    const char* network;
    bool warned;
  } cases[] = {
      {"10.0.10.1/24", "10.0.10.0/24", false},
      {" 192.168.50.9/24\t", "192.168.50.0/24", false},
      {"192.168.50.7", "192.168.50.7/32", false},
      {"172.16.3.9/255.255.255.0", "172.16.3.0/24", false},
      {"172.16.3.9/0.0.0.255", "172.16.3.0/24", false},
      {"", "10.0.10.0/24", false},
      {"   ", "10.0.10.0/24", false},
      {"abc", "10.0.10.0/24", true},
      {"10.0.10.0/33", "10.0.10.0/24", true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a warning from one row of the table cannot count for the
    // next.
    LogCapture logs;
    EXPECT_EQ(lan::network_or_fallback(c.raw).to_string(), c.network) << c.raw;
    if (c.warned) {
      const std::string stripped(taluvex::text::strip(c.raw));
      EXPECT_EQ(logs.lines(), std::vector<std::string>{"lan_layout: bad lan_subnet '" + stripped +
                                                       "', using fallback 10.0.10.0/24"});
      EXPECT_EQ(logs.levels(), std::vector<std::string>{"WARNING"});
    } else {
      EXPECT_TRUE(logs.lines().empty()) << c.raw;
    }
  }
}

TEST_F(LanLayout, BoxAddressAndMembershipFollowTheSetting) {
  EXPECT_EQ(lan::subnet_str(), "10.0.10.0/24");
  EXPECT_EQ(lan::sbc_ip(), "10.0.10.1");
  // An octet with a leading zero is refused, not read as 10 or as octal 8.
  EXPECT_FALSE(lan::host_in_subnet("010.0.10.1"));
  EXPECT_TRUE(lan::host_in_subnet("10.0.10.77"));

  // The calls below see the new value at once, so the layout has to follow the setting on each
  // call, with no reload step between.
  ss::set_value("lan_subnet", std::string("192.168.50.0/24"));
  EXPECT_EQ(lan::subnet_str(), "192.168.50.0/24");
  EXPECT_EQ(lan::sbc_ip(), "192.168.50.1");
  // Membership is plain containment: the network address .0 and the broadcast address .255 count
  // as inside. Surrounding spaces are ignored, but an address with a prefix length is not a host.
  const struct {
    const char* ip;
    bool inside;
  } cases[] = {
      {"192.168.50.0", true},    {"192.168.50.255", true}, {" 192.168.50.7 ", true},
      {"192.168.51.7", false},   {"10.0.10.5", false},     {"", false},
      {"192.168.50.256", false}, {"192.168.50", false},    {"192.168.50.7/24", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lan::host_in_subnet(c.ip), c.inside) << c.ip;

  // A row the validator refuses reads as the default (the settings store warns about it).
  put_config("lan_subnet", "8.8.8.0/24");
  EXPECT_EQ(lan::subnet_str(), "10.0.10.0/24");
  EXPECT_EQ(lan::sbc_ip(), "10.0.10.1");
}

TEST_F(LanLayout, TranslateHostKeepsTheLastOctetOrThrows) {
  EXPECT_EQ(lan::translate_host("10.0.10.137", "192.168.50.0/24"), "192.168.50.137");
  EXPECT_EQ(lan::translate_host("10.0.10.137", "192.168.50.1/24"), "192.168.50.137");
  EXPECT_EQ(lan::translate_host("10.0.10.5 ", "172.16.3.9/24"), "172.16.3.5");
  EXPECT_EQ(lan::translate_host(" 10.0.10.0", " 10.0.11.0/24 "), "10.0.11.0");
  const struct {
    const char* ip;
    const char* target;
  } refused[] = {
      {"10.0.10", "192.168.50.0/24"},
      {"10.0.010.5", "192.168.50.0/24"},
      {"", "192.168.50.0/24"},
      {"10.0.10.5", "abc"},
      {"10.0.10.5", "192.168.50.0/33"},
      {"10.0.10.5", ""},
      {"10.0.10.200", "255.255.255.128/32"},
  };
  for (const auto& c : refused) {
    EXPECT_THROW(lan::translate_host(c.ip, c.target), std::invalid_argument)
        << c.ip << " into " << c.target;
  }
}

TEST_F(LanLayout, InterfacePresenceFollowsRealInterfaces) {
  // ASSERT ends the test here when it is not in the sandbox, before the ip commands below can
  // touch the host's own interfaces.
  ASSERT_TRUE(taluvex::testing::in_sandbox());
  EXPECT_EQ(lan::lan_iface(), "eth1");
  EXPECT_EQ(lan::fallback_lan_iface(), "eth0.10");
  // A slash, "." and ".." would mean something in a path lookup but do not name an interface. eth1
  // is in this list only because it does not exist yet, so the loop has to run before the veth
  // pair is added.
  for (const char* name : {"", "  ", "lo/x", ".", "..", "eth1"}) {
    EXPECT_FALSE(lan::iface_exists(name)) << name;
  }
  EXPECT_TRUE(lan::iface_exists(" lo "));

  ip_link({"add", "eth1", "type", "veth", "peer", "name", "eth1p"});
  EXPECT_TRUE(lan::iface_exists("eth1"));
  EXPECT_EQ(lan::effective_lan_iface(), "eth1");
  lan::LanState s = lan::lan_state();
  EXPECT_EQ(std::tie(s.intent, s.effective, s.degraded, s.reason),
            std::make_tuple("eth1", "eth1", false, ""));

  ip_link({"delete", "eth1"});
  EXPECT_FALSE(lan::iface_exists("eth1"));
  EXPECT_FALSE(lan::iface_exists("eth1p"));  // gone with its peer
  EXPECT_EQ(lan::effective_lan_iface(), "eth0.10");
  // The fallback is reported as effective although eth0.10 does not exist at this point either:
  // effective names the interface to use and does not promise that it is present.
  s = lan::lan_state();
  EXPECT_EQ(std::tie(s.intent, s.effective, s.degraded, s.reason),
            std::make_tuple("eth1", "eth0.10", true, "iface_missing"));

  // The configured interface is now the fallback itself, so there is nothing else to switch to.
  // Effective stays equal to intent, and a separate reason tells this case from iface_missing.
  ss::set_value("lan_iface", std::string("eth0.10"));
  s = lan::lan_state();
  EXPECT_EQ(std::tie(s.intent, s.effective, s.degraded, s.reason),
            std::make_tuple("eth0.10", "eth0.10", true, "configured_iface_missing"));
  // A plain veth under this name is enough to clear the degraded state, so presence goes by name
  // and not by whether the interface is a real VLAN.
  ip_link({"add", "eth0.10", "type", "veth", "peer", "name", "mgmtp"});
  s = lan::lan_state();
  EXPECT_EQ(std::tie(s.intent, s.effective, s.degraded, s.reason),
            std::make_tuple("eth0.10", "eth0.10", false, ""));
  ip_link({"delete", "eth0.10"});
}

TEST_F(LanLayout, RetargetMovesPoolAndReservationsAndBackExactly) {
  // Only the start is stored, and it differs from the default .100, so the result shows that a
  // stored start is translated while the end comes from the default .250.
  ss::set_value("lan_dhcp_pool_start", std::string("10.0.10.50"));
  res::add("aa:bb:cc:dd:ee:01", "10.0.10.137", "camera");
  res::add("aa:bb:cc:dd:ee:02", "10.0.10.20", "printer");
  const std::vector<ResRow> original = reservations();

  // Pinned after the reservations are added and released right after the move, so the updated_at
  // checked below can only come from the retarget.
  taluvex::clock::pin(1779000000);
  LogCapture logs;
  const lan::RetargetSummary moved = lan::retarget_db("10.0.10.0/24", " 192.168.50.1/24 ");
  taluvex::clock::unpin();
  EXPECT_EQ(moved.target, "192.168.50.0/24");
  EXPECT_EQ(moved.sbc_ip, "192.168.50.1");
  EXPECT_EQ(moved.pool_start, "192.168.50.50");
  EXPECT_EQ(moved.pool_end, "192.168.50.250");
  EXPECT_EQ(moved.reservations_moved, 2);
  EXPECT_EQ(moved.reservations_failed, 0);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "retarget_db -> 192.168.50.0/24 (sbc=192.168.50.1, "
                "pool=192.168.50.50..192.168.50.250, reservations moved=2 failed=0)"});
  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");
  EXPECT_EQ(setting("lan_dhcp_pool_start"), "192.168.50.50");
  EXPECT_EQ(setting("lan_dhcp_pool_end"), "192.168.50.250");
  const std::vector<res::Reservation> after = res::list_all();
  // Stops the test on a wrong count, since the lines below index both elements.
  ASSERT_EQ(after.size(), 2u);
  // The printer was added second but is listed first: 20 is below 137 as a number, although as
  // text "137" would sort before "20".
  EXPECT_EQ(std::tie(after[0].mac, after[0].ip, after[0].label),
            std::make_tuple("aa:bb:cc:dd:ee:02", "192.168.50.20", "printer"));
  EXPECT_EQ(std::tie(after[1].mac, after[1].ip, after[1].label),
            std::make_tuple("aa:bb:cc:dd:ee:01", "192.168.50.137", "camera"));
  EXPECT_EQ(after[0].updated_at, 1779000000);

  lan::retarget_db("192.168.50.0/24", "10.0.10.0/24");
  EXPECT_EQ(setting("lan_subnet"), "10.0.10.0/24");
  EXPECT_EQ(setting("lan_dhcp_pool_start"), "10.0.10.50");
  EXPECT_EQ(setting("lan_dhcp_pool_end"), "10.0.10.250");
  // Ids, labels and creation times survive the round trip. The pool end, which began as a default,
  // may now be a stored row, so the settings are compared by value and not by their raw rows.
  EXPECT_EQ(reservations(), original);
}

TEST_F(LanLayout, BadTargetMovesNothing) {
  res::add("aa:bb:cc:dd:ee:01", "10.0.10.20");
  const auto config_before = config_rows();
  const auto reservations_before = reservations();
  // Two refusals are told apart: text that is not a network at all, and a valid network that the
  // setting does not accept, such as a /23 or a public range. An empty target is an error here and
  // does not select the fallback.
  const struct {
    const char* target;
    bool not_a_network;  // else the lan_subnet validator's refusal
  } cases[] = {
      {"abc", true},
      {"", true},
      {"192.168.50.0/33", true},
      {"8.8.8.0/24", false},
      {"192.168.50.0/23", false},
      {"192.168.50.7", false},  // a bare address is a /32
  };
  for (const auto& c : cases) {
    LogCapture logs;
    if (c.not_a_network) {
      EXPECT_THROW(lan::retarget_db("10.0.10.0/24", c.target), std::invalid_argument) << c.target;
    } else {
      EXPECT_THROW(lan::retarget_db("10.0.10.0/24", c.target), ss::ValidationError) << c.target;
    }
    // Compared after each target, so a partial write is pinned to the case that caused it. Both
    // kinds of refusal must therefore come before the first write.
    EXPECT_EQ(config_rows(), config_before) << c.target;
    EXPECT_EQ(reservations(), reservations_before) << c.target;
    EXPECT_TRUE(logs.lines().empty()) << c.target;
  }
}

TEST_F(LanLayout, RetargetCountsReservationsThatCannotMoveAndFinishesTheRest) {
  res::add("aa:bb:cc:dd:ee:01", "10.0.10.30", "moves into a stale address");
  res::add("aa:bb:cc:dd:ee:02", "192.168.50.30", "stale, already in the target");
  res::add("aa:bb:cc:dd:ee:03", "10.0.10.40");
  put_reservation_row("aa:bb:cc:dd:ee:04", "10.0.10");  // stored before addresses were checked
  put_reservation_row("aa:bb:cc:dd:ee:05", "  ");       // no address: skipped

  LogCapture logs;
  const lan::RetargetSummary s = lan::retarget_db("10.0.10.0/24", "192.168.50.0/24");
  EXPECT_EQ(s.reservations_moved, 1);
  EXPECT_EQ(s.reservations_failed, 2);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "retarget_db: reservation id=4 ip='10.0.10' translate/update failed: not an IPv4 "
                "address: '10.0.10' (expected 4 octets)",
                "retarget_db: reservation id=1 ip='10.0.10.30' translate/update failed: ip_taken",
                "retarget_db -> 192.168.50.0/24 (sbc=192.168.50.1, "
                "pool=192.168.50.100..192.168.50.250, reservations moved=1 failed=2)",
            }));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"WARNING", "WARNING", "INFO"}));
  // Failed reservations do not hold back the subnet change, so id 1 keeps an address outside the
  // new LAN. Callers have to look at reservations_failed, because no exception reports it.
  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");
  EXPECT_EQ(res::get(1)->ip, "10.0.10.30");
  EXPECT_EQ(res::get(2)->ip, "192.168.50.30");
  EXPECT_EQ(res::get(3)->ip, "192.168.50.40");
}

TEST_F(LanLayout, RetargetWithoutReservationsMovesThePoolOnly) {
  const lan::RetargetSummary s = lan::retarget_db("10.0.10.0/24", "172.16.3.0/24");
  // With no pool settings stored, the default octets 100 and 250 are carried into the new network.
  EXPECT_EQ(s.pool_start, "172.16.3.100");
  EXPECT_EQ(s.pool_end, "172.16.3.250");
  EXPECT_EQ(s.reservations_moved, 0);
  EXPECT_EQ(s.reservations_failed, 0);
}

// A read that fails is not "nothing to move": with the database held by another process or
// gone, the retarget moves neither the pool nor any reservation, nor the subnet, and says so.
TEST_F(LanLayout, RetargetMovesNothingWhenItsReadsFail) {
  ss::set_value("lan_dhcp_pool_start", std::string("10.0.10.50"));
  res::add("aa:bb:cc:dd:ee:01", "10.0.10.137", "camera");
  const auto config_before = config_rows();
  const auto reservations_before = reservations();
  {
    // The lock lives only in this block, because the comparisons after it must be able to read the
    // database again.
    taluvex::testing::DatabaseLock lock;
    LogCapture logs;
    // Written as try and catch, not EXPECT_THROW, so that the message can be checked too;
    // ADD_FAILURE covers a call that returns normally.
    try {
      lan::retarget_db("10.0.10.0/24", "192.168.50.0/24");
      ADD_FAILURE() << "moved with the database locked";
    } catch (const lan::RetargetReadError& e) {
      EXPECT_STREQ(e.what(), "reservation list failed: database is locked");
    }
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "retarget_db: reservation list failed: database is locked"});
    EXPECT_EQ(logs.levels(), std::vector<std::string>{"WARNING"});
  }
  EXPECT_EQ(config_rows(), config_before);
  EXPECT_EQ(reservations(), reservations_before);

  taluvex::testing::remove_db();
  LogCapture logs;
  EXPECT_THROW(lan::retarget_db("10.0.10.0/24", "192.168.50.0/24"), lan::RetargetReadError);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "retarget_db: reservation list failed: unable to open database "
                              "file"});
  // SQLite can create a missing file when it opens one for writing, so this also shows that the
  // failed retarget left no new, empty database behind.
  EXPECT_FALSE(std::filesystem::exists(db::DB_PATH)) << "nothing was written";
}
