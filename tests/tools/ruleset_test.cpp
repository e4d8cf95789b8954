// The ruleset tool as the box's firewall unit runs it at boot, in the sandbox with the real
// nft: the ruleset rendered from the database and loaded; with --keep-last, the file last
// written loaded when the database gives none, but never a file that is not the box's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "built.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/firewall/ruleset_state.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace cmd = taluvex::command;
using taluvex::testing::read_file;
using taluvex::testing::run_ok;
using taluvex::testing::write_file;

namespace {

const std::string TOOL = taluvex::testing::built("taluvex-ruleset");
// The distribution's own file, which lets everything through.
constexpr const char* DISTRIBUTION_FILE =
    "#!/usr/sbin/nft -f\nflush ruleset\ntable inet filter {\n"
    "  chain input { type filter hook input priority filter; }\n}\n";

cmd::Result ruleset(bool keep_last) {
  std::vector<std::string> argv{TOOL};
  if (keep_last) argv.emplace_back("--keep-last");
  return cmd::run(argv, {std::chrono::seconds(30), {}});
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
  fs::remove_all(fs::path(taluvex::db::DB_PATH).parent_path());
  fs::create_directories(fs::path(taluvex::db::DB_PATH).parent_path());
  write_file(taluvex::nft_ruleset::MANAGED_PATH, DISTRIBUTION_FILE);

  // A fresh box: the database made, the ruleset rendered from its defaults and loaded.
  const cmd::Result fresh = ruleset(true);
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), true);
  EXPECT_TRUE(fs::exists(taluvex::db::DB_PATH));
  EXPECT_NE(read_file(taluvex::nft_ruleset::MANAGED_PATH).find("table inet taluvex"),
            std::string::npos);

  // The database unreadable at the next boot: the file last written is loaded.
  break_database();
  run_ok({"nft", "flush", "ruleset"});
  const cmd::Result kept = ruleset(true);
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_NE(kept.err.find("loaded the ruleset last written to /etc/nftables.conf"),
            std::string::npos)
      << kept.err;
  EXPECT_EQ(taluvex::ruleset_state::table_loaded(), true);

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
