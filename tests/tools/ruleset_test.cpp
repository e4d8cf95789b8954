// The ruleset tool as the box's firewall unit runs it at boot, in the sandbox with the real
// nft: the ruleset rendered from the database and loaded; with --keep-last, the file last
// written loaded when the database gives none (and said to be so), but never a file that is
// not the box's own; with --retry-for, a load that failed tried again until it is in.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <regex>
#include <string>
#include <vector>

#include "../common/firewall/nft_fixture.hpp"
#include "built.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"
#include "common/config/schema.hpp"
#include "common/firewall/nft.hpp"
#include "common/firewall/ruleset_state.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/records/sale_records.hpp"
#include "common/records/tlx_id.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace cmd = taluvex::command;
using taluvex::testing::read_file;
using taluvex::testing::run_ok;
using taluvex::testing::ScopedMount;
using taluvex::testing::write_file;

namespace {

const std::string TOOL = taluvex::testing::built("taluvex-ruleset");
// The distribution's own file, which lets everything through.
constexpr const char* DISTRIBUTION_FILE =
    "#!/usr/sbin/nft -f\nflush ruleset\ntable inet filter {\n"
    "  chain input { type filter hook input priority filter; }\n}\n";

cmd::Result ruleset(bool keep_last, std::vector<std::string> more = {}) {
  std::vector<std::string> argv{TOOL};
  if (keep_last) argv.emplace_back("--keep-last");
  argv.insert(argv.end(), more.begin(), more.end());
  return cmd::run(argv, {std::chrono::seconds(60), {}});
}

// A box before its first boot: no database yet.
void fresh_state_directory() {
  fs::remove_all(fs::path(taluvex::db::DB_PATH).parent_path());
  fs::create_directories(fs::path(taluvex::db::DB_PATH).parent_path());
}

// The database made unopenable: a folder where its file should be.
void break_database() {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove_all(std::string(taluvex::db::DB_PATH) + suffix);
  }
  fs::create_directories(taluvex::db::DB_PATH);
}

}  // namespace

TEST(RulesetTool, LoadsTheRenderedRulesetOrTheLastOfItsOwnAndSaysWhenItLoadsNone) {
  fresh_state_directory();
  write_file(taluvex::nft_ruleset::MANAGED_PATH, DISTRIBUTION_FILE);

  // A fresh box: the database made, the ruleset rendered from its defaults and loaded.
  const cmd::Result fresh = ruleset(true);
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), true);
  EXPECT_TRUE(fs::exists(taluvex::db::DB_PATH));
  EXPECT_NE(read_file(taluvex::nft_ruleset::MANAGED_PATH).find("table inet taluvex"),
            std::string::npos);

  // The database damaged at the next boot (its first page overwritten): the file last
  // written is loaded, said plainly, and with the exit status the unit accepts but shows.
  {
    std::string damaged = read_file(taluvex::db::DB_PATH);
    damaged.replace(0, std::min<std::size_t>(4096, damaged.size()), 4096, 'x');
    write_file(taluvex::db::DB_PATH, damaged);
  }
  run_ok({"nft", "flush", "ruleset"});
  const cmd::Result kept = ruleset(true, {"--retry-for", "240"});
  EXPECT_EQ(kept.exit_code, 3) << kept.err;
  EXPECT_NE(kept.err.find("THE STATE DATABASE CANNOT BE READ: loaded the ruleset last written "
                          "to /etc/nftables.conf in its place; restore the database from a "
                          "backup"),
            std::string::npos)
      << kept.err;
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), true);
  break_database();

  // Without --keep-last (scripts/run) nothing is loaded then.
  run_ok({"nft", "flush", "ruleset"});
  const cmd::Result strict = ruleset(false);
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), false);

  // A file that is not the box's own is never loaded in its place: the unit fails loudly.
  write_file(taluvex::nft_ruleset::MANAGED_PATH, DISTRIBUTION_FILE);
  const cmd::Result none = ruleset(true);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("is not a ruleset of this box"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("NO FIREWALL RULESET IS LOADED"), std::string::npos) << none.err;
}

// The database opens but what it holds gives no ruleset, or nft refuses the one it gives:
// either way the file last written is loaded, and the unit's last line and exit status say
// which: a read that failed, or the latest settings not in effect and why. Neither sends the
// operator to a backup, which would throw away every sale since.
TEST(RulesetTool, ARenderThatCannotBePutInPlaceKeepsTheLastRulesetAndSaysWhy) {
  fresh_state_directory();
  const cmd::Result first = ruleset(true);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string last_written = read_file(taluvex::nft_ruleset::MANAGED_PATH);

  const struct Case {
    std::string name;
    std::string spoil, mend;  // SQL
    int exit_code;
    std::string line;
  } renders[] = {
      {"a segment whose VLAN makes no subnet",
       "INSERT INTO remote_vendos(vlan, subnet, created_at) VALUES (300, 'x', 1)",
       "DELETE FROM remote_vendos", 4,
       "taluvex-ruleset: THE LATEST SETTINGS ARE NOT IN EFFECT: no ruleset could be rendered "
       "from them (render failed: no segment subnet for VLAN 300); loaded the ruleset last "
       "written to /etc/nftables.conf instead\n"},
      {"the segments unreadable", "ALTER TABLE remote_vendos RENAME COLUMN vlan TO vlan_id",
       "ALTER TABLE remote_vendos RENAME COLUMN vlan_id TO vlan", 3,
       "taluvex-ruleset: THE STATE DATABASE CANNOT BE READ: loaded the ruleset last written to "
       "/etc/nftables.conf in its place (render failed: sub-vendo read failed: no such column: "
       "vlan)\n"},
  };
  for (const Case& c : renders) {
    SCOPED_TRACE(c.name);
    taluvex::db::exec(c.spoil);
    run_ok({"nft", "flush", "ruleset"});
    const cmd::Result unrenderable = ruleset(true);
    taluvex::db::exec(c.mend);
    EXPECT_EQ(unrenderable.exit_code, c.exit_code) << unrenderable.err;
    EXPECT_TRUE(unrenderable.err.ends_with(c.line)) << unrenderable.err;
    EXPECT_EQ(unrenderable.err.find("restore"), std::string::npos) << unrenderable.err;
    EXPECT_EQ(read_file(taluvex::nft_ruleset::MANAGED_PATH), last_written);
    EXPECT_EQ(taluvex::ruleset_state::table_loaded(), true);
  }

  // nft refuses the rendered file at its check: the previous file is kept and loaded.
  taluvex::testing::FakeCommands fake;
  const taluvex::testing::nft_fixture::NftStandIn stand_in(
      fake,
      "if [ \"$1\" = -c ]; then\n"
      "  echo 'Error: syntax error, unexpected newline' >&2; exit 1\n"
      "fi\n"
      "exec $REAL_NFT \"$@\"\n");
  run_ok({"nft", "flush", "ruleset"});
  const cmd::Result refused = ruleset(true, {"--retry-for", "240"});
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  EXPECT_NE(refused.err.find("THE LATEST SETTINGS ARE NOT IN EFFECT: the ruleset rendered from "
                             "them was not put in place (nft reload failed: Error: syntax "
                             "error, unexpected newline); loaded the ruleset last written to "
                             "/etc/nftables.conf instead"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(read_file(taluvex::nft_ruleset::MANAGED_PATH), last_written);
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), true);

  // Without --keep-last (scripts/run) nothing is loaded, and the tool fails.
  run_ok({"nft", "flush", "ruleset"});
  const cmd::Result strict = ruleset(false);
  EXPECT_EQ(strict.exit_code, 1) << strict.err;
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), false);
}

// A slow board at boot: the first load fails (held by a stand-in that fails it once, then
// hands every call to the real nft); the tool tries again by itself and the ruleset is in.
TEST(RulesetTool, ALoadThatFailsIsTriedAgainUntilItIsIn) {
  fresh_state_directory();
  run_ok({"nft", "flush", "ruleset"});
  taluvex::testing::FakeCommands fake;
  const taluvex::testing::nft_fixture::NftStandIn stand_in(
      fake,
      "if [ \"$1\" = -f ] && [ ! -e \"$TALUVEX_FAKE_DIR/failed\" ]; then\n"
      "  touch \"$TALUVEX_FAKE_DIR/failed\"\n"
      "  echo 'Error: Could not process rule: Device or resource busy' >&2; exit 1\n"
      "fi\n"
      "exec $REAL_NFT \"$@\"\n");

  const cmd::Result retried = ruleset(false, {"--retry-for", "240"});
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_NE(retried.err.find("try 1 loaded nothing; trying again"), std::string::npos)
      << retried.err;
  EXPECT_TRUE(fs::exists(fake.dir() / "failed"));
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), true);

  // Without it (the services' own reloads), a failed load is the answer.
  fs::remove(fake.dir() / "failed");
  run_ok({"nft", "flush", "ruleset"});
  const cmd::Result once = ruleset(false);
  EXPECT_EQ(once.exit_code, 1) << once.err;
  EXPECT_EQ(once.err.find("trying again"), std::string::npos) << once.err;
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), false);
}

// The lock a load holds against the services' writes cannot be had (a folder in its place):
// the load goes on, and says so.
TEST(RulesetTool, ALoadWithoutTheTablesLockSaysSo) {
  fresh_state_directory();
  fs::remove_all(taluvex::nft::STATE_LOCK);
  fs::create_directories(taluvex::nft::STATE_LOCK);
  const cmd::Result unlocked = ruleset(false);
  fs::remove_all(taluvex::nft::STATE_LOCK);
  EXPECT_EQ(unlocked.exit_code, 0) << unlocked.err;
  EXPECT_NE(unlocked.out.find("WARNING nft -f reload without the table's lock"),
            std::string::npos)
      << unlocked.out;
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), true);
}

// At boot the firewall unit makes the device identifier, with the rights to write /etc that
// the services lack, and files under it the sales kept without one. On a machine that gives
// no hardware identity the identifier is a random one that must be stored: where it cannot
// be, the unit fails and says why, rather than leave every later sale kept without it.
TEST(RulesetTool, DeviceIdMakesTheIdentifierAndFilesTheKeptSalesOrFailsSayingWhy) {
  std::list<ScopedMount> hidden;
  for (const char* dir : {"/sys/class/dmi/id", "/sys/firmware/devicetree", "/sys/block"}) {
    if (fs::exists(dir)) hidden.emplace_back("tmpfs", dir, "tmpfs", 0, "size=64k");
  }
  fresh_state_directory();
  run_ok({"nft", "flush", "ruleset"});
  fs::remove(taluvex::tlx_id::TLX_ID_PATH);
  taluvex::schema::init_db();
  for (const char* code : {"K1", "K2"}) {
    taluvex::db::exec(
        "INSERT INTO sale_records(tlx_id, event_id, ts_unix, code, c, m, k) "
        "VALUES (?, (SELECT COUNT(*) + 1 FROM sale_records), 1, ?, 5, 60, 'vend')",
        std::string(taluvex::sale_records::PENDING_TLX_ID), std::string(code));
  }

  const cmd::Result made = ruleset(false, {"--device-id"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_NE(made.err.find("2 sales kept without a device identifier filed"), std::string::npos)
      << made.err;
  const std::string stored(taluvex::text::strip(read_file(taluvex::tlx_id::TLX_ID_PATH)));
  EXPECT_TRUE(std::regex_match(stored, std::regex(taluvex::tlx_id::TLX_ID_REGEX))) << stored;
  EXPECT_EQ(taluvex::sale_records::drain_unacked_batch(stored, -1).size(), 2u);
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), false) << "--device-id loads nothing";

  // /etc read-only for it: no identifier can be stored, and none is made up for the sales.
  fs::remove(taluvex::tlx_id::TLX_ID_PATH);
  const ScopedMount read_only("tmpfs", fs::path(taluvex::tlx_id::TLX_ID_PATH).parent_path(),
                              "tmpfs", MS_RDONLY, "size=64k");
  const cmd::Result refused = ruleset(false, {"--device-id"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("taluvex-ruleset: the device identifier or the sales kept without "
                             "it: "),
            std::string::npos)
      << refused.err;
}
