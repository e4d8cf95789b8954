// The firewall runner and the authorized-set reader against the sandbox's own nftables, and
// against a stand-in bound over the nft binary for failures the real one cannot be made to
// show (silence, a hang, absence).
#include "common/firewall/nft.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "command_limits.hpp"
#include "common/base/clock.hpp"
#include "nft_fixture.hpp"
#include "support.hpp"

namespace nft = taluvex::nft;
namespace fs = std::filesystem;
using taluvex::testing::FakeCommands;
using taluvex::testing::ScopedMount;
using taluvex::testing::stand_in;
using taluvex::testing::UnhurriedCommands;
using taluvex::testing::write_file;

namespace {

constexpr const char* kRuleset =
    "table inet taluvex {\n"
    "  set authorized_macs { type ether_addr; flags timeout; }\n"
    "}\n";

void host_nft(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{"/usr/sbin/nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  taluvex::testing::nft_fixture::host_ok(argv, input);
}

std::string nft_error_of(const std::vector<std::string>& args) {
  const std::string message =
      taluvex::testing::nft_fixture::nft_error_of([&] { nft::run_nft(args); });
  return message.empty() ? "(no error)" : message;
}

// The part of a listing that does not count down.
std::vector<nft::AuthorizedMac> fixed_part(std::vector<nft::AuthorizedMac> macs) {
  for (auto& m : macs) m.expires_s.reset();
  return macs;
}

class Nft : public ::testing::Test {
 protected:
  void SetUp() override { host_nft({"flush", "ruleset"}); }
  const UnhurriedCommands unhurried_;
};

}  // namespace

TEST_F(Nft, ListsElementsWithAndWithoutTimeouts) {
  host_nft({"-f", "-"}, kRuleset);
  EXPECT_EQ(nft::list_authorized_macs(), std::vector<nft::AuthorizedMac>{});
  ASSERT_TRUE(nft::read_authorized_macs().has_value());  // empty, and known to be

  nft::run_nft({"add", "element", "inet", "taluvex", "authorized_macs",
                "{ aa:bb:cc:dd:ee:01 timeout 300s, aa:bb:cc:dd:ee:02 }"});
  nft::run_nft(
      {"add", "element", "inet", "taluvex", "authorized_macs", "{ aa:bb:cc:dd:ee:03 timeout 1h }"});
  const auto macs = nft::list_authorized_macs();
  ASSERT_EQ(macs.size(), 3u);
  EXPECT_EQ(macs[0].mac, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(macs[0].timeout_s, 300);
  ASSERT_TRUE(macs[0].expires_s.has_value());
  EXPECT_GT(*macs[0].expires_s, 0);
  EXPECT_LE(*macs[0].expires_s, 300);
  EXPECT_EQ(macs[1], (nft::AuthorizedMac{"aa:bb:cc:dd:ee:02", {}, {}}));
  EXPECT_EQ(macs[2].mac, "aa:bb:cc:dd:ee:03");
  EXPECT_EQ(macs[2].timeout_s, 3600);
  const auto again = nft::read_authorized_macs();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fixed_part(*again), fixed_part(macs));
}

TEST_F(Nft, MissingTableIsAnEmptyListButAReportedFailure) {
  EXPECT_TRUE(nft::list_authorized_macs().empty());
  EXPECT_EQ(nft::read_authorized_macs(), std::nullopt);
  std::string failure;
  EXPECT_EQ(nft::read_authorized_macs(failure), std::nullopt);
  EXPECT_EQ(failure.rfind("nft failed: Error: No such file or directory", 0), 0u) << failure;
  EXPECT_EQ(nft_error_of({"list", "table", "inet", "taluvex"})
                .rfind("nft failed: Error: No such file or directory", 0),
            0u);
}

TEST_F(Nft, RunnerReportsTheCommandsOwnMessage) {
  FakeCommands fake;
  const ScopedMount nft_stand_in = stand_in(nft::NFT_BIN);
  const struct Case {
    std::string out, err;
    int rc;
    std::string message;
  } cases[] = {
      {"ignored", "  Error: set busy \n", 1, "nft failed: Error: set busy"},
      {" only stdout\n", "", 1, "nft failed: only stdout"},
      {"", "", 1, "nft failed: "},
      {"fine", "", 0, "(no error)"},
  };
  for (const auto& c : cases) {
    fake.answer("nft", c.out, c.rc, c.err);
    EXPECT_EQ(nft_error_of({"list", "ruleset"}), c.message);
  }
  fake.script("nft", "kill -TERM $$");
  EXPECT_EQ(nft_error_of({"list", "ruleset"}), "nft failed: killed by signal 15");
  EXPECT_EQ(fake.calls("nft").back(), (std::vector<std::string>{"nft", "list", "ruleset"}));

  fake.answer("nft", "", 0);
  std::string timed_out;
  UnhurriedCommands::past_limit(fake, "nft", nft::NFT_TIMEOUT,
                                [&] { timed_out = nft_error_of({"list", "ruleset"}); });
  EXPECT_EQ(timed_out, "nft timed out");
}

// Every load of the ruleset starts with a read of the whole live table: a busy box with many
// clients lists it for longer than any other nft run may take, and a read cut short would refuse
// the load. It has a limit of its own, and is still cut there.
// Runs call while the stand-in nft waits for a file; once nft has started, the clock moves
// past the limit of every other nft run, then nft answers (what it prints after the wait).
void answered_past_the_common_limit(FakeCommands& fake, const std::string& answer,
                                    const std::function<void()>& call) {
  const fs::path go = fake.dir() / "answer-now";
  fs::remove(go);
  fake.script("nft", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n" + answer);
  const std::size_t before = fake.calls("nft").size();
  std::thread caller(call);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (fake.calls("nft").size() == before && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(fake.calls("nft").size(), before) << "nft was not started within two minutes";
  taluvex::clock::advance_monotonic(
      std::chrono::nanoseconds(nft::NFT_TIMEOUT + std::chrono::seconds(1)).count());
  write_file(go, "");
  caller.join();
}

TEST_F(Nft, LiveStateReadOutlastsTheCommandLimitUpToItsOwn) {
  FakeCommands fake;
  const ScopedMount nft_stand_in = stand_in(nft::NFT_BIN);
  std::string failure;
  std::optional<std::string> carried;
  answered_past_the_common_limit(
      fake,
      "echo '{\"nftables\": [{\"set\": {\"name\": \"authorized_macs\", "
      "\"elem\": [\"aa:bb:cc:dd:ee:01\"]}}]}'\n",
      [&] { carried = nft::runtime_state_commands(failure); });
  ASSERT_TRUE(carried) << failure;
  EXPECT_EQ(*carried, "add element inet taluvex authorized_macs { aa:bb:cc:dd:ee:01 }\n");

  UnhurriedCommands::past_limit(fake, "nft", nft::STATE_READ_TIMEOUT,
                                [&] { carried = nft::runtime_state_commands(failure); });
  EXPECT_EQ(carried, std::nullopt);
  EXPECT_EQ(failure, "nft timed out");
}

// The renewal of the present customers on a busy board: slower than any other nft run may
// be, it still renews them; only past its own limit does every MAC carry the time-out.
TEST_F(Nft, ElementBatchOutlastsTheCommandLimitUpToItsOwn) {
  FakeCommands fake;
  const ScopedMount nft_stand_in = stand_in(nft::NFT_BIN);
  std::vector<nft::MacFailure> failures{{"not run", ""}};
  // A line before it ends: the runner looks at its limit again before the end of the streams.
  answered_past_the_common_limit(fake, "echo applied\n", [&] {
    failures = nft::apply_authorized_changes({{"aa:bb:cc:dd:ee:01", 20}}, {});
  });
  EXPECT_EQ(failures, std::vector<nft::MacFailure>{});

  UnhurriedCommands::past_limit(fake, "nft", nft::ELEMENT_BATCH_TIMEOUT, [&] {
    failures = nft::apply_authorized_changes({{"aa:bb:cc:dd:ee:01", 20}}, {});
  });
  EXPECT_EQ(failures, (std::vector<nft::MacFailure>{{"aa:bb:cc:dd:ee:01", "nft timed out"}}));
}

TEST_F(Nft, ListingOutputOfOtherShapes) {
  FakeCommands fake;
  const ScopedMount nft_stand_in = stand_in(nft::NFT_BIN);
  fake.answer("nft", R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
      {"set": {"name": "vendo_bypass", "elem": ["11:11:11:11:11:11"]}},
      {"set": {}}, {"table": {"name": "taluvex"}}, 7,
      {"set": {"name": "authorized_macs", "elem": [
        {"elem": {"val": "AA:BB:CC:DD:EE:01", "timeout": 30, "expires": 12}},
        "aa:bb:cc:dd:ee:02",
        {"prefix": {"addr": "aa:bb:cc:00:00:00", "len": 24}},
        {"elem": {"timeout": 30}},
        {"elem": {"val": "aa:bb:cc:dd:ee:03"}},
        42]}}]})");
  EXPECT_EQ(nft::read_authorized_macs(),
            (std::vector<nft::AuthorizedMac>{{"AA:BB:CC:DD:EE:01", 30, 12},
                                             {"aa:bb:cc:dd:ee:02", {}, {}},
                                             {"aa:bb:cc:dd:ee:03", {}, {}}}));
  EXPECT_EQ(fake.calls("nft").back(),
            (std::vector<std::string>{"nft", "--json", "list", "set", "inet", "taluvex",
                                      "authorized_macs"}));

  fake.answer("nft", R"({"other": []})");
  EXPECT_EQ(nft::read_authorized_macs(), std::vector<nft::AuthorizedMac>{});

  for (const char* unreadable : {"not json", "[1, 2]", ""}) {
    fake.answer("nft", unreadable);
    std::string failure;
    EXPECT_EQ(nft::read_authorized_macs(failure), std::nullopt) << unreadable;
    EXPECT_EQ(failure, "nft printed no JSON listing");
    EXPECT_TRUE(nft::list_authorized_macs().empty());
  }
}

TEST_F(Nft, MissingBinaryIsNamed) {
  ScopedMount hide_sbin("tmpfs", fs::path(nft::NFT_BIN).parent_path(), "tmpfs", 0);
  EXPECT_EQ(nft_error_of({"list", "ruleset"}), "/usr/sbin/nft not found");
  EXPECT_EQ(nft::read_authorized_macs(), std::nullopt);
}
