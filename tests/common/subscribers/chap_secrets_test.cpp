// The managed block of /etc/ppp/chap-secrets: its text, the splice into whatever the file
// holds, the file's mode and atomic replacement, rows that could break the file, and a
// database that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "accounts_fixture.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "support.hpp"

namespace sa = taluvex::subscriber_accounts;
namespace fs = std::filesystem;
namespace clk = taluvex::clock;
using sa::testing::T;
using taluvex::testing::exec_sql;
using taluvex::testing::LogCapture;
using taluvex::testing::mode_of;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

const std::string PATH = sa::SECRETS_PATH;
const std::string BEGIN = sa::MANAGED_BEGIN;
const std::string END = sa::MANAGED_END;
// Built from BEGIN at start-up. Constants of one source file are initialized in the order of their
// definition, so this one must stay below the markers and above EMPTY_BLOCK.
const std::string HEAD = BEGIN +
                         "\n# Managed by taluvex \u2014 PPPoE subscriber accounts.\n"
                         "# Regenerated on every account change; manual edits inside the "
                         "markers are lost.\n# client\tserver\tsecret\tIP\n";
const std::string EMPTY_BLOCK = HEAD + END + "\n";

class ChapSecrets : public sa::testing::AccountsTest {
 protected:
  // The file lies outside the database, so fresh_db() does not reset it and a previous test's
  // content would remain. Removing a file that is not there is no error.
  void SetUp() override {
    AccountsTest::SetUp();
    fs::remove(PATH);
  }
};

}  // namespace

TEST_F(ChapSecrets, BlockListsAuthorizableAccountsNewestFirst) {
  // Without accounts the block is still written with both markers and its heading, only without
  // lines between them.
  EXPECT_EQ(sa::render_secrets(), EMPTY_BLOCK);

  sa::create_account(std::string("alice"), std::string("pa#*ss"));
  clk::advance(1);
  sa::create_account(std::string("bob.b@x"), std::string("bobs-pw"));
  sa::create_account(std::string("carol"), std::string("cpw"), std::int64_t{0}, std::int64_t{0},
                     std::int64_t{T + 100});
  // The second and third accounts are both created at T + 1 and appear with the higher id first.
  // The quotes matter for the first password: pppd would otherwise take the # as the start of a
  // comment.
  const std::string block = HEAD +
                            "\"carol\"\t*\t\"cpw\"\t*\n"
                            "\"bob.b@x\"\t*\t\"bobs-pw\"\t*\n"
                            "\"alice\"\t*\t\"pa#*ss\"\t*\n" +
                            END + "\n";
  EXPECT_EQ(sa::render_secrets(), block);
  // Expiry needs no change to the row; a suspension drops the account until it is lifted.
  EXPECT_EQ(sa::render_secrets(T + 100), HEAD +
                                             "\"bob.b@x\"\t*\t\"bobs-pw\"\t*\n"
                                             "\"alice\"\t*\t\"pa#*ss\"\t*\n" +
                                             END + "\n");
  // Ids count up from 1 in the fresh database, so 2 is bob.b@x.
  sa::set_status(std::int64_t{2}, std::string("suspended"));
  EXPECT_EQ(sa::render_secrets(), HEAD +
                                      "\"carol\"\t*\t\"cpw\"\t*\n"
                                      "\"alice\"\t*\t\"pa#*ss\"\t*\n" +
                                      END + "\n");
  sa::set_status(std::int64_t{2}, std::string("active"));
  EXPECT_EQ(sa::render_secrets(), block);
}

TEST_F(ChapSecrets, SpliceKeepsForeignLinesAndEndsWithOneBlock) {
  sa::create_account(std::string("alice"), std::string("pw"));
  const std::string block = HEAD + "\"alice\"\t*\t\"pw\"\t*\n" + END + "\n";
  // Its entry matches no account, so it must vanish wherever an old block is replaced.
  const std::string old_block = BEGIN + "\n\"mallory\"\t*\t\"x\"\t*\n" + END + "\n";
  // In each case the old blocks are cut out, line breaks become LF, empty lines at the end are
  // dropped, and the new block follows after one empty line. A begin marker without an end takes
  // everything down to the end of the file with it. When nothing foreign is left, the block stands
  // alone without the empty line. The last case feeds the result back in and must get the same
  // text.
  const struct {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"foreign lines only", "wan\t*\tsecret\t*\n# note", "wan\t*\tsecret\t*\n# note\n\n" + block},
      {"lines around an old block", "a\n" + old_block + "c\n", "a\nc\n\n" + block},
      {"empty lines at the end collapse", "a\n\n\n\n", "a\n\n" + block},
      {"block without its end marker", "a\n" + BEGIN + "\nleft\nover", "a\n\n" + block},
      {"lone end marker is foreign", "a\n" + END + "\n", "a\n" + END + "\n\n" + block},
      {"markers with blanks around", "x\n \t" + BEGIN + " \nold\n\t" + END + "  \ny",
       "x\ny\n\n" + block},
      {"two old blocks", "a\n" + old_block + "b\n" + old_block, "a\nb\n\n" + block},
      {"CR LF and CR", "a\r\nb\rc\r\n", "a\nb\nc\n\n" + block},
      // pppd ends a line at LF only: the other breaks of Unicode are bytes of the line.
      {"other line breaks are kept in their line",
       "a\x0b"
       "b\x0c"
       "c\x1c"
       "d\x1d"
       "e\x1e"
       "f\xc2\x85g\xe2\x80\xa8h\xe2\x80\xa9i\nj",
       "a\x0b"
       "b\x0c"
       "c\x1c"
       "d\x1d"
       "e\x1e"
       "f\xc2\x85g\xe2\x80\xa8h\xe2\x80\xa9i\nj\n\n" + block},
      // A stray byte of a hand-written line neither stops the rewrite nor is changed.
      {"bytes that are no UTF-8", "caf\xe9\t*\t\"\xff\xfe\"\t*\n" + old_block,
       "caf\xe9\t*\t\"\xff\xfe\"\t*\n\n" + block},
      {"white space only", "  \n\t\n\xc2\xa0\n\n", block},
      {"marker in other case is foreign", "# >>> TALUVEX-PPPOE <<<\n",
       "# >>> TALUVEX-PPPOE <<<\n\n" + block},
      {"this block again", block, block},
  };
  // The account does not change between the cases, so one expected block serves them all, and each
  // case overwrites the file the one before it left.
  for (const auto& c : cases) {
    write_file(PATH, c.before);
    // Success is reported with an empty error text.
    EXPECT_EQ(sa::write_secrets(), std::make_pair(true, std::string())) << c.what;
    EXPECT_EQ(read_file(PATH), c.after) << c.what;
  }
  // A missing file counts as an empty one: it is created with nothing but the block.
  fs::remove(PATH);
  EXPECT_TRUE(sa::write_secrets().first);
  EXPECT_EQ(read_file(PATH), block);
}

TEST_F(ChapSecrets, CreatedPrivateAndNeverThroughAPlantedLink) {
  sa::create_account(std::string("alice"), std::string("hunter2x"));
  const std::string bait = "/var/lib/taluvex/bait";
  write_file(bait, "keep\n");
  // A link already occupies the name PATH plus .tmp. If the new content were written through it,
  // it would end up in the bait file.
  fs::create_symlink(bait, PATH + ".tmp");

  // With the mask at 0 nothing is taken off the requested mode, so 0600 must come from
  // write_secrets() itself.
  const mode_t old_mask = umask(0);
  const auto result = sa::write_secrets();
  // The mask belongs to the whole process. It is restored before the ASSERT, which would leave the
  // function on failure and pass the open mask on to later tests.
  umask(old_mask);
  ASSERT_TRUE(result.first) << result.second;
  EXPECT_EQ(mode_of(PATH), 0600u);
  EXPECT_TRUE(fs::is_symlink(PATH + ".tmp"));
  EXPECT_EQ(read_file(bait), "keep\n");
  EXPECT_EQ(mode_of(bait), 0644u);
  // A leftover .tmp name in this directory would fail the search at the end of
  // FailuresLeaveTheFileAsItWas.
  fs::remove(PATH + ".tmp");
}

// The supervisor asks every minute: a file that already holds the block privately is left
// alone (same inode); a change of the block, or a mode that is not private, replaces it.
TEST_F(ChapSecrets, AnUpToDateFileIsNotWrittenAgain) {
  sa::create_account(std::string("alice"), std::string("hunter2x"));
  ASSERT_TRUE(sa::write_secrets().first);
  // A replacement is a new file that exists beside the old one until it takes its name, so the two
  // inode numbers differ. An unchanged number means the file was not replaced.
  const auto inode = [] {
    struct stat st {};
    EXPECT_EQ(stat(PATH.c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t first = inode();
  ASSERT_TRUE(sa::write_secrets().first);
  EXPECT_EQ(inode(), first) << "nothing changed";

  // The content stays correct and only group read is added, so the mode alone must trigger the
  // replacement.
  fs::permissions(PATH, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(sa::write_secrets().first);
  EXPECT_EQ(mode_of(PATH), 0600u);
  const ino_t private_again = inode();
  EXPECT_NE(private_again, first);

  sa::create_account(std::string("bob"), std::string("hunter3x"));
  ASSERT_TRUE(sa::write_secrets().first);
  // Compared with the file just before it, not with the first one, whose inode number is free for
  // reuse by now.
  EXPECT_NE(inode(), private_again);
  EXPECT_NE(read_file(PATH).find("\"bob\""), std::string::npos);
}

TEST_F(ChapSecrets, RowsThatWouldBreakTheFileAreLeftOut) {
  sa::create_account(std::string("alice"), std::string("pw-alice"));
  // Inserted by SQL because create_account() would refuse or trim these values. The second
  // password contains a quote and a line feed, so written as it stands it would add a line of its
  // own to the file. The padded name is refused because it differs from its trimmed form.
  exec_sql(
      "INSERT INTO subscriber_accounts(username, password, status, created_at, updated_at) "
      "VALUES ('eve\"', 'x', 'active', 1, 1), ('mal', 'p\"w' || char(10) || 'root * pw *', "
      "'active', 1, 1), (' pad ', 'pw', 'active', 1, 1)");
  LogCapture logs;
  // Bad rows do not fail the write: the sound account is still written, and each of the others is
  // logged by id and reason.
  ASSERT_TRUE(sa::write_secrets().first);
  EXPECT_EQ(read_file(PATH), HEAD + "\"alice\"\t*\t\"pw-alice\"\t*\n" + END + "\n");
  EXPECT_TRUE(logs.contains("render_secrets: account id=2 left out: username_invalid"));
  EXPECT_TRUE(logs.contains("render_secrets: account id=3 left out: password_invalid"));
  EXPECT_TRUE(logs.contains("render_secrets: account id=4 left out: username_invalid"));
  // The log must hold neither the password of the account written nor that of the one left out.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("pw-alice"), std::string::npos) << line;
    EXPECT_EQ(line.find("root * pw"), std::string::npos) << line;
  }
}

TEST_F(ChapSecrets, FailuresLeaveTheFileAsItWas) {
  sa::create_account(std::string("alice"), std::string("pw"));
  ASSERT_TRUE(sa::write_secrets().first);
  // The file holds a foreign line and a filled block, so the loss of either would show in the
  // comparison.
  const std::string before = "wan\t*\tsecret\t*\n\n" + read_file(PATH);
  write_file(PATH, before);

  // The database moved away: one unreadable read must not empty the block.
  const std::string db = taluvex::db::DB_PATH;
  fs::rename(db, db + ".away");
  LogCapture logs;
  const auto unreadable = sa::write_secrets();
  // The database returns to its place before the checks, so that their outcome cannot leave it
  // moved away.
  fs::rename(db + ".away", db);
  EXPECT_FALSE(unreadable.first);
  EXPECT_FALSE(unreadable.second.empty());
  EXPECT_EQ(read_file(PATH), before);
  EXPECT_TRUE(logs.contains("pppoe write_secrets(/etc/ppp/chap-secrets) failed: "));

  // A missing directory is an error and is not created on the way.
  const auto no_dir = sa::write_secrets("/etc/ppp/missing/chap-secrets");
  EXPECT_FALSE(no_dir.first);
  EXPECT_FALSE(fs::exists("/etc/ppp/missing"));
  // Neither failed attempt may leave a temporary file behind.
  for (const auto& entry : fs::directory_iterator("/etc/ppp")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}
