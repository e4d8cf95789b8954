// The sub-vendo segment posts in the sandbox: the store, the VLAN profiles (fake nmcli), the
// rebuild's dnsmasq file (checked by dnsmasq) and ruleset (loaded by the real nft), and the
// portal restart (fake systemctl); the cap parser on its own.
#include "admin/network/segments.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "admin/network/portal_restart.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/records/cashbox_ledger.hpp"
#include "network_fixture.hpp"

namespace net = taluvex::admin::network;
namespace rv = taluvex::remote_vendos;
using taluvex::testing::audit_actions;
using taluvex::testing::audit_rows;
using taluvex::testing::Calls;
using taluvex::testing::DatabaseAway;
using taluvex::testing::LogCapture;
using taluvex::testing::put_config;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

// Passed as the caller of each segment action below, so no result in this file depends on who
// posts.
const net::Caller OPERATOR{"10.0.10.50"};
// The fake systemctl records its whole argument list with the program name first, so this is
// compared word for word with a logged call.
const std::vector<std::string> PORTAL_RESTART = {"systemctl", "restart", "taluvex-portal"};

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Fills only the per-client download cap; the other three fields stay blank, which the parser
// reads as no cap. The fields hold string views, so the text passed in must outlive the call that
// uses them, as the literals here do.
std::array<net::CapField, 4> caps(std::string_view down, std::string_view down_unit = "kbps") {
  return {net::CapField{down, down_unit}, net::CapField{"", "kbps"}, net::CapField{"", "kbps"},
          net::CapField{"", "kbps"}};
}

// The base setup has to run first, because the rule for the segment's "connection up" is added to
// the nm_ it prepares. Tests that need an interface to fail or stay away call nm_.reset() and
// write rules of their own.
class Segments : public taluvex::testing::NetworkBox {
 protected:
  void SetUp() override {
    NetworkBox::SetUp();
    taluvex::testing::segment_up_makes_its_vlan(nm_);
  }
  // Empties the log of the fake commands, so a later comparison with an empty Calls proves that
  // nothing has run since this point, whatever the setup ran.
  void forget_calls() { write_file(fake_.dir() / "calls.log", ""); }
};

}  // namespace

// One segment is taken through its whole life. The order matters: the pool, cap and voucher steps
// need the row that the add stores, and the audit list near the end expects exactly this sequence.
TEST_F(Segments, AddTuneAndDeleteAVlan) {
  // The blanks around the number are trimmed before it is parsed, so " 12 " makes VLAN 12.
  EXPECT_EQ(net::segment_add(OPERATOR, " 12 "), net::flash("seg_added"));
  ASSERT_TRUE(rv::find(12));
  EXPECT_TRUE(nm_.has_profile("taluvex-vlan-12"));
  const std::string conf = read_file(taluvex::dnsmasq_render::MANAGED_PATH);
  EXPECT_TRUE(has(conf, "interface=eth0.12"));
  EXPECT_TRUE(taluvex::testing::dnsmasq_accepts(taluvex::dnsmasq_render::MANAGED_PATH));
  // The ruleset is read back through nft rather than from a rendered file, so this shows that the
  // rules were really loaded.
  EXPECT_TRUE(has(taluvex::command::run({"nft", "list", "ruleset"}).out, "eth0.12"));
  // An add restarts exactly two services, dnsmasq first and the portal after it.
  const Calls systemctl = fake_.calls("systemctl");
  ASSERT_EQ(systemctl.size(), 2u);
  EXPECT_EQ(systemctl[0], (std::vector<std::string>{"systemctl", "restart", "dnsmasq"}));
  EXPECT_EQ(systemctl[1], PORTAL_RESTART);
  EXPECT_EQ(audit_rows().back().details, R"({"subnet": "10.0.12.0/24", "iface": "eth0.12"})");

  // Both ends belong to the pool, so 50 to 80 holds 80 - 50 + 1 = 31 addresses, the size the audit
  // row must show.
  EXPECT_EQ(net::segment_pool(OPERATOR, 12, "50", " 80 "), net::flash("seg_pool_applied"));
  EXPECT_EQ(rv::find(12)->pool_start_octet, 50);
  EXPECT_EQ(rv::find(12)->pool_end_octet, 80);
  EXPECT_TRUE(has(read_file(taluvex::dnsmasq_render::MANAGED_PATH), "10.0.12.50,10.0.12.80"));
  EXPECT_EQ(audit_rows().back().details,
            R"({"pool_start": "10.0.12.50", "pool_end": "10.0.12.80", "size": 31})");

  // 5 mbps is stored as 5 x 1000 = 5000 kbps. The blank fields are stored as null, not as 0.
  EXPECT_EQ(net::segment_bandwidth(OPERATOR, 12, caps("5", "mbps")), net::flash("seg_bw_applied"));
  const auto stored = rv::find(12);
  EXPECT_EQ(stored->bw_per_client_down_kbps, 5000);
  EXPECT_FALSE(stored->bw_per_client_up_kbps);
  EXPECT_EQ(audit_rows().back().details,
            R"({"per_client_down_kbps": 5000, "per_client_up_kbps": null, )"
            R"("total_down_kbps": null, "total_up_kbps": null})");
  // Zero means no cap, so with the other fields blank nothing is left and the answer is the reset
  // notice. It is audited like any other change, which is why the bandwidth action appears twice
  // in the list below.
  EXPECT_EQ(net::segment_bandwidth(OPERATOR, 12, caps("0")), net::flash("seg_bw_reset"));
  EXPECT_FALSE(rv::find(12)->bw_per_client_down_kbps);

  // Without this the calls of the earlier steps would still be in the log, and the check that
  // centralizing runs no command would fail.
  forget_calls();
  EXPECT_EQ(net::segment_centralize(OPERATOR, 12, "on"), net::flash("seg_centralize_on"));
  EXPECT_TRUE(rv::centralize_vouchers(12));
  EXPECT_EQ(fake_.calls(), Calls{});

  EXPECT_EQ(net::segment_delete(OPERATOR, 12), net::flash("seg_deleted"));
  EXPECT_FALSE(rv::find(12));
  EXPECT_FALSE(nm_.has_profile("taluvex-vlan-12"));
  EXPECT_EQ(fake_.calls("systemctl").back(), PORTAL_RESTART);
  EXPECT_EQ(audit_actions(),
            (std::vector<std::string>{"network.segment.add", "network.segment.pool",
                                      "network.segment.bandwidth", "network.segment.bandwidth",
                                      "network.segment.centralize", "network.segment.delete"}));
  // The row is already gone here, yet the audit entry still names the subnet and interface it had.
  EXPECT_EQ(audit_rows().back().details, R"({"subnet": "10.0.12.0/24", "iface": "eth0.12"})");
}

TEST_F(Segments, RefusalsChangeNothing) {
  rv::insert_row(12);
  put_config("lan_subnet", "10.0.50.0/24");
  using Call = std::function<net::Outcome()>;
  // Each case holds a label, a call and the expected error key. The calls are wrapped in lambdas
  // so that they run in the loop, where a failure can be printed with its label.
  const std::vector<std::tuple<std::string, Call, std::string>> cases = {
      {"add 10", [] { return net::segment_add(OPERATOR, "10"); }, "seg_vlan_range"},
      {"add 255", [] { return net::segment_add(OPERATOR, "255"); }, "seg_vlan_range"},
      {"add abc", [] { return net::segment_add(OPERATOR, "abc"); }, "seg_vlan_invalid"},
      {"add 12.5", [] { return net::segment_add(OPERATOR, "12.5"); }, "seg_vlan_invalid"},
      {"add ''", [] { return net::segment_add(OPERATOR, ""); }, "seg_vlan_invalid"},
      {"add PPPoE's", [] { return net::segment_add(OPERATOR, "100"); }, "seg_vlan_conflict"},
      {"add the LAN's /24", [] { return net::segment_add(OPERATOR, "50"); }, "seg_overlap"},
      {"add again", [] { return net::segment_add(OPERATOR, "12"); }, "seg_vlan_taken"},
      {"delete 5", [] { return net::segment_delete(OPERATOR, 5); }, "seg_not_found"},
      {"delete -5", [] { return net::segment_delete(OPERATOR, -5); }, "seg_not_found"},
      {"delete 13", [] { return net::segment_delete(OPERATOR, 13); }, "seg_not_found"},
      {"pool 80-50", [] { return net::segment_pool(OPERATOR, 12, "80", "50"); },
       "seg_pool_reversed"},
      {"pool 1-50", [] { return net::segment_pool(OPERATOR, 12, "1", "50"); }, "seg_pool_range"},
      {"pool 50-255", [] { return net::segment_pool(OPERATOR, 12, "50", "255"); },
       "seg_pool_range"},
      {"pool blank", [] { return net::segment_pool(OPERATOR, 12, "", "50"); }, "seg_pool_invalid"},
      {"pool 5.5", [] { return net::segment_pool(OPERATOR, 12, "5.5", "50"); }, "seg_pool_invalid"},
      {"pool of 13", [] { return net::segment_pool(OPERATOR, 13, "50", "80"); }, "seg_not_found"},
      {"caps abc",
       [] {
         // Two fields are bad here: the first is no number and the last is below the smallest cap.
         // One answer comes back, and it is the first field's.
         return net::segment_bandwidth(
             OPERATOR, 12,
             {net::CapField{"abc", "kbps"}, {"", "kbps"}, {"", "kbps"}, {"5", "kbps"}});
       },
       "seg_bw_invalid"},
      {"caps 5 kbps", [] { return net::segment_bandwidth(OPERATOR, 12, caps("5")); },
       "seg_bw_range"},
      {"caps of 13", [] { return net::segment_bandwidth(OPERATOR, 13, caps("")); },
       "seg_not_found"},
      {"centralize 13", [] { return net::segment_centralize(OPERATOR, 13, "on"); },
       "seg_not_found"},
  };
  for (const auto& [name, call, key] : cases) EXPECT_EQ(call(), net::error(key)) << name;
  // The one row is the VLAN 12 inserted above. Its pool must still be unset, so a refused pool
  // post has not stored one of its ends either.
  EXPECT_EQ(rv::read_all().size(), 1u);
  EXPECT_FALSE(rv::find(12)->pool_start_octet);
  EXPECT_EQ(taluvex::testing::changing_calls(fake_), Calls{});
  EXPECT_EQ(audit_actions(), std::vector<std::string>{});

  {
    // The database is away only inside this block; it must be back before the lookup of VLAN 13
    // below, which has to read the store to show that no row was written.
    DatabaseAway away;
    EXPECT_EQ(net::segment_add(OPERATOR, "13"), net::error("seg_create_failed"));
    EXPECT_EQ(net::segment_delete(OPERATOR, 12), net::error("seg_create_failed"));
  }
  EXPECT_FALSE(rv::find(13));
  EXPECT_EQ(taluvex::testing::changing_calls(fake_), Calls{});

  // Next to the primary LAN's own /24, the one above it is free; a one-address pool is fine.
  EXPECT_EQ(net::segment_add(OPERATOR, "51"), net::flash("seg_added"));
  EXPECT_EQ(net::segment_pool(OPERATOR, 12, "80", "80"), net::flash("seg_pool_applied"));
  EXPECT_TRUE(has(audit_rows().back().details, R"("size": 1)"));
}

// A segment's /24 against the box's other networks: the PPPoE subnet (also while PPPoE is off)
// and the WAN's network are refused by name, before any row or profile exists.
TEST_F(Segments, AddRefusesASubnetAnotherNetworkHolds) {
  put_config("pppoe_vlan_id", "200");
  // The WAN's addresses unreadable: no segment is added on a guess.
  nm_.rule("fail", "-g IP4.ADDRESS device show eth0", "Error: NetworkManager is not running.");
  EXPECT_EQ(net::segment_add(OPERATOR, "78"), net::error("seg_create_failed"));

  nm_.reset();
  nm_.rule("say", "-g IP4.ADDRESS device show eth0", "10.0.77.2/24\n");
  EXPECT_EQ(net::segment_add(OPERATOR, "100"),
            net::error("seg_network_taken", "the PPPoE subnet 10.0.100.0/24"));
  EXPECT_EQ(net::segment_add(OPERATOR, "77"),
            net::error("seg_network_taken", "the WAN network 10.0.77.0/24"));
  EXPECT_TRUE(rv::read_all().empty());
  EXPECT_EQ(taluvex::testing::changing_calls(fake_), Calls{});
  EXPECT_EQ(audit_actions(), std::vector<std::string>{});
}

// Deleting a segment takes its coin box off the collections page: while the box holds takings
// nobody collected, the delete is refused and names the sum; once they are collected it goes.
TEST_F(Segments, ADeleteWaitsUntilTheTakingsAreCollected) {
  ASSERT_EQ(net::segment_add(OPERATOR, "12"), net::flash("seg_added"));
  // Ten minutes before the pinned clock, so both sales lie in the past whenever the test is run.
  const auto sold_at = static_cast<std::int64_t>(PINNED_AT) - 600;
  for (const char* n : {"1", "2"}) {
    // Each grant carries a price of 25 in its comment field, so the two together make the 50 pesos
    // that the refusal names and the ledger reports below.
    taluvex::testing::exec_sql(
        std::string("INSERT INTO guest_grants(vlan, ros_id, name, mac, client_ip, status, "
                    "comment, created_at, updated_at) VALUES (12, '*") +
        n + "', 'esp-12-" + n + "', 'aa:bb:cc:00:00:0" + n + "', '10.0.12.15" + n +
        "', 'active', '60m|25|esp-12|60m', " + std::to_string(sold_at) + ", " +
        std::to_string(sold_at) + ")");
  }
  forget_calls();
  // The escape takes exactly four hex digits, 20b1, so the 50 after it is plain text and the
  // argument reads as the peso sign followed by 50.
  EXPECT_EQ(net::segment_delete(OPERATOR, 12), net::error("seg_uncollected", "\u20b150"));
  EXPECT_TRUE(rv::find(12));
  EXPECT_TRUE(nm_.has_profile("taluvex-vlan-12"));
  EXPECT_EQ(fake_.calls(), Calls{});
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"network.segment.add"});

  // The ledger unreadable: the takings are unknown, and the segment stays.
  taluvex::testing::exec_sql("ALTER TABLE cashbox_ledger RENAME TO cashbox_ledger_away");
  // A failed read must not pass for a box with nothing in it, or the delete would go through. The
  // table gets its name back right after, since the collection below writes to it.
  EXPECT_EQ(net::segment_delete(OPERATOR, 12), net::error("seg_create_failed"));
  taluvex::testing::exec_sql("ALTER TABLE cashbox_ledger_away RENAME TO cashbox_ledger");
  EXPECT_TRUE(rv::find(12));

  // Collected as the collections page records it: the box's figures when it was opened.
  namespace ledger = taluvex::cashbox_ledger;
  // The figures handed to record_collection are the ones just read from the box. If VLAN 12 were
  // not listed, nothing would be collected here and the delete after the loop would still be
  // refused.
  for (const ledger::Box& box : ledger::list_devices()) {
    if (box.vlan != 12) continue;
    ASSERT_EQ(box.uncollected->coin_pesos, 50);
    ASSERT_TRUE(ledger::record_collection(box.device_key, box.uncollected, box.lifetime));
  }
  EXPECT_EQ(net::segment_delete(OPERATOR, 12), net::flash("seg_deleted"));
  EXPECT_FALSE(rv::find(12));
  EXPECT_EQ(audit_actions().back(), "network.segment.delete");
}

TEST_F(Segments, FailedRebuildOrBringUp) {
  // dnsmasq refuses to restart: the rebuild fails, the row, the restart and the audit stay.
  fake_.script("systemctl",
               "[ \"$2\" = dnsmasq ] && { echo 'dnsmasq failed' >&2; exit 1; }; exit 0");
  LogCapture logs;
  EXPECT_EQ(net::segment_add(OPERATOR, "12"), net::error("seg_rebuild_failed"));
  EXPECT_TRUE(rv::find(12));
  EXPECT_EQ(fake_.calls("systemctl").back(), PORTAL_RESTART);
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"network.segment.add"});
  EXPECT_TRUE(logs.contains("segment add: VLAN 12 rebuild_all failed: dnsmasq: "));
  // The pool is stored before the rebuild runs, so the post answers with an error while the new
  // start octet, 50, is already in the row.
  EXPECT_EQ(net::segment_pool(OPERATOR, 12, "50", "80"), net::error("seg_rebuild_failed"));
  EXPECT_EQ(rv::find(12)->pool_start_octet, 50);

  // The VLAN's interface does not come up, the rebuild works: the flash carries
  // NetworkManager's cause. The fault is one warning that ends with it; the rebuild's retry,
  // failing the same way, is no news.
  std::filesystem::remove(fake_.dir() / "systemctl.sh");
  // Only VLAN 13 is made to fail. The dnsmasq script has just been removed, so the rebuild itself
  // succeeds and the interface is the one thing wrong.
  taluvex::testing::segment_up_fails(nm_, 13, "Error: no trunk");
  logs.clear();
  EXPECT_EQ(net::segment_add(OPERATOR, "13"),
            net::flash("seg_added_iface_down", "Error: no trunk"));
  EXPECT_TRUE(rv::find(13));
  std::vector<std::string> warnings;
  const std::vector<std::string> lines = logs.lines();
  const std::vector<std::string> levels = logs.levels();
  // Lines and levels are parallel lists, matched by index. Only DEBUG and INFO are dropped, so an
  // unexpected error would show up in the comparison as well as a second warning.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (levels[i] != "DEBUG" && levels[i] != "INFO") warnings.push_back(lines[i]);
  }
  EXPECT_EQ(warnings,
            std::vector<std::string>{
                "segment add: VLAN 13 row persisted but iface-up failed: Error: no trunk"});
  // The retry is still logged. Since the list above holds a single line, this one must have been
  // written at DEBUG or INFO.
  EXPECT_TRUE(logs.contains("remote_vendos.reconcile: VLAN 13 still not up: Error: no trunk"));
}

// NetworkManager answers that the profile is up, but the kernel has no such interface, or has
// it down: the segment is saved, not said to serve DHCP, and its row says which.
TEST_F(Segments, AnInterfaceMissingOrDownIsNotSaidToServe) {
  // The fixture's rule would create the interface and hide the fault, so it goes first. Links live
  // in the kernel, not in the fake, and are removed on their own.
  nm_.reset();
  for (const char* vlan : {"14", "15"}) taluvex::testing::remove_link(std::string("eth0.") + vlan);
  // The script adds eth0.15 but does not set it up, which gives the "down" case. VLAN 14 gets no
  // rule, so its link is never made and is "missing".
  nm_.rule("run", "connection up taluvex-vlan-15", taluvex::testing::add_link_script("eth0.15"));
  LogCapture logs;
  for (const auto& [vlan, state] : {std::pair{"14", "missing"}, std::pair{"15", "down"}}) {
    const std::string cause = std::string("eth0.") + vlan + " is " + state;
    EXPECT_EQ(net::segment_add(OPERATOR, vlan), net::flash("seg_added_iface_down", cause)) << vlan;
    EXPECT_TRUE(rv::find(std::stoll(vlan))) << vlan;
    EXPECT_TRUE(logs.contains(std::string("segment add: VLAN ") + vlan +
                              " profile brought up, but " + cause))
        << vlan;
  }
  const std::vector<net::SegmentRow> rows = *net::segment_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].iface_state, net::IfaceState::missing);
  EXPECT_EQ(rows[1].iface_state, net::IfaceState::down);
  EXPECT_EQ(net::to_json(rows[1])["iface_state"], "down");
  EXPECT_EQ(net::to_json(rows[1])["iface_up"], false);
}

// The rebuild tries the new segment's interface again: the notice tells what holds after it,
// as the segment's card does, whichever way the retry went.
TEST_F(Segments, TheNoticeTellsTheInterfaceAsTheRebuildLeftIt) {
  nm_.reset();
  // The first "connection up" of the VLAN's profile does one thing, every later one the other.
  const auto first_then = [&](const std::string& vlan, const std::string& first,
                              const std::string& later) {
    taluvex::testing::remove_link("eth0." + vlan);
    // A marker file in the fake's directory remembers that the first attempt was made. The
    // variable is expanded by the shell that runs the rule, not here, and the quotes keep the path
    // one word.
    const std::string once = "\"$TALUVEX_FAKE_DIR/up-once-" + vlan + "\"";
    // The marker is touched before the first action runs, because that action may exit, as VLAN
    // 16's does with status 4. Touched afterwards, it would never be written and each retry would
    // count as the first.
    nm_.rule(
        "run", "connection up taluvex-vlan-" + vlan,
        "if [ -e " + once + " ]; then\n" + later + "\nelse\ntouch " + once + "\n" + first + "\nfi");
  };
  const std::string make_16 =
      taluvex::testing::add_link_script("eth0.16") + "\nip link set eth0.16 up";
  // VLAN 16 fails first and comes up on the rebuild's retry, so its notice is the plain success.
  first_then("16", "echo 'Error: no trunk yet' >&2; exit 4", make_16);
  // VLAN 17 goes the other way: up at first, then set down by the retry. A notice based on the
  // first attempt alone would wrongly report it as serving.
  first_then("17", taluvex::testing::add_link_script("eth0.17") + "\nip link set eth0.17 up",
             "ip link set eth0.17 down");
  EXPECT_EQ(net::segment_add(OPERATOR, "16"), net::flash("seg_added"));
  EXPECT_EQ(net::segment_add(OPERATOR, "17"),
            net::flash("seg_added_iface_down", "eth0.17 is down"));
  const std::vector<net::SegmentRow> rows = *net::segment_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].iface_state, net::IfaceState::up);
  EXPECT_EQ(rows[1].iface_state, net::IfaceState::down);
}

// Flags of the interface that cannot be read tell nothing of it: its card does not show it up.
TEST_F(Segments, FlagsThatCannotBeReadAreNotUp) {
  EXPECT_EQ(net::segment_add(OPERATOR, "12"), net::flash("seg_added"));
  // Shows that the interface counts as up before the mount, so the change to down can only come
  // from the unreadable flags.
  ASSERT_EQ(net::segment_rows()->at(0).iface_state, net::IfaceState::up);
  const std::filesystem::path unreadable = fake_.dir() / "flags";
  write_file(unreadable, "");
  // Binds an empty file over the kernel's flags file, so the read yields no number although the
  // link itself is untouched. The mount lasts until the end of this scope, so the row must be read
  // while it is held.
  const taluvex::testing::ScopedMount over(unreadable.string(), "/sys/class/net/eth0.12/flags",
                                           nullptr, MS_BIND);
  const net::SegmentRow row = net::segment_rows()->at(0);
  EXPECT_EQ(row.iface_state, net::IfaceState::down);
  EXPECT_EQ(net::to_json(row)["iface_up"], false);
}

// Blank and zero give neither a cap nor an error. The unit ignores case but is not trimmed, and an
// empty one counts as kbps. The limits apply after conversion: 64 kbps passes and 63 does not;
// 10000 mbps is 10,000,000 kbps and passes, 10001 does not. The largest 64-bit number would
// overflow when multiplied by 1000 and must be refused, not wrapped. A negative number parses, so
// it is out of range rather than invalid.
TEST(ParseCap, Table) {
  using P = net::ParsedCap;
  const std::vector<std::tuple<std::string, std::string, P>> cases = {
      {"", "kbps", P{}},
      {"  ", "mbps", P{}},
      {"0", "mbps", P{}},
      {"5", "mbps", P{5000, std::nullopt}},
      {"5", "MBPS", P{5000, std::nullopt}},
      {"5", " mbps", P{std::nullopt, "seg_bw_range"}},
      {"5", "gbps", P{std::nullopt, "seg_bw_range"}},
      {"63", "kbps", P{std::nullopt, "seg_bw_range"}},
      {" 64 ", "kbps", P{64, std::nullopt}},
      {"+64", "", P{64, std::nullopt}},
      {"10000", "mbps", P{10'000'000, std::nullopt}},
      {"10001", "mbps", P{std::nullopt, "seg_bw_range"}},
      {"9223372036854775807", "mbps", P{std::nullopt, "seg_bw_range"}},
      {"-5", "kbps", P{std::nullopt, "seg_bw_range"}},
      {"1.5", "mbps", P{std::nullopt, "seg_bw_invalid"}},
      {"abc", "kbps", P{std::nullopt, "seg_bw_invalid"}},
  };
  for (const auto& [value, unit, parsed] : cases) {
    EXPECT_EQ(net::parse_cap(value, unit), parsed) << "'" << value << "' '" << unit << "'";
  }
}

TEST_F(Segments, CentralizationWordsAndNoRestart) {
  rv::insert_row(12);
  // Case and surrounding blanks do not matter in the words that switch it on.
  for (const char* on : {"on", "1", "TRUE", " yes "}) {
    EXPECT_EQ(net::segment_centralize(OPERATOR, 12, on), net::flash("seg_centralize_on")) << on;
    EXPECT_TRUE(rv::centralize_vouchers(12));
  }
  // An empty value switches it off just as "off" and "no" do; it is not an error.
  for (const char* off : {"", "off", "no"}) {
    EXPECT_EQ(net::segment_centralize(OPERATOR, 12, off), net::flash("seg_centralize_off")) << off;
    EXPECT_FALSE(rv::centralize_vouchers(12));
  }
  // Covers all seven posts above: the setting lives in the store alone, so no service is restarted
  // and no profile is touched.
  EXPECT_EQ(fake_.calls(), Calls{});
  EXPECT_EQ(audit_rows().back().details, R"({"enabled": false})");
}

TEST_F(Segments, PortalRestartAnswer) {
  EXPECT_EQ(taluvex::admin::restart_portal_after_rebuild(),
            (taluvex::admin::RestartResult{true, ""}));
  // On failure the reason is taken from the error stream with its blanks and newline trimmed; the
  // standard output is left out.
  fake_.answer("systemctl", "ignored output\n", 1, "  Job for taluvex-portal.service failed.\n");
  EXPECT_EQ(taluvex::admin::restart_portal_after_rebuild(),
            (taluvex::admin::RestartResult{false, "Job for taluvex-portal.service failed."}));
  // A failure can come with no text at all, so a caller has to go by the flag and not by whether
  // the message is empty.
  fake_.answer("systemctl", "", 1, "");
  EXPECT_EQ(taluvex::admin::restart_portal_after_rebuild(),
            (taluvex::admin::RestartResult{false, ""}));
}
