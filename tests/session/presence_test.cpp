// The observations a pass judges presence by: the authorized set (a failed read is none, not
// empty), the interfaces customers sit on, one read of the neighbour table, the active
// clients' addresses, and the probes that make the kernel resolve them again.
#include "session/presence.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/base/fmt.hpp"
#include "common/firewall/nft_fixture.hpp"
#include "common/lan/remote_vendos.hpp"
#include "session/logger.hpp"
#include "session_support.hpp"

namespace st = taluvex::session::testing;
namespace nft = taluvex::nft;
using taluvex::session::active_client_ips;
using taluvex::session::client_interfaces;
using taluvex::session::fetch_authorized_macs;
using taluvex::session::Neighbours;
using taluvex::session::probe_clients;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;
using Macs = std::set<std::string>;

// The set is asked of the kernel: nft's own listing of a large set costs more than the rest of
// a pass. A set that cannot be read is no reading, never an empty one.
TEST(Presence, AuthorizedSetReadAndFailures) {
  st::load_sets();
  FakeCommands fake;
  st::HostStandIns stand_ins(fake);
  EXPECT_EQ(fetch_authorized_macs(), Macs{}) << "an empty set is an answer";
  // One address goes in with upper-case letters and one with a timeout. The reading below must
  // give both as bare lower-case addresses, so callers can compare them as plain strings.
  nft::run_nft({"add", "element", "inet", "taluvex", "authorized_macs",
                "{ 02:AA:00:00:00:01, 02:00:00:00:00:02 timeout 30s }"});
  // Counted after the element is added, so whatever that step started is already in the number and
  // only a process started by the fetch could raise it.
  const std::size_t added = stand_ins.processes("nft");
  EXPECT_EQ(fetch_authorized_macs(), (Macs{"02:aa:00:00:00:01", "02:00:00:00:00:02"}));
  EXPECT_EQ(stand_ins.processes("nft"), added) << "the set is read without a process";

  // Two different failures follow, no netlink socket and then no table. The exact comparison of
  // the lines demands one warning for each failed read and nothing else.
  LogCapture logs;
  taluvex::testing::nft_fixture::without_nfnetlink(
      [] { EXPECT_EQ(fetch_authorized_macs(), std::nullopt); });
  // Takes the set away along with its table, so this read fails where the empty set at the top was
  // answered. It comes last because the reads above need the table.
  nft::run_nft({"delete", "table", "inet", "taluvex"});
  EXPECT_EQ(fetch_authorized_macs(), std::nullopt);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"nft list failed: nfnetlink socket: Operation not permitted",
                                      "nft list failed: nfnetlink: No such file or directory"}));
  EXPECT_EQ(logs.levels(), (std::vector<std::string>{"WARNING", "WARNING"}));
}

TEST(Presence, OneListingForEveryInterfaceCustomersSitOn) {
  st::fresh_state();
  EXPECT_EQ(client_interfaces(), (std::vector<std::string>{"eth0.10"})) << "no eth1: the fallback";
  // eth0.12 and eth0.13 exist as links but have no row yet, so eth1 stands alone in the next list.
  for (const char* name : {"eth1", "eth0.12", "eth0.13"}) st::veth(name);
  EXPECT_EQ(client_interfaces(), (std::vector<std::string>{"eth1"}));
  // Inserted as 14 then 12 but listed as 12 then 14, after the primary LAN. No eth0.14 link is
  // made here, so a row is enough to list its interface.
  for (const std::int64_t vlan : {14, 12}) taluvex::remote_vendos::insert_row(vlan);
  EXPECT_EQ(client_interfaces(), (std::vector<std::string>{"eth1", "eth0.12", "eth0.14"}));

  st::neighbour("10.0.10.5", "02:00:00:00:00:05", "eth1", "stale");
  st::neighbour("10.0.10.6", "02:00:00:00:00:06", "eth1", "delay");
  st::neighbour("10.0.10.7", "02:00:00:00:00:07", "eth1", "incomplete");
  st::neighbour("10.0.12.8", "02:00:00:00:00:08", "eth0.12", "probe");
  // The same device as the first entry, on a second interface. It appears once in the set, and its
  // address comes from eth1 although that entry is stale and this one is reachable: interface
  // order outranks state.
  st::neighbour("10.0.12.5", "02:00:00:00:00:05", "eth0.12", "reachable");
  st::neighbour("10.0.13.9", "02:00:00:00:00:09", "eth0.13", "reachable");
  FakeCommands fake;
  st::HostStandIns stand_ins(fake);
  const Neighbours n = Neighbours::read();
  EXPECT_EQ(fake.calls("ip"), std::vector<std::vector<std::string>>{})
      << "the table is read without a process";
  EXPECT_EQ(n.present_macs(), (Macs{"02:00:00:00:00:05", "02:00:00:00:00:06", "02:00:00:00:00:08"}))
      << "eth0.13 is no segment";
  EXPECT_EQ(n.ip_for_mac("02:00:00:00:00:05"), "10.0.10.5") << "the primary LAN first";
  // The leading space is deliberate: the lookup has to ignore it.
  EXPECT_EQ(n.ip_for_mac(" 02:00:00:00:00:08"), "10.0.12.8");
  EXPECT_EQ(n.ip_for_mac("02:00:00:00:00:09"), std::nullopt);
}

// Were either read taken for "nothing there", the customers of the interfaces it left out
// would read as gone: not billed, not refreshed, and paused once their element lapsed.
TEST(Presence, InterfacesThatCannotBeReadGiveNoReading) {
  st::fresh_state();
  for (const char* name : {"eth1", "eth0.12"}) st::veth(name);
  taluvex::remote_vendos::insert_row(12);
  st::neighbour("10.0.10.31", "02:00:00:00:00:31", "eth1");
  st::neighbour("10.0.12.32", "02:00:00:00:00:32", "eth0.12");
  FakeCommands fake;
  st::HostStandIns stand_ins(fake);
  // Proves that the device on eth0.12 is seen while everything can be read, so the missing
  // readings below come from the renames alone.
  ASSERT_TRUE(Neighbours::read().present_macs().value_or(Macs{}).contains("02:00:00:00:00:32"));

  LogCapture logs;
  // Breaks only the sub-vendo query. eth1 could still be listed, yet the whole result must be no
  // reading.
  taluvex::testing::exec_sql("ALTER TABLE remote_vendos RENAME COLUMN subnet TO subnet_was");
  EXPECT_EQ(client_interfaces(), std::nullopt);
  EXPECT_EQ(Neighbours::read().present_macs(), std::nullopt) << "not the primary LAN's alone";
  EXPECT_TRUE(logs.contains("client interfaces unknown: sub-vendo list failed: "));
  // Restored before the next case so that config is the only thing broken there. The check after
  // it shows that a failure leaves nothing behind.
  taluvex::testing::exec_sql("ALTER TABLE remote_vendos RENAME COLUMN subnet_was TO subnet");
  EXPECT_EQ(client_interfaces(), (std::vector<std::string>{"eth1", "eth0.12"}));

  logs.clear();
  // The eth1 link is still there, so falling back to it would look plausible. The result must be
  // no reading all the same.
  taluvex::testing::exec_sql("ALTER TABLE config RENAME TO config_was");
  EXPECT_EQ(client_interfaces(), std::nullopt) << "no guessed primary LAN";
  EXPECT_EQ(Neighbours::read().present_macs(), std::nullopt);
  EXPECT_TRUE(logs.contains("client interfaces unknown: lan_iface could not be read"));
  taluvex::testing::exec_sql("ALTER TABLE config_was RENAME TO config");
}

TEST(Presence, ActiveClientAddressesAndProbes) {
  st::fresh_state();
  // A and G share an address, which comes out once. B has an empty address, C has none and D is
  // paused, so those three add nothing.
  st::add_voucher({"A", "02:00:00:00:00:01", "active", 30, 0, 9999999999, "10.0.10.77"});
  st::add_voucher({"B", "02:00:00:00:00:02", "active", 30, 0, 9999999999, ""});
  st::add_voucher({"C", "02:00:00:00:00:03", "active", 30, 0, 9999999999, std::nullopt});
  st::add_voucher({"D", "02:00:00:00:00:04", "paused", 30, 0, 9999999999, "10.0.10.78"});
  st::add_grant({"G", "02:00:00:00:00:05", 12, "active", 0, 0, std::nullopt, "10.0.10.77"});
  st::add_grant({"H", "02:00:00:00:00:06", 12, "active", 0, 0, std::nullopt, "10.0.12.79"});
  EXPECT_EQ(active_client_ips(), (Macs{"10.0.10.77", "10.0.12.79"}));

  st::veth("eth1");
  st::host({"ip", "addr", "replace", "10.0.10.1/24", "dev", "eth1"});
  // Neither a word nor an address with a leading zero may keep the valid one from being probed.
  probe_clients({"abc", "10.0.10.077", "10.0.10.77"});
  const std::string listing = st::host({"ip", "neigh", "show", "dev", "eth1"});
  EXPECT_NE(listing.find("10.0.10.77 "), std::string::npos) << "the kernel resolves it";
  EXPECT_EQ(listing.find("10.0.10.077"), std::string::npos);
  probe_clients({});

  // Fails the grants' part only. The voucher's address is still returned and H's is lost, unlike
  // the authorized set and the interfaces, where a failed read gives no result at all.
  taluvex::testing::exec_sql("DROP TABLE guest_grants");
  // Lowered to debug so that the failure's line reaches the capture even if it is logged below
  // info, then put back straight after the call.
  taluvex::session::logger()->set_level(spdlog::level::debug);
  LogCapture logs;
  EXPECT_EQ(active_client_ips(), (Macs{"10.0.10.77"})) << "what came before the failure";
  taluvex::session::logger()->set_level(spdlog::level::info);
  EXPECT_EQ(
      logs.lines(),
      (std::vector<std::string>{"active client-ip list failed: no such table: guest_grants"}));
}
