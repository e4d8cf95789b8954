// taluvex-pppoe-session as pppd's hooks run it, on a veth named ppp3 with the tc stand-in:
// the session file written (with the pppd's start) and removed, the account's caps applied and
// taken off, and the arguments it refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "built.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "support.hpp"

namespace sa = taluvex::subscriber_accounts;
namespace sl = taluvex::subscriber_link;
namespace fs = std::filesystem;
using taluvex::testing::FakeCommands;
using taluvex::testing::read_file;
using taluvex::testing::ScopedVeth;
using taluvex::testing::TcStandIn;
using Lines = std::vector<std::string>;

namespace {

const std::string BIN = taluvex::testing::built("taluvex-pppoe-session");

// Runs the tool to its end, at most 30 seconds, and keeps its status and both output streams for
// the checks.
taluvex::command::Result hook(const Lines& args) {
  Lines argv{BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return taluvex::command::run(argv, {.timeout = std::chrono::seconds(30), .input = {}});
}

class PppoeSession : public ::testing::Test {
 protected:
  // The account goes in after the tables exist, with caps of 10000 kbps down and 2000 up. The
  // session directory is emptied because tests check that it is empty after a removal or a
  // refusal.
  void SetUp() override {
    taluvex::testing::fresh_db();
    sa::init();
    sa::create_account(std::string("alice"), std::string("pw-alice"), std::int64_t{10000},
                       std::int64_t{2000});
    fs::remove_all(sl::SESSION_DIR);
    fs::create_directories(sl::SESSION_DIR);
    stand_in_ = std::make_unique<TcStandIn>(fake_);
  }

  ScopedVeth ppp3_{"ppp3"};
  FakeCommands fake_;
  // Built on fake_ in SetUp() and declared after it, so it is destroyed before the object it
  // refers to.
  std::unique_ptr<TcStandIn> stand_in_;
};

}  // namespace

TEST_F(PppoeSession, UpRecordsAndCapsDownForgetsAndUncaps) {
  // This test's own process stands for the session's pppd: the file records when it started.
  const std::string pid = std::to_string(getpid());
  // Read here independently of the tool, so the third field of the session file is checked against
  // the real start of this process.
  const std::optional<std::int64_t> started = sl::process_start(getpid());
  ASSERT_TRUE(started);
  const auto up = hook({"up", "ppp3", "alice", pid});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_EQ(read_file(fs::path(sl::SESSION_DIR) / "ppp3"),
            "alice " + pid + " " + std::to_string(*started) + "\n");
  ASSERT_EQ(sl::read_sessions().size(), 1u);
  // Whatever leaves ppp3 goes to the subscriber, so the download cap is an htb class on the root
  // qdisc: "default 10" sends unclassified traffic to 1:10 at 10000kbit. Upload arrives on ppp3
  // and can only be policed at ingress, where 2000kbit applies; "match u32 0 0" has a zero mask
  // and so fits every IP packet. The old root goes first, since the new one is added, not
  // replaced.
  EXPECT_EQ(
      stand_in_->commands(),
      (std::vector<Lines>{
          {"qdisc", "del", "dev", "ppp3", "root"},
          {"qdisc", "add", "dev", "ppp3", "root", "handle", "1:", "htb", "default", "10"},
          {"class", "add", "dev", "ppp3", "parent", "1:", "classid", "1:10", "htb", "rate",
           "10000kbit", "ceil", "10000kbit"},
          {"qdisc", "add", "dev", "ppp3", "handle", "ffff:", "ingress"},
          {"filter", "add",  "dev",   "ppp3", "parent", "ffff:",  "protocol", "ip",   "prio",
           "1",      "u32",  "match", "u32",  "0",      "0",      "police",   "rate", "2000kbit",
           "burst",  "12kb", "mtu",   "1500", "drop",   "flowid", ":1"}}));
  // The same 10000kbit as in the command, in the unit tc prints it in.
  EXPECT_EQ(TcStandIn::classes("ppp3"), Lines{"1:10 root rate 10Mbit ceil 10Mbit"});
  EXPECT_NE(up.out.find("shaped ppp ppp3: down=10000 up=2000 kbps"), std::string::npos) << up.out;
  // The account's password must not reach the output of the hook.
  EXPECT_EQ(up.out.find("pw-alice"), std::string::npos);

  const std::size_t before = stand_in_->commands().size();
  const auto down = hook({"down", "ppp3", "alice", pid});
  ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
  EXPECT_TRUE(fs::is_empty(sl::SESSION_DIR));
  const std::vector<Lines> all = stand_in_->commands();
  // Two deletions are needed: the ingress qdisc hangs beside the root one, and removing the root
  // would leave the upload policer in place.
  EXPECT_EQ(std::vector<Lines>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<Lines>{{"qdisc", "del", "dev", "ppp3", "root"},
                                {"qdisc", "del", "dev", "ppp3", "ingress"}}));
  EXPECT_TRUE(TcStandIn::classes("ppp3").empty());
}

TEST_F(PppoeSession, SessionWithoutAnAccountIsRecordedUnshaped) {
  // A pid that no process holds: recorded without a start, which the reaper never signals.
  const pid_t ended = fork();
  // The child leaves through _exit, so it runs none of the test program's exit handlers. It has to
  // be reaped before its pid is used: a zombie still holds its pid and would be found.
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const std::string pid = std::to_string(ended);
  const auto up = hook({"up", "ppp3", "bob", pid});
  EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  // Two fields only: the missing third one is how a session without a known start looks.
  EXPECT_EQ(read_file(fs::path(sl::SESSION_DIR) / "ppp3"), "bob " + pid + "\n");
  EXPECT_NE(up.out.find("pppd pid " + pid +
                        " not found: ppp3 recorded without its start, "
                        "never reaped"),
            std::string::npos)
      << up.out;
  // A missing account is no error: the hook exits 0 and tc is not called even to clear the link.
  EXPECT_TRUE(stand_in_->commands().empty());
  EXPECT_NE(up.out.find("no account bob: ppp3 left unshaped"), std::string::npos) << up.out;

  // An unreadable database is a failure, not a missing account.
  const std::string db = taluvex::db::DB_PATH;
  // Moved away for this one call and put back before the checks, so nothing after it meets a
  // missing database.
  fs::rename(db, db + ".away");
  const auto unreadable = hook({"up", "ppp3", "alice", std::to_string(getpid())});
  fs::rename(db + ".away", db);
  EXPECT_EQ(unreadable.exit_code, 1) << unreadable.out << unreadable.err;
  // The session is recorded although the account could not be read, so a database failure costs
  // the caps but not the record; bob's line in the same file is replaced.
  EXPECT_TRUE(read_file(fs::path(sl::SESSION_DIR) / "ppp3")
                  .starts_with("alice " + std::to_string(getpid()) + " "));
  EXPECT_TRUE(stand_in_->commands().empty());
  EXPECT_NE(unreadable.out.find("ERROR account alice unreadable: "), std::string::npos)
      << unreadable.out;
  EXPECT_EQ(unreadable.out.find("no account"), std::string::npos) << unreadable.out;
}

TEST_F(PppoeSession, RefusedArgumentsDoNothing) {
  // Each row spoils one argument and leaves the others valid, so the message shows which check
  // refused it. The interface becomes a file name in the session directory, which "ppp3/../x"
  // would lead out of, and the record separates its fields by spaces, which "bad name" would
  // break. Pid 1 is refused although it is a positive number.
  const struct {
    Lines args;
    std::string message;
  } cases[] = {
      {{"up", "eth1", "alice", "4242"}, "refused: interface 'eth1' is not a ppp interface"},
      {{"up", "ppp", "alice", "4242"}, "refused: interface 'ppp' is not a ppp interface"},
      {{"up", "ppp3/../x", "alice", "4242"}, "is not a ppp interface"},
      {{"down", "ppp3x", "alice", "4242"}, "is not a ppp interface"},
      {{"up", "ppp3", "bad name", "4242"}, "refused: 'bad name' is not a subscriber username"},
      {{"up", "ppp3", " alice", "4242"}, "is not a subscriber username"},
      {{"up", "ppp3", "", "4242"}, "is not a subscriber username"},
      {{"up", "ppp3", "alice", "1"}, "refused: '1' is not a pppd pid"},
      {{"up", "ppp3", "alice", "0"}, "is not a pppd pid"},
      {{"up", "ppp3", "alice", "-7"}, "is not a pppd pid"},
      {{"up", "ppp3", "alice", "12ab"}, "is not a pppd pid"},
  };
  for (const auto& c : cases) {
    const auto r = hook(c.args);
    // Refused arguments give 2, apart from the 1 of an unreadable database.
    EXPECT_EQ(r.exit_code, 2) << c.args[1] << " " << c.args[2] << " " << c.args[3];
    // The two streams are joined, so the message may come on either.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  // Everything but the verb is valid here, so the verb alone causes the refusal.
  EXPECT_EQ(hook({"sideways", "ppp3", "alice", "4242"}).exit_code, 2);
  // Checked once after all the calls: nothing clears the directory or the command list in between,
  // so a trace left by any of them would still be there.
  EXPECT_TRUE(fs::is_empty(sl::SESSION_DIR));
  EXPECT_TRUE(stand_in_->commands().empty());
}
