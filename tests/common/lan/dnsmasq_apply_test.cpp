// The managed dnsmasq file on the host: the write (mode, atomic replace, a temporary dnsmasq
// never reads), the restart and the lease release through a fake systemctl, a database that
// does not answer (the previous file kept, nothing restarted), and several processes applying
// at once.
#include "common/lan/dnsmasq_apply.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

namespace da = taluvex::dnsmasq_apply;
namespace dr = taluvex::dnsmasq_render;
namespace res = taluvex::address_reservations;
namespace rv = taluvex::remote_vendos;
namespace fs = std::filesystem;
using taluvex::testing::FakeCommands;
using taluvex::testing::LogCapture;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

constexpr double PINNED_TIME = 1767323045;  // 2026-01-02 03:04:05 UTC

// The target paths as fs::path values, for the joins and parent lookups below.
fs::path managed() { return dr::MANAGED_PATH; }
fs::path leases() { return dr::LEASE_FILE; }

// Temporary files a writer left beside the target.
std::vector<std::string> stray_temporaries(const fs::path& target) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    // The name pattern of a writer's temporary: a dot, the target's name, then ".tmp" and whatever
    // follows. A hit means a write ended without renaming or removing its file.
    if (name.starts_with("." + target.filename().string() + ".tmp")) names.push_back(name);
  }
  return names;
}

using Calls = std::vector<std::vector<std::string>>;

// What a write puts into the file now.
std::string rendered() { return dr::render(dr::read_inputs()); }

class DnsmasqApply : public taluvex::testing::StateDbTest {
 protected:
  DnsmasqApply() : StateDbTest(PINNED_TIME) {}
  void SetUp() override {
    StateDbTest::SetUp();
    // Rendering reads both the reservations and the segments, so both tables must exist before a
    // test writes the file.
    res::init();
    rv::init();
    // The file carries a local time stamp; a fixed zone keeps the text the same on every host.
    setenv("TZ", "UTC", 1);
    tzset();
    // The LAN interface has to exist, or rendering picks another one. It is made once and left for
    // the tests that follow.
    if (!fs::exists("/sys/class/net/eth1")) {
      taluvex::testing::run_ok(
          {"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1-peer"});
    }
    // remove_all because some tests put a directory in the place of these files.
    fs::remove_all(managed());
    fs::remove_all(leases());
  }
  // Stands in for systemctl: it records each call and can be given a script to run, so no real
  // service is touched.
  FakeCommands fake_;
};

}  // namespace

TEST_F(DnsmasqApply, WriteOnlyReplacesTheFileWithMode0644AndTouchesNoService) {
  write_file(managed(), "old\n");
  // Under this mask a file created with 0644 would end up as 0600, so the writer has to set the
  // mode itself. The mask is put back before the checks.
  const mode_t old_mask = umask(077);
  const da::Result result = da::write_only();
  umask(old_mask);
  EXPECT_EQ(result, (da::Result{true, ""}));
  EXPECT_EQ(read_file(managed()), rendered());
  EXPECT_EQ(fs::status(managed()).permissions(), static_cast<fs::perms>(0644));
  EXPECT_TRUE(stray_temporaries(managed()).empty());
  EXPECT_TRUE(fake_.calls().empty());
}

// The distribution's dnsmasq reads every file of /etc/dnsmasq.d but a few package leftovers,
// so a temporary that a power cut leaves behind must have a name its conf-dir skips.
TEST_F(DnsmasqApply, ATemporaryLeftByAPowerCutIsNotReadByDnsmasq) {
  // A reservation puts a fixed address into the file; the second dnsmasq check below relies on
  // dnsmasq refusing the same one twice.
  res::add("02:00:00:00:00:01", "10.0.10.42");
  // The watch is set before the write, to learn the temporary's real name instead of assuming it.
  // Non-blocking, so a write that creates nothing fails the test and does not hang it.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, managed().parent_path().c_str(), IN_CREATE), 0);
  ASSERT_TRUE(da::write_only().ok);
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof events);
  close(watch);
  ASSERT_GT(got, 0);
  // The first creation in the directory is the temporary. The rename over the target raises a move
  // event, which this watch does not ask for.
  const auto* created = reinterpret_cast<const inotify_event*>(events);
  ASSERT_GT(created->len, 0u);
  const std::string temporary = created->name;

  // Runs the real dnsmasq's syntax check over the whole directory, with an empty main file and the
  // package suffixes left out.
  const auto check_directory = [] {
    return taluvex::command::run(
        {"dnsmasq", "--test", "--conf-file=/dev/null",
         "--conf-dir=" + managed().parent_path().string() + ",.dpkg-dist,.dpkg-old,.dpkg-new"});
  };
  const fs::path left = managed().parent_path() / temporary;
  write_file(left, read_file(managed()));
  const auto with_leftover = check_directory();
  EXPECT_TRUE(with_leftover.ok()) << temporary << ": " << with_leftover.message();
  // Read as configuration, the same text twice would stop dnsmasq.
  fs::rename(left, managed().string() + ".tmp");
  // The counter-check: under a name dnsmasq does read, the same copy makes it refuse. Without this
  // the check above could pass because the directory was not read at all.
  EXPECT_FALSE(check_directory().ok());
  fs::remove(managed().string() + ".tmp");
}

TEST_F(DnsmasqApply, AFailedWriteKeepsTheOldFileAndRestartsNothing) {
  // A directory in the file's place: the rename over it fails.
  fs::create_directory(managed());
  LogCapture logs;
  const da::Result written = da::write_only();
  EXPECT_FALSE(written.ok);
  EXPECT_TRUE(written.message.starts_with("write failed: ")) << written.message;
  EXPECT_TRUE(logs.contains("dnsmasq config write failed: "));
  // The same result as the write alone: a failed write ends write_and_reload before it reaches
  // systemctl.
  EXPECT_EQ(da::write_and_reload(), written);
  EXPECT_TRUE(fs::is_directory(managed()));
  EXPECT_TRUE(stray_temporaries(managed()).empty());
  EXPECT_TRUE(fake_.calls().empty());
}

// A database that does not answer (another process holding its lock past the busy time-out,
// or the file gone) is no empty database: rendering from it would drop every reservation and
// segment and move the LAN to the defaults. The write refuses, the previous file stays and
// dnsmasq is not restarted.
TEST_F(DnsmasqApply, ADatabaseThatDoesNotAnswerKeepsThePreviousFile) {
  // A reservation and a segment, so the previous file differs from one rendered out of an empty
  // database.
  res::add("02:00:00:00:00:01", "10.0.10.42", "till");
  rv::insert_row(11);
  ASSERT_EQ(da::write_only(), (da::Result{true, ""}));
  const std::string previous = read_file(managed());
  // The message names lan_dns_upstream because that is the setting whose read fails first.
  const da::Result refused{false, "render failed: setting lan_dns_upstream could not be read"};
  {
    // Holds the database lock to the end of this block, so it is released before the second case
    // removes the database.
    taluvex::testing::DatabaseLock lock;
    LogCapture logs;
    EXPECT_EQ(da::write_and_reload(), refused);
    EXPECT_TRUE(
        logs.contains("settings_store.get lan_dns_upstream: db read failed: database is "
                      "locked"));
    EXPECT_TRUE(logs.contains("dnsmasq render failed: setting lan_dns_upstream could not be read"));
  }
  EXPECT_EQ(read_file(managed()), previous);

  taluvex::testing::remove_db();
  EXPECT_EQ(da::write_only(), refused);
  EXPECT_EQ(da::write_and_reload(), refused);
  EXPECT_EQ(read_file(managed()), previous);
  EXPECT_TRUE(stray_temporaries(managed()).empty());
  EXPECT_TRUE(fake_.calls().empty()) << "dnsmasq keeps running on the previous file";
}

// A lock that cannot be taken is a failure of its own: nothing is written and dnsmasq is
// neither restarted nor stopped.
TEST_F(DnsmasqApply, ALockThatCannotBeTakenChangesNothing) {
  write_file(managed(), "old\n");
  fs::remove(da::LOCK_PATH);
  // Opening a directory for writing fails whoever runs the test, which a permission bit would not
  // ensure for root.
  fs::create_directories(da::LOCK_PATH);  // a directory in the lock file's place
  const da::Result refused{false,
                           std::string("lock failed: open ") + da::LOCK_PATH + ": Is a directory"};
  LogCapture logs;
  EXPECT_EQ(da::write_only(), refused);
  EXPECT_EQ(da::write_and_reload(), refused);
  EXPECT_EQ(da::release_lease("aa:bb:cc:dd:ee:ff"), refused);
  // One line for each of the three calls: all of them take the lock before they do anything else.
  EXPECT_EQ(logs.count("dnsmasq lock failed: open "), 3u);
  // The directory must go, or later tests could not take the lock either.
  fs::remove(da::LOCK_PATH);
  EXPECT_EQ(read_file(managed()), "old\n");
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(DnsmasqApply, ReloadIsARestartOfTheUnit) {
  LogCapture logs;
  EXPECT_EQ(da::write_and_reload(), (da::Result{true, ""}));
  // A restart and not a reload, since dnsmasq does not read its configuration file again on
  // SIGHUP.
  EXPECT_EQ(fake_.calls(), (Calls{{"systemctl", "restart", "dnsmasq"}}));
  EXPECT_TRUE(logs.contains("dnsmasq config rewritten and restarted"));
  EXPECT_EQ(read_file(managed()), rendered());
}

TEST_F(DnsmasqApply, RestartFailureMessages) {
  const std::string long_text(300, 'e');
  // The reason comes from the error output, trimmed, or from standard output when the error output
  // is empty. Error output of blanks alone still counts as present: 'not used' is passed over and
  // the command with its exit code is named. A process ended by a signal shows the negative signal
  // number, -15 for TERM, and long text is cut at 200 characters.
  const struct {
    std::string script;
    da::Result result;
  } cases[] = {
      {"echo 'all fine'; exit 0", {true, ""}},
      {"echo '  Job for dnsmasq.service failed.  ' >&2; echo ignored; exit 1",
       {false, "dnsmasq restart failed: Job for dnsmasq.service failed."}},
      {"printf '\\n unit not found \\n'; exit 5",
       {false, "dnsmasq restart failed: unit not found"}},
      {"echo ' ' >&2; echo 'not used'; exit 1",
       {false, "dnsmasq restart failed: systemctl restart dnsmasq rc=1"}},
      {"exit 3", {false, "dnsmasq restart failed: systemctl restart dnsmasq rc=3"}},
      {"kill -TERM $$", {false, "dnsmasq restart failed: systemctl restart dnsmasq rc=-15"}},
      {"echo " + long_text + "; exit 1",
       {false, "dnsmasq restart failed: " + long_text.substr(0, 200)}},
  };
  for (const auto& c : cases) {
    // Removed each round, so that the file's presence afterwards proves this round wrote it.
    fs::remove(managed());
    fake_.script("systemctl", c.script);
    LogCapture logs;
    EXPECT_EQ(da::write_and_reload(), c.result) << c.script;
    EXPECT_TRUE(fs::exists(managed())) << "the new file stays in place";
    if (!c.result.ok) {
      // The prefix "dnsmasq restart failed: " is 24 characters long; the log line carries what
      // follows it.
      EXPECT_TRUE(logs.contains("dnsmasq restart after config rewrite failed: " +
                                c.result.message.substr(24)));
    }
  }
}

TEST_F(DnsmasqApply, MissingSystemctlIsAnError) {
  const taluvex::testing::TempDir empty;
  // Copied into a string, because setenv may invalidate the pointer getenv returned.
  const std::string path = std::getenv("PATH");
  // An empty directory as the whole PATH hides the fake systemctl as well as a real one.
  setenv("PATH", empty.path().c_str(), 1);
  const da::Result result = da::write_and_reload();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(result, (da::Result{false,
                                "dnsmasq restart failed: systemctl restart dnsmasq error: "
                                "command not found: systemctl"}));
}

TEST_F(DnsmasqApply, ReleaseRefusesAMalformedMacAndRunsNothing) {
  // The hyphenated form is refused here, although the reservation store takes it: a release
  // expects six pairs with colons.
  const std::optional<std::string_view> macs[] = {
      std::nullopt, "", "   ", "aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:f", "aa:bb:cc:dd:ee:ff:0"};
  for (const auto& mac : macs) {
    EXPECT_EQ(da::release_lease(mac), (da::Result{false, "invalid MAC"})) << mac.value_or("None");
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(DnsmasqApply, ReleaseDropsEveryLineOfTheMacBetweenStopAndStart) {
  // The edit must happen while dnsmasq is stopped: the fake records the file at each call.
  fake_.script("systemctl", "echo \"$1: $(grep -ci aa:bb:cc:dd:ee:ff " + leases().string() +
                                ")\" >> \"$TALUVEX_FAKE_DIR/seen\"");
  // What must remain, byte for byte and in order: the duid line, a line of a single word, and a
  // MAC that differs only in its last digit.
  const std::string kept =
      "1767400000 11:22:33:44:55:66 10.0.10.101 phone 01:11:22:33:44:55:66\n"
      "duid 00:01:00:01:2c:5f:3a:10:52:54:00:12:34:56\n"
      "lonely\n"
      "1767400100 aa:bb:cc:dd:ee:f0 10.0.10.103 * *\n";
  // The two lines to drop differ in letter case and spacing. The second has a tab and a double
  // blank between its fields, so the edit cannot count on single blanks.
  write_file(leases(),
             "1767400000 11:22:33:44:55:66 10.0.10.101 phone 01:11:22:33:44:55:66\n"
             "1767400050 aa:bb:cc:dd:ee:ff 10.0.10.102 tablet *\n"
             "duid 00:01:00:01:2c:5f:3a:10:52:54:00:12:34:56\n"
             "lonely\n"
             "1767400060\tAA:BB:CC:DD:EE:FF  10.0.10.120 * *\n"
             "1767400100 aa:bb:cc:dd:ee:f0 10.0.10.103 * *\n");
  LogCapture logs;
  EXPECT_EQ(da::release_lease(" AA:BB:CC:DD:EE:FF "), (da::Result{true, ""}));
  EXPECT_EQ(read_file(leases()), kept);
  EXPECT_EQ(fake_.calls(),
            (Calls{{"systemctl", "stop", "dnsmasq"}, {"systemctl", "start", "dnsmasq"}}));
  // The counts come from the fake's grep: both lines are still there at the stop and gone by the
  // start.
  EXPECT_EQ(read_file(fake_.dir() / "seen"), "stop: 2\nstart: 0\n");
  EXPECT_TRUE(logs.contains("release_lease: removed 2 lease line(s) for aa:bb:cc:dd:ee:ff"));
  EXPECT_TRUE(stray_temporaries(leases()).empty());
}

TEST_F(DnsmasqApply, ReleaseWithoutALeaseAnswersNone) {
  const std::string content = "1767400000 11:22:33:44:55:66 10.0.10.101 phone *";  // no newline
  write_file(leases(), content);
  // An atomic replace gives the path a new inode, so an unchanged number shows the file was not
  // rewritten, even with equal content.
  const auto inode = [] {
    struct stat st {};
    stat(dr::LEASE_FILE, &st);
    return st.st_ino;
  };
  const auto before = inode();
  EXPECT_EQ(da::release_lease("aa:bb:cc:dd:ee:ff"), (da::Result{true, "none"}));
  EXPECT_EQ(inode(), before) << "not rewritten";
  EXPECT_EQ(read_file(leases()), content);

  fs::remove(leases());
  // A missing lease file counts as no lease, and the release must not create one.
  EXPECT_EQ(da::release_lease("aa:bb:cc:dd:ee:ff"), (da::Result{true, "none"}));
  EXPECT_FALSE(fs::exists(leases()));
  // Two releases, each a stop and a start: dnsmasq is stopped even when there turns out to be
  // nothing to remove.
  EXPECT_EQ(fake_.calls("systemctl").size(), 4u);
}

TEST_F(DnsmasqApply, ReleaseFailures) {
  const std::string lease = "1767400050 aa:bb:cc:dd:ee:ff 10.0.10.102 tablet *\n";
  // In order: a failed stop leaves the leases alone; an unreadable file is an edit failure; a
  // failed start comes after the edit, so the only lease line is already gone; and when edit and
  // start both fail, the message reports the start, since dnsmasq is then down.
  const struct {
    const char* script;
    const char* lease_before;  // nullptr: a directory in its place, which cannot be read
    const char* lease_after;
    const char* message_start;
    const char* log_line;
  } cases[] = {
      {"[ \"$1\" = stop ] && { echo 'Failed to stop dnsmasq.service' >&2; exit 1; }; exit 0",
       lease.c_str(), lease.c_str(), "stop failed: Failed to stop dnsmasq.service",
       "release_lease: dnsmasq stop failed: "},
      {"exit 0", nullptr, nullptr, "lease edit failed: read ",
       "release_lease: lease file edit failed: "},
      {"[ \"$1\" = start ] && { echo 'start refused' >&2; exit 1; }; exit 0", lease.c_str(), "",
       "dnsmasq failed to restart: start refused", "release_lease: dnsmasq start failed: "},
      {"[ \"$1\" = start ] && exit 4; exit 0", nullptr, nullptr,
       "dnsmasq failed to restart: systemctl start dnsmasq rc=4",
       "release_lease: dnsmasq start failed: "},
  };
  for (const auto& c : cases) {
    // The case before may have left a directory here, which a plain remove would refuse if it held
    // anything.
    fs::remove_all(leases());
    if (c.lease_before) {
      write_file(leases(), c.lease_before);
    } else {
      fs::create_directory(leases());
    }
    fake_.script("systemctl", c.script);
    // Clears the recorded calls, so the comparison below sees this case's alone.
    fs::remove(fake_.dir() / "calls.log");
    LogCapture logs;
    const da::Result result = da::release_lease("aa:bb:cc:dd:ee:ff");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.message.starts_with(c.message_start)) << result.message;
    EXPECT_TRUE(logs.contains(c.log_line)) << c.script;
    EXPECT_EQ(fake_.calls(),
              (Calls{{"systemctl", "stop", "dnsmasq"}, {"systemctl", "start", "dnsmasq"}}))
        << "a start is always asked for";
    // Null where a directory stands in for the file and there is no text to compare.
    if (c.lease_after) {
      EXPECT_EQ(read_file(leases()), c.lease_after) << c.script;
    }
  }
}

// Writers in separate processes, as the admin, the session daemon, the LAN-repair tool and
// the segment rebuild are: the file is always one writer's whole text, restarts never run
// together, and no restart lands while a lease release has dnsmasq stopped.
TEST_F(DnsmasqApply, ConcurrentWritersAndReleasesAreSerialised) {
  // Both markers are shared by the processes. mkdir either makes the directory or fails in one
  // step, so a second systemctl running at the same time is noticed; the other marker exists from
  // a stop to the next start.
  const std::string marker = "/run/taluvex/fake-dnsmasq-busy";
  const std::string stopped = "/run/taluvex/fake-dnsmasq-stopped";
  // Each overlap or restart during a stop is added to the faults file. The short sleep widens the
  // time in which two calls could meet.
  fake_.script("systemctl",
               "fault() { echo \"$1\" >> \"$TALUVEX_FAKE_DIR/faults\"; }\n"
               "mkdir " +
                   marker +
                   " 2>/dev/null || fault overlap\n"
                   "case $1 in\n"
                   "  stop) touch " +
                   stopped +
                   ";;\n"
                   "  start) rm -f " +
                   stopped +
                   ";;\n"
                   "  restart) [ -e " +
                   stopped +
                   " ] && fault 'restart while stopped';;\n"
                   "esac\n"
                   "sleep 0.002\n"
                   "rmdir " +
                   marker + "\n");
  write_file(leases(), "");
  const std::string text_a = rendered();
  taluvex::clock::pin(PINNED_TIME + 3600);
  const std::string text_b = rendered();
  // The two texts differ by their time stamps, an hour apart. Were they equal, the loop below
  // could not tell one writer's text from the other's.
  ASSERT_NE(text_a, text_b);

  constexpr int ROUNDS = 15;
  const auto spawn = [](double pinned, bool release) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Each child pins its own clock, so the time stamp in the file tells which writer made it.
      taluvex::clock::pin(pinned);
      bool all_ok = true;
      for (int i = 0; i < ROUNDS; ++i) {
        // &= has no short circuit: after a failure the remaining rounds still run and the total of
        // calls stays as expected.
        all_ok &= release ? da::release_lease("aa:bb:cc:dd:ee:ff").ok : da::write_and_reload().ok;
      }
      // _exit skips the parent's test teardown and destructors, which would otherwise run in the
      // child too.
      _exit(all_ok ? 0 : 1);
    }
    return pid;
  };
  const std::vector<pid_t> children = {spawn(PINNED_TIME, false), spawn(PINNED_TIME + 3600, false),
                                       spawn(PINNED_TIME, true)};
  std::size_t reads = 0;
  std::size_t running = children.size();
  std::vector<int> statuses;
  while (running > 0) {
    // The file is absent until the first writer's rename; from then on each read must find one
    // complete text.
    if (fs::exists(managed())) {
      const std::string seen = read_file(managed());
      ASSERT_TRUE(seen == text_a || seen == text_b) << seen;
      ++reads;
    }
    int status = 0;
    // WNOHANG returns at once while the children are still working, so the loop goes on reading
    // the file meanwhile.
    if (waitpid(-1, &status, WNOHANG) > 0) {
      statuses.push_back(status);
      --running;
    }
  }
  for (const int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Guards against a run in which the file was never looked at and the check in the loop proved
  // nothing.
  EXPECT_GT(reads, 0u);
  EXPECT_FALSE(fs::exists(fake_.dir() / "faults")) << read_file(fake_.dir() / "faults");
  EXPECT_TRUE(stray_temporaries(managed()).empty());
  EXPECT_TRUE(stray_temporaries(leases()).empty());
  // Per round each of the two writers restarts once and the releaser stops and starts once: 1 + 1
  // + 2 = 4, so 60 calls over 15 rounds.
  EXPECT_EQ(fake_.calls("systemctl").size(), 4u * ROUNDS);
}
