// The authorized set changed one MAC at a time and in batches, against the sandbox's own
// nftables; stand-ins bound over the nft binary for absence, silence and process counts.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "nft_fixture.hpp"
#include "support.hpp"

namespace nft = taluvex::nft;
namespace fs = std::filesystem;
using namespace taluvex::testing::nft_fixture;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;

namespace taluvex::nft {
// It has to stand in MacFailure's own namespace, where GoogleTest finds it by argument-dependent
// lookup; a failed comparison then shows the MAC and message.
void PrintTo(const MacFailure& f, std::ostream* os) { *os << f.mac << ": " << f.message; }
}  // namespace taluvex::nft

namespace {

// An element as the tests compare it: its MAC and the time-out it was given, which do not
// tick (its time left does).
using Member = std::pair<std::string, std::int64_t>;

// Sorted, because the listing promises no order; expected lists must therefore be written in
// ascending order of MAC. A failed read is recorded as a test failure and then gives an empty
// list, so the caller carries on.
std::vector<Member> members() {
  const auto macs = nft::read_authorized_macs();
  EXPECT_TRUE(macs.has_value());
  std::vector<Member> out;
  for (const auto& m : macs.value_or(std::vector<nft::AuthorizedMac>{})) {
    // -1 marks an element without a time-out; no expected list holds it, so such an element shows
    // up as a difference.
    out.emplace_back(m.mac, m.timeout_s.value_or(-1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The set holding exactly these members.
void seed(const std::vector<Member>& present) {
  // The flush comes first so that nothing of an earlier row or test phase stays, neither a MAC nor
  // its old time-out. The table and set must already be loaded. An empty list leaves just the
  // flush.
  std::string commands = "flush set inet taluvex authorized_macs\n";
  for (const auto& [mac, timeout] : present) {
    commands += fmt::format("add element inet taluvex authorized_macs {{ {} timeout {}s }}\n", mac,
                            timeout);
  }
  host_ok({"nft", "-f", "-"}, commands);
}

// The number fills the last two bytes: 999 is 3 * 256 + 231, so it ends in 03:e7. Below 65536 the
// results are distinct and sort as their numbers do, so a list built in a counting loop already
// has the order members() returns.
std::string mac_n(int i) { return fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256); }

// Lower case and ascending, as members() gives them back, so expected lists can name them in this
// order without sorting.
constexpr const char* M1 = "aa:bb:cc:dd:ee:01";
constexpr const char* M2 = "aa:bb:cc:dd:ee:02";
constexpr const char* M3 = "aa:bb:cc:dd:ee:03";
constexpr const char* M4 = "aa:bb:cc:dd:ee:04";

class AuthorizedSet : public NftTest {
 protected:
  // The base set-up runs first, then the ruleset is loaded anew for each test, so a test may
  // delete the table or replace it without harm to the next.
  void SetUp() override {
    NftTest::SetUp();
    load_ruleset(kSets);
  }
};

}  // namespace

// Each row starts from M1 at 300 s, so M1 at 300 in the result means it was left alone. A refresh
// replaces the time-out, or adds the MAC if it is absent. The MAC is trimmed and lowered before it
// is checked, hence 'nonsense' in the message, and it is checked before the time-out.
TEST_F(AuthorizedSet, SingleCalls) {
  const struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;  // empty: no error
    std::vector<Member> after;
    std::string log;  // a line the call writes
  } cases[] = {
      {"upper case and white space",
       [] { nft::add_authorized_mac("AA:BB:CC:DD:EE:FF\n", 30); },
       "",
       {{M1, 300}, {"aa:bb:cc:dd:ee:ff", 30}},
       "authorized MAC aa:bb:cc:dd:ee:ff for 30 seconds"},
      {"hyphens",
       [] { nft::add_authorized_mac("aa-bb-cc-dd-ee-ff", 30); },
       "invalid MAC address: 'aa-bb-cc-dd-ee-ff'",
       {{M1, 300}},
       ""},
      {"one-digit groups",
       [] { nft::refresh_authorized_mac("a:b:c:d:e:f", 30); },
       "invalid MAC address: 'a:b:c:d:e:f'",
       {{M1, 300}},
       ""},
      {"bad MAC before bad time-out",
       [] { nft::add_authorized_mac(" Nonsense ", 0); },
       "invalid MAC address: 'nonsense'",
       {{M1, 300}},
       ""},
      {"add with time-out 0",
       [] { nft::add_authorized_mac(M2, 0); },
       "timeout must be positive, got 0",
       {{M1, 300}},
       ""},
      {"refresh with time-out 0",
       [] { nft::refresh_authorized_mac(M1, 0); },
       "timeout must be positive, got 0",
       {{M1, 300}},
       ""},
      {"refresh of a present MAC",
       [] { nft::refresh_authorized_mac(M1, 20); },
       "",
       {{M1, 20}},
       "refreshed MAC aa:bb:cc:dd:ee:01 for 20 seconds"},
      {"refresh of an absent MAC",
       [] { nft::refresh_authorized_mac(M2, 20); },
       "",
       {{M1, 300}, {M2, 20}},
       "refreshed MAC aa:bb:cc:dd:ee:02 for 20 seconds"},
      {"remove", [] { nft::remove_authorized_mac(M1); }, "", {}, "revoked MAC aa:bb:cc:dd:ee:01"},
      {"remove of an absent MAC",
       [] { nft::remove_authorized_mac(M2); },
       "",
       {{M1, 300}},
       "MAC aa:bb:cc:dd:ee:02 not in set; remove is no-op"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed({{M1, 300}});
    // The capture starts after seed and is searched for "nft: " before members() reads the set, so
    // that check sees only what the call itself logged.
    LogCapture logs;
    EXPECT_EQ(nft_error_of(c.call), c.error);
    const bool refused = c.error.starts_with("invalid") || c.error.starts_with("timeout");
    if (refused) {
      EXPECT_FALSE(logs.contains("nft: ")) << "a refused call runs nothing";
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    EXPECT_EQ(members(), c.after);
  }
}

TEST_F(AuthorizedSet, ElementLapsesAfterItsTimeout) {
  nft::add_authorized_mac(M1, 1);
  nft::add_authorized_mac(M2, 300);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls instead of sleeping a fixed second, as the element may take a little longer to vanish;
  // the 10 s deadline keeps a set that never shrinks from hanging the test.
  while (members().size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // M2 still compares as 300 however long the loop took, because members() gives the time-out set,
  // not the time left.
  EXPECT_EQ(members(), (std::vector<Member>{{M2, 300}}));
  EXPECT_FALSE(nft::authorized_mac_present(M1)) << "a lapsed element is not let through";
  EXPECT_TRUE(nft::authorized_mac_present(M2));
}

// The portal asks the kernel for one element: no nft process runs (the stand-in over the
// binary would fail every call), and the answer matches the set whatever its size.
TEST_F(AuthorizedSet, PresenceOfOneMacIsAskedOfTheKernel) {
  std::vector<Member> many;
  for (int i = 0; i < 1000; ++i) many.emplace_back(mac_n(i), 300);
  many.emplace_back(M1, 30);
  seed(many);
  {
    FakeCommands fake;
    const ScopedMount nft_stand_in = taluvex::testing::stand_in(nft::NFT_BIN);
    fake.answer("nft", "", 1);
    // Asks for the first and last of the thousand, the number just past them, and M1 in both
    // cases.
    for (const auto& [mac, present] : std::vector<std::pair<std::string, bool>>{
             {M1, true}, {"AA:BB:CC:DD:EE:01", true}, {mac_n(0), true}, {mac_n(999), true},
             {M2, false}, {mac_n(1000), false}, {"00:00:00:00:00:00", false}}) {
      EXPECT_EQ(nft::authorized_mac_present(mac), present) << mac;
    }
    EXPECT_EQ(nft_error_of([] { (void)nft::authorized_mac_present("aa:bb:cc"); }),
              "invalid MAC address: 'aa:bb:cc'");
    EXPECT_TRUE(fake.calls("nft").empty());
  }
  // Outside the block above, since this needs the real nft back in its place.
  host_ok({"nft", "delete", "table", "inet", "taluvex"});
  EXPECT_FALSE(nft::authorized_mac_present(M1)) << "no table lets nobody through";
}

// A pass reads the whole set from one dump, no process: the same MACs nft's listing shows,
// over the many messages a large set takes, and a missing table is a failure, not nobody.
TEST_F(AuthorizedSet, DumpOfTheWholeSetMatchesNftsListing) {
  std::string failure;
  // An empty set gives an empty list, which is a different answer from the nullopt of a failed
  // dump; a caller must not treat the two alike.
  EXPECT_EQ(nft::dump_authorized_macs(failure), std::vector<std::string>{});
  std::vector<Member> many;
  for (int i = 0; i < 3000; ++i) many.emplace_back(mac_n(i), 300);
  seed(many);
  // Added in upper case and without a time-out, so the dump must also hold an element that differs
  // from the other 3000 in this; it is the 3001st.
  host_ok({"nft", "add", "element", "inet", "taluvex", "authorized_macs", "{ AA:BB:CC:DD:EE:01 }"});
  const auto listing = nft::read_authorized_macs();
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> listed;
  for (const auto& m : *listing) listed.push_back(m.mac);
  std::optional<std::vector<std::string>> dumped;
  {
    FakeCommands fake;
    const ScopedMount nft_stand_in = taluvex::testing::stand_in(nft::NFT_BIN);
    fake.answer("nft", "", 1);
    dumped = nft::dump_authorized_macs(failure);
    EXPECT_TRUE(fake.calls("nft").empty());
  }
  ASSERT_TRUE(dumped.has_value()) << failure;
  EXPECT_EQ(dumped->size(), 3001u);
  // Neither source promises an order, so both are sorted before they are compared; the binary
  // search below depends on it too.
  std::sort(listed.begin(), listed.end());
  std::sort(dumped->begin(), dumped->end());
  EXPECT_EQ(*dumped, listed);
  EXPECT_TRUE(std::binary_search(dumped->begin(), dumped->end(), M1)) << "lower case";

  host_ok({"nft", "delete", "table", "inet", "taluvex"});
  EXPECT_EQ(nft::dump_authorized_macs(failure), std::nullopt);
  EXPECT_EQ(failure, "nfnetlink: No such file or directory");
}

TEST_F(AuthorizedSet, MissingOrSilentNft) {
  {
    const ScopedMount hide_sbin("tmpfs", fs::path(nft::NFT_BIN).parent_path(), "tmpfs", 0);
    for (const auto& call : std::vector<std::function<void()>>{
             [] { nft::add_authorized_mac(M1, 30); }, [] { nft::refresh_authorized_mac(M1, 30); },
             [] { nft::remove_authorized_mac(M1); }}) {
      EXPECT_EQ(nft_error_of(call), "/usr/sbin/nft not found");
    }
    // Where the single calls throw, the batch returns one failure for each MAC, refreshes before
    // removals.
    EXPECT_EQ(nft::apply_authorized_changes({{M1, 30}}, {M2}),
              (std::vector<nft::MacFailure>{{M1, "/usr/sbin/nft not found"},
                                            {M2, "/usr/sbin/nft not found"}}));
  }
  FakeCommands fake;
  const ScopedMount nft_stand_in = taluvex::testing::stand_in(nft::NFT_BIN);
  fake.answer("nft", "", 1);
  EXPECT_EQ(nft_error_of([] { nft::remove_authorized_mac(M1); }), "nft failed: ");
  EXPECT_EQ(nft_error_of([] { nft::refresh_authorized_mac(M1, 30); }), "nft failed: ");
  // One process for the remove and one for the refresh, which deletes before it adds and stops
  // when the delete fails.
  EXPECT_EQ(fake.calls("nft").size(), 2u) << "a refresh whose delete failed adds nothing";
}

// An nft that exists but cannot be started fails each MAC like a refused transaction: the
// caller goes on with its other work instead of meeting an exception.
TEST_F(AuthorizedSet, BatchReportsAnNftThatCannotStart) {
  const taluvex::testing::TempDir dir;
  // Without any execute bit even root cannot start the file; with the bit set, the text in it is
  // no format the kernel can run. The two give different messages.
  const struct {
    const char* what;
    fs::perms perms;
    std::string message;
  } cases[] = {
      {"not executable", fs::perms::owner_read | fs::perms::owner_write,
       "command not found: /usr/sbin/nft"},
      {"no program", fs::perms::owner_all, "could not execute /usr/sbin/nft (Exec format error)"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.what;
    taluvex::testing::write_file(file, "not a program\n");
    fs::permissions(file, c.perms);
    const ScopedMount over(file.string(), nft::NFT_BIN, nullptr, MS_BIND);
    // "bad" is refused before nft is tried, so it keeps its own message and comes ahead of the
    // MACs that failed with the process.
    EXPECT_EQ(nft::apply_authorized_changes({{M1, 30}, {"bad", 30}}, {M2}),
              (std::vector<nft::MacFailure>{
                  {"bad", "invalid MAC address: 'bad'"}, {M1, c.message}, {M2, c.message}}))
        << c.what;
  }
}

TEST_F(AuthorizedSet, BatchLeavesWhatTheSingleCallsLeave) {
  // Every kind of item once: present or absent, refreshed, removed, both, twice, any case.
  const std::vector<Member> before{{M1, 300}, {M2, 300}, {M4, 300}};
  // M4 comes twice in different case, and the later 45 wins over 40. M2 is refreshed here and
  // removed below, and the removal wins. M3 is absent and gets added with 25.
  const std::vector<nft::MacTimeout> refresh{
      {M1, 20}, {M3, 25}, {"AA:BB:CC:DD:EE:04", 40}, {M4, 45}, {M2, 50}};
  const std::vector<std::string> remove{M2, "aa:bb:cc:dd:ee:05", M2};

  seed(before);
  for (const auto& item : refresh) nft::refresh_authorized_mac(item.mac, item.timeout_seconds);
  for (const auto& mac : remove) nft::remove_authorized_mac(mac);
  const std::vector<Member> single = members();
  // Pins the single calls' result first, so the batch is not compared with a result that is itself
  // wrong.
  ASSERT_EQ(single, (std::vector<Member>{{M1, 20}, {M3, 25}, {M4, 45}}));

  seed(before);
  LogCapture logs;
  EXPECT_EQ(nft::apply_authorized_changes(refresh, remove), std::vector<nft::MacFailure>{});
  EXPECT_EQ(members(), single);
  EXPECT_EQ(logs.count("nft: /usr/sbin/nft -f -"), 1u);
  // Counts MACs, not items: the five refreshes come down to M1, M3 and M4, as M2 counts as
  // removed, and the three removals to M2 and the absent :05. The batch logs both as revoked,
  // where a single call would log the absent one as a no-op.
  EXPECT_TRUE(logs.contains("authorized batch: 3 refreshed, 2 removed, 0 refused"));
  EXPECT_EQ(logs.count("revoked MAC "), 2u);
}

TEST_F(AuthorizedSet, BatchOfAThousandHalfPresent) {
  std::vector<Member> present;
  std::vector<nft::MacTimeout> refresh;
  std::vector<Member> expected;
  // Even numbers are present at 300 s and odd ones absent, so one batch both replaces and adds.
  // The time-outs run from 20 to 26 (number 8 gets 21), so one given to the wrong MAC would show.
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) present.emplace_back(mac_n(i), 300);
    refresh.push_back({mac_n(i), 20 + i % 7});
    expected.emplace_back(mac_n(i), 20 + i % 7);
  }
  seed(present);
  EXPECT_EQ(nft::apply_authorized_changes(refresh, {}), std::vector<nft::MacFailure>{});
  EXPECT_EQ(members(), expected);

  std::vector<std::string> remove{"02:00:00:ff:00:00"};  // never present
  std::vector<Member> kept;
  // Every third MAC goes, 334 in all; the other 666 must keep the time-outs of the first batch,
  // not merely stay in the set.
  for (int i = 0; i < 1000; ++i) {
    if (i % 3 == 0) {
      remove.push_back(mac_n(i));
    } else {
      kept.emplace_back(mac_n(i), 20 + i % 7);
    }
  }
  EXPECT_EQ(nft::apply_authorized_changes({}, remove), std::vector<nft::MacFailure>{});
  EXPECT_EQ(members(), kept);
}

TEST_F(AuthorizedSet, BatchReportsRefusedItemsAndAppliesTheRest) {
  seed({{M1, 300}});
  // Failures list the refreshes in the order given, then the removals, and name a refused MAC as
  // the caller wrote it: " bad" keeps its space, while the message shows it trimmed. M1 with
  // time-out 0 stays at 300, and removing the absent M3 is no failure.
  EXPECT_EQ(nft::apply_authorized_changes({{"aa-bb-cc-dd-ee-09", 30}, {M1, 0}, {M2, 30}, {"x", -1}},
                                          {" bad", M3}),
            (std::vector<nft::MacFailure>{
                {"aa-bb-cc-dd-ee-09", "invalid MAC address: 'aa-bb-cc-dd-ee-09'"},
                {M1, "timeout must be positive, got 0"},
                {"x", "invalid MAC address: 'x'"},
                {" bad", "invalid MAC address: 'bad'"}}));
  EXPECT_EQ(members(), (std::vector<Member>{{M1, 300}, {M2, 30}}));
}

TEST_F(AuthorizedSet, BatchOnAMissingSetReportsEveryMac) {
  // The table exists but the set does not, so nft itself runs and refuses the transaction.
  load_ruleset("table inet taluvex {}\n");
  LogCapture logs;
  const auto failures = nft::apply_authorized_changes({{M1, 30}, {"AA:BB:CC:DD:EE:02", 30}}, {M3});
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].mac, M1);
  // Passed in upper case but reported in lower case: an accepted MAC is named in its normal form,
  // unlike a refused one.
  EXPECT_EQ(failures[1].mac, M2);
  EXPECT_EQ(failures[2].mac, M3);
  const std::string& message = failures[0].message;
  EXPECT_TRUE(message.starts_with("nft failed: ")) << message;
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  EXPECT_EQ(message.find("element"), std::string::npos) << "no echo of the batch: " << message;
  // The transaction fails as a whole, so the MACs share one message.
  for (const auto& f : failures) EXPECT_EQ(f.message, message);
  EXPECT_TRUE(logs.contains("authorized batch failed (2 refreshed, 1 removed, 0 refused): "));
  EXPECT_FALSE(logs.contains("revoked MAC"));
}

TEST_F(AuthorizedSet, BatchIsOneProcessWithOneTransaction) {
  FakeCommands fake;
  const ScopedMount nft_stand_in = taluvex::testing::stand_in(nft::NFT_BIN);
  // Keeps what nft is given on standard input. It appends, so a second process in one batch would
  // show up as extra text.
  fake.script("nft", "cat >> \"$TALUVEX_FAKE_DIR/stdin\"\n");
  std::vector<nft::MacTimeout> refresh;
  for (int i = 0; i < 1000; ++i) refresh.push_back({mac_n(i), 20});
  EXPECT_EQ(nft::apply_authorized_changes(refresh, {mac_n(0)}), std::vector<nft::MacFailure>{});
  // A thousand MACs still make one call with these three arguments, since the batch goes through
  // standard input and not the command line.
  EXPECT_EQ(fake.calls("nft"), (std::vector<std::vector<std::string>>{{"nft", "-f", "-"}}));

  // Clears the first batch's text, or the comparison below would find it in front of the second's.
  fs::remove(fake.dir() / "stdin");
  EXPECT_EQ(nft::apply_authorized_changes({{M1, 20}, {M2, 30}, {M1, 25}}, {M3, M2}),
            std::vector<nft::MacFailure>{});
  // The first add makes sure each MAC is present, as deleting an absent element would fail the
  // whole transaction. The delete then drops the old time-outs, and the last add sets the new
  // ones: M1 takes its later 25, while M2, refreshed but also removed, is not added back.
  EXPECT_EQ(taluvex::testing::read_file(fake.dir() / "stdin"),
            "add element inet taluvex authorized_macs { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02, "
            "aa:bb:cc:dd:ee:03 }\n"
            "delete element inet taluvex authorized_macs { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02, "
            "aa:bb:cc:dd:ee:03 }\n"
            "add element inet taluvex authorized_macs { aa:bb:cc:dd:ee:01 timeout 25s }\n");

  EXPECT_EQ(nft::apply_authorized_changes({{"bad", 20}}, {}),
            (std::vector<nft::MacFailure>{{"bad", "invalid MAC address: 'bad'"}}));
  // The two calls are those of the batches above; the refused one adds none.
  EXPECT_EQ(fake.calls("nft").size(), 2u) << "nothing accepted, nothing run";
}

// A dump interrupted at its second message (as the kernel flags one after a ruleset change)
// is asked again, and what is read is the whole set, never the rest of the interrupted answer;
// interrupted every time, it is none.
TEST_F(AuthorizedSet, AnInterruptedDumpGivesTheWholeSetOrNone) {
  std::vector<Member> many;
  for (int i = 0; i < 3000; ++i) many.emplace_back(mac_n(i), 300);
  seed(many);
  // One interruption fewer than the tries leaves a last try that succeeds; as many interruptions
  // as tries leaves none.
  for (const int interruptions : {nft::internal::DUMP_TRIES - 1, nft::internal::DUMP_TRIES}) {
    SCOPED_TRACE(interruptions);
    int messages = 0;
    // Flags every second message until the count is used up. With 2 interruptions, messages 2 and
    // 4 are flagged, each ending a try of two messages, and message 6 is not, as 6 / 2 is over 2.
    const auto interrupted = [&] { return ++messages % 2 == 0 && messages / 2 <= interruptions; };
    try {
      const std::vector<nft::internal::KernelSetElement> elements =
          nft::internal::dump_inet_set_elements("taluvex", "authorized_macs", interrupted);
      EXPECT_LT(interruptions, nft::internal::DUMP_TRIES);
      // Exactly 3000: elements kept from an interrupted try would give more, and reading only the
      // rest of its answer would give fewer.
      EXPECT_EQ(elements.size(), 3000u);
      // The interrupted tries use two messages each, so the last try must have taken more than two
      // itself. Otherwise the set would be too small to be interrupted halfway.
      EXPECT_GT(messages, 2 * interruptions + 2) << "the whole dump runs to several messages";
    } catch (const std::system_error& e) {
      // Throwing is right only when every try was interrupted; with one try left it fails here.
      EXPECT_EQ(interruptions, nft::internal::DUMP_TRIES) << e.what();
      EXPECT_EQ(e.code(), std::errc::interrupted) << e.what();
    }
  }
}
