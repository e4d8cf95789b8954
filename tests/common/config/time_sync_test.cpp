// The clock status: zone sources in order, the sync flag from a fake timedatectl, and the
// age of the last synchronisation from the time-sync files under a pinned clock.
#include "common/config/time_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "command_limits.hpp"
#include "common/base/clock.hpp"
#include "support.hpp"

namespace clk = taluvex::clock;
namespace time_sync = taluvex::time_sync;
namespace fs = std::filesystem;
using taluvex::testing::FakeCommands;
using taluvex::testing::TempDir;
using taluvex::testing::UnhurriedCommands;
using taluvex::testing::write_file;

namespace {

// These are the real system paths, and the tests delete and rewrite them, so the binary must run
// where /etc, /var/lib and /run are its own to change.
const fs::path LOCALTIME = "/etc/localtime";
const fs::path TIMEZONE = "/etc/timezone";
const fs::path CLOCK_FILE = "/var/lib/systemd/timesync/clock";
const fs::path SYNCED_FILE = "/run/systemd/timesync/synchronized";

// No value unsets the variable instead of setting it to an empty string, so a row without TZ does
// not inherit the one the row before it set.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

void touch_at(const fs::path& p, double unix_seconds) {
  fs::create_directories(p.parent_path());
  write_file(p, "");
  const double whole = std::floor(unix_seconds);
  const timespec times[2] = {
      {static_cast<time_t>(whole), static_cast<long>((unix_seconds - whole) * 1e9)},
      {static_cast<time_t>(whole), static_cast<long>((unix_seconds - whole) * 1e9)}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class TimeSync : public ::testing::Test {
 protected:
  // The pinned clock and TZ belong to the whole process, so they are undone here, which also runs
  // after a failed assertion; otherwise the next test would start with them.
  void TearDown() override {
    clk::unpin();
    unsetenv("TZ");
  }
};

}  // namespace

TEST_F(TimeSync, ZoneComesFromTheLinkThenTheFileThenTheCLibrary) {
  constexpr const char* REGULAR = "<regular file>";
  // A link counts only for the part of its target after the zoneinfo directory, so a target
  // elsewhere, or one with nothing after it, passes the choice on to the file. A blank or
  // non-ASCII file passes it on to the C library, which makes "JST" of "JST-9".
  const struct Case {
    std::optional<std::string> localtime;  // link target, REGULAR, or nothing
    std::optional<std::string> timezone_file;
    std::optional<std::string> tz_env;
    std::string zone;
  } cases[] = {
      {"/usr/share/zoneinfo/Asia/Manila", "Europe/Berlin\n", {}, "Asia/Manila"},
      {"../usr/share/zoneinfo/Asia/Manila", {}, {}, "Asia/Manila"},
      {REGULAR, "Europe/Berlin\n", {}, "Europe/Berlin"},
      {"/opt/zones/Asia/Manila", " America/Chicago \n", {}, "America/Chicago"},
      {"/usr/share/zoneinfo/", "\n", "JST-9", "JST"},
      {{}, "Asia/Manil\xc3\xa1\n", "JST-9", "JST"},
      {{}, {}, {}, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.localtime.value_or("no localtime"));
    // Removing a link leaves its target alone, and removing what is absent is no error. Without
    // this the second row would fail, as create_symlink refuses an existing path.
    fs::remove(LOCALTIME);
    fs::remove(TIMEZONE);
    if (c.localtime == REGULAR) {
      write_file(LOCALTIME, "TZif");
    } else if (c.localtime) {
      fs::create_symlink(*c.localtime, LOCALTIME);
    }
    if (c.timezone_file) write_file(TIMEZONE, *c.timezone_file);
    set_env("TZ", c.tz_env);
    EXPECT_EQ(time_sync::read_clock_status().tz, c.zone);
  }
}

// The flag needs both a "yes", in any case and with white space around it, and exit code 0;
// anything else reads as not synchronised.
TEST_F(TimeSync, SyncFlagFromTimedatectl) {
  FakeCommands fake;
  const UnhurriedCommands unhurried;
  const struct Case {
    std::string out;
    int rc;
    bool synced;
  } cases[] = {
      {"yes\n", 0, true},  {" YES ", 0, true},    {"no\n", 0, false},
      {"yes\n", 1, false}, {"maybe\n", 0, false}, {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + " rc " + std::to_string(c.rc));
    fake.answer("timedatectl", c.out, c.rc);
    EXPECT_EQ(time_sync::read_clock_status().ntp_synced, c.synced);
  }
  // Still silent when the 3 s time-out kills it.
  fake.answer("timedatectl", "yes\n", 0);
  // Starts as true, so that the expectation below also fails if the callback never runs.
  bool synced_after_time_out = true;
  UnhurriedCommands::past_limit(fake, "timedatectl", std::chrono::seconds(3), [&] {
    synced_after_time_out = time_sync::read_clock_status().ntp_synced;
  });
  EXPECT_FALSE(synced_after_time_out);
  EXPECT_EQ(
      fake.calls("timedatectl").front(),
      (std::vector<std::string>{"timedatectl", "show", "--property=NTPSynchronized", "--value"}));

  TempDir empty_path;
  // Copied into a string because the pointer getenv returns may not outlive the setenv that
  // follows.
  const std::string saved_path = getenv("PATH");
  setenv("PATH", empty_path.path().c_str(), 1);
  const bool synced_without_program = time_sync::read_clock_status().ntp_synced;
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_FALSE(synced_without_program);
}

TEST_F(TimeSync, LastSyncAgeFromTheTimeSyncFiles) {
  constexpr double NOW = 1800000000.75;
  const struct Case {
    const char* name;
    std::optional<double> clock_file_age;  // seconds before now; negative is in the future
    std::optional<double> synced_file_age;
    std::optional<std::int64_t> age;
  } cases[] = {
      {"state file first", 100.9, 42.5, 100},
      {"synchronised file when the state file is missing", {}, 42.9, 42},
      {"state file in the future is skipped", -5, 42.2, 42},
      {"both in the future", -1.0, -30, std::nullopt},
      {"less than a second ahead counts as now", -0.6, {}, 0},
      {"neither file", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(CLOCK_FILE);
    fs::remove(SYNCED_FILE);
    // Subtracting a negative age puts the file ahead of the pinned clock: -5 gives it a time of
    // NOW + 5.
    if (c.clock_file_age) touch_at(CLOCK_FILE, NOW - *c.clock_file_age);
    if (c.synced_file_age) touch_at(SYNCED_FILE, NOW - *c.synced_file_age);
    clk::pin(NOW);
    const time_sync::ClockStatus status = time_sync::read_clock_status();
    EXPECT_EQ(status.last_sync_age_s, c.age);
    EXPECT_EQ(status.now_unix, 1800000000);
    // Only checked for being non-empty, as this test does not set up the zone files.
    EXPECT_FALSE(status.tz.empty());
  }
}
