// The hostname step's rules and its /etc/hosts rewrite, in-process, with the fake hostname
// and hostnamectl of tests/support/fakebin.
#include "admin/wizard/hostname.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/records/tlx_id.hpp"
#include "support.hpp"

namespace taluvex::admin::wizard {
namespace {

using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

// Tells a file renamed over from one rewritten in place: a rename puts another inode at the path,
// a write into the file keeps the old one. A failed stat fails the test, and the zeroed struct
// then gives 0.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// The tests rewrite the real HOSTS_FILE path, so SetUp's ASSERTs keep a test body from running
// outside the sandbox. original_ is read before the body, which may therefore leave the file
// changed or even removed.
class Hostname : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::testing::in_sandbox());
    ASSERT_TRUE(log::setup());
    original_ = read_file(HOSTS_FILE);
  }
  void TearDown() override { write_file(HOSTS_FILE, original_); }
  FakeCommands fake_;
  std::string original_;
};

// Both ends of the length are covered: "abc" has 3 characters and the alphabet with 012345 has 32,
// while "ab" and the alphabet with 0123456 (33) are refused. A leading digit and a doubled inner
// hyphen pass; a hyphen at either end does not. Upper case is refused here, not folded.
TEST(HostnameRule, AcceptsOneLowerCaseLabelOf3To32) {
  for (const char* name : {"abc", "a--b", "mybox-01", "0ab", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(is_valid_hostname(name)) << name;
  }
  for (const char* name : {"ab", "abcdefghijklmnopqrstuvwxyz0123456", "-box", "box-", "my.box",
                           "my_box", "my box", "MyBox", "", "b\u00f6x"}) {
    EXPECT_FALSE(is_valid_hostname(name)) << name;
  }
}

// A replaced line loses its old names and aliases, and two matching lines both become the new one
// instead of being merged. When a line is appended, blank lines at the end are first cut to one
// newline, which is why an empty text comes out with a leading newline.
TEST(HostsText, LoopbackLinesAreReplacedOrOneIsAppended) {
  const struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"127.0.0.1\tlocalhost\n127.0.1.1 oldname oldalias\n::1 ip6\n",
       "127.0.0.1\tlocalhost\n127.0.1.1\tnewbox\n::1 ip6\n"},
      {"127.0.1.1\ta\n# x\n127.0.1.1   b c\n", "127.0.1.1\tnewbox\n# x\n127.0.1.1\tnewbox\n"},
      {"127.0.0.1 localhost\n\n\n", "127.0.0.1 localhost\n127.0.1.1\tnewbox\n"},
      {"", "\n127.0.1.1\tnewbox\n"},
      // Not the address, or not at the start, or no name after it: left alone, one appended.
      {"127.0.1.10 x\n #127.0.1.1 y\n 127.0.1.1 z",
       "127.0.1.10 x\n #127.0.1.1 y\n 127.0.1.1 z\n127.0.1.1\tnewbox\n"},
      {"127.0.1.1\n127.0.0.1 localhost\n", "127.0.1.1\n127.0.0.1 localhost\n127.0.1.1\tnewbox\n"},
      {"127.0.1.1\tnewbox\n", "127.0.1.1\tnewbox\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(hosts_with_name(c.before, "newbox"), c.after) << c.before;
}

// A regular file is replaced by a new one with its mode; an unchanged text is not written; a
// file bound onto the path, which cannot be renamed over, is written in place.
TEST_F(Hostname, HostsFileIsReplacedWholeOrInPlaceWhenBound) {
  write_file(HOSTS_FILE, "127.0.0.1 localhost\n");
  // An unusual mode, so that a new file made with a default mode would be noticed below.
  std::filesystem::permissions(HOSTS_FILE, std::filesystem::perms(0640));
  const ino_t before = inode_of(HOSTS_FILE);
  sync_hosts_file(HOSTS_FILE, "newbox");
  EXPECT_EQ(read_file(HOSTS_FILE), "127.0.0.1 localhost\n127.0.1.1\tnewbox\n");
  EXPECT_NE(inode_of(HOSTS_FILE), before);
  EXPECT_EQ(taluvex::testing::mode_of(HOSTS_FILE), 0640);
  // The second call asks for the name already there. Since a regular file is replaced by a new
  // inode, the same inode afterwards means that nothing was written.
  const ino_t replaced = inode_of(HOSTS_FILE);
  sync_hosts_file(HOSTS_FILE, "newbox");
  EXPECT_EQ(inode_of(HOSTS_FILE), replaced);

  const taluvex::testing::TempDir dir("/run");
  const std::filesystem::path bound = dir.path() / "hosts";
  write_file(bound, "127.0.1.1 old\n");
  {
    // While the mount is in place HOSTS_FILE is a mount point, and Linux refuses a rename onto
    // one. The scope ends the mount before the source file is checked on its own path: the text
    // must have gone through the mount into that file.
    const taluvex::testing::ScopedMount over(bound.string(), HOSTS_FILE, nullptr, MS_BIND);
    sync_hosts_file(HOSTS_FILE, "other-box");
    EXPECT_EQ(read_file(HOSTS_FILE), "127.0.1.1\tother-box\n");
  }
  EXPECT_EQ(read_file(bound), "127.0.1.1\tother-box\n");
}

TEST_F(Hostname, ApplyRunsHostnamectlThenTheHostsFile) {
  write_file(HOSTS_FILE, "127.0.0.1 localhost\n127.0.1.1 old\n");
  const Applied ok = apply_hostname("mybox-01");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.message, "");
  EXPECT_EQ(fake_.calls("hostnamectl"),
            (std::vector<std::vector<std::string>>{{"hostnamectl", "set-hostname", "mybox-01"}}));
  EXPECT_EQ(read_file(HOSTS_FILE), "127.0.0.1 localhost\n127.0.1.1\tmybox-01\n");

  // A refusal says why and leaves the file alone.
  const struct Case {
    std::string err;
    std::string message;
  } cases[] = {
      {"  Could not set hostname: denied \n", "hostnamectl failed: Could not set hostname: denied"},
      {"", "hostnamectl failed: 1"}};
  // The message takes hostnamectl's error text with the outer blanks trimmed. With no text it
  // falls back to the exit status, here 1.
  for (const Case& c : cases) {
    fake_.answer("hostnamectl", "", 1, c.err);
    const Applied refused = apply_hostname("newbox");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, c.message);
    EXPECT_EQ(read_file(HOSTS_FILE), "127.0.0.1 localhost\n127.0.1.1\tmybox-01\n");
  }
  // The fake still answers with status 1 from the loop, so this message shows that the format is
  // judged before hostnamectl's answer counts.
  EXPECT_EQ(apply_hostname("Bad").message, "invalid hostname format");

  // A hosts file that cannot be read is only a warning: the name is set.
  fake_.answer("hostnamectl", "", 0);
  std::filesystem::remove(HOSTS_FILE);
  LogCapture logs;
  EXPECT_TRUE(apply_hostname("newbox").ok);
  EXPECT_TRUE(logs.contains("hostname applied but /etc/hosts rewrite failed: "));
}

// The two fallbacks differ. A hostname command that succeeds with no output gives the fixed name,
// while one that fails (status 1) sends the lookup to /etc/hostname.
TEST_F(Hostname, CurrentNameFallsBackToTheFileThenTheFixedName) {
  fake_.answer("hostname", " box7 \n");
  EXPECT_EQ(current_hostname(), "box7");
  fake_.answer("hostname", "");
  EXPECT_EQ(current_hostname(), "taluvex-sbc");
  // The fixture keeps only the hosts file, so this one is saved and put back here.
  const std::string etc_hostname = read_file("/etc/hostname");
  fake_.answer("hostname", "", 1);
  write_file("/etc/hostname", "box1\n");
  EXPECT_EQ(current_hostname(), "box1");
  write_file("/etc/hostname", etc_hostname);

  // Without a stored identifier one is made, and the name follows it.
  std::filesystem::remove("/etc/taluvex/tlx_id");
  const std::string made = default_hostname();
  const std::optional<std::string> id = taluvex::tlx_id::read();
  ASSERT_TRUE(id.has_value());
  // Of TLX-0A1B2C-3D4E5F, substr(4, 6) skips "TLX-" and takes 0A1B2C, which in lower case gives
  // taluvex-0a1b2c.
  EXPECT_EQ(made, "taluvex-" + taluvex::text::lower(id->substr(4, 6)));
  write_file("/etc/taluvex/tlx_id", "TLX-0A1B2C-3D4E5F\n");
  EXPECT_EQ(default_hostname(), "taluvex-0a1b2c");
  std::filesystem::remove("/etc/taluvex/tlx_id");
}

}  // namespace
}  // namespace taluvex::admin::wizard
