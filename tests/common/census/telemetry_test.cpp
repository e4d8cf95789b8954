// Metric readers over fixture trees standing in for /sys and /proc, the disk figure over a
// tmpfs of known size, and the client count over a real authorized set.
#include "common/census/telemetry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/base/text.hpp"
#include "support.hpp"

namespace tel = taluvex::telemetry;
namespace fs = std::filesystem;
using taluvex::testing::LogCapture;
using taluvex::testing::ScopedMount;
using taluvex::testing::TempDir;
using taluvex::testing::write_file;

namespace {

// Checks the metric readers by laying files under a temporary root, or by setting up a real tmpfs
// or nft set, and comparing both the figure and the log. Each table case overlays its changes on a
// healthy base tree in a root of its own, so no case sees another's files. A failed read gives 0,
// or no value for the temperature, and the expected warnings separate a logged failure from a
// quiet absence. The disk and client tests change mounts and the nft ruleset, so they need the
// privileges for that.
constexpr const char* ZONE0 = "sys/class/thermal/thermal_zone0/temp";
constexpr const char* ZONE1 = "sys/class/thermal/thermal_zone1/temp";
constexpr const char* MEMINFO = "proc/meminfo";
constexpr const char* UPTIME = "proc/uptime";
// A marker, not file content. A directory in place of the file makes the read fail even for root,
// which permission bits would not.
constexpr const char* DIRECTORY = "<directory>";
// An overlay can replace a base entry but not erase it, so a case removes a file by giving it this
// marker.
constexpr const char* ABSENT = "<absent>";

// A healthy machine; each case overrides some of it.
const std::map<std::string, std::string> BASE_TREE = {
    {MEMINFO,
     "MemTotal:        504000 kB\nMemFree:          10000 kB\n"
     "MemAvailable:   123456 kB\nBuffers:           100 kB\n"},
    {UPTIME, "12345.67 40000.01\n"},
};

void build_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    // The relative paths must not start with a slash: joining an absolute path would discard the
    // root and point at the real /sys or /proc.
    const fs::path p = root / rel;
    if (content == ABSENT) continue;
    // Empty content still creates a file, so an empty uptime file and a missing one remain
    // separate cases.
    fs::create_directories(content == DIRECTORY ? p : p.parent_path());
    if (content != DIRECTORY) write_file(p, content);
  }
}

// The arguments are taken by value because the program name is inserted in front of them. The
// input serves calls such as "-f -", where nft reads its rules from standard input.
void nft_ok(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "nft");
  taluvex::testing::run_ok(args, input);
}

}  // namespace

TEST(Telemetry, ReadsFixtureTrees) {
  const struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    // The file holds thousandths of a degree. 45150 becomes 45.15, stored just below that value,
    // so it rounds to 45.1; 45350 is stored just above 45.35 and gives 45.4; 45250 is an exact tie
    // and goes to the even 45.2.
    std::optional<double> temp_c;
    // The base tree's 123456 kB times 1024 is 126418944. A missing MemAvailable line gives 0
    // without a warning, while a malformed one gives 0 and logs.
    std::int64_t mem_bytes;
    // Fractions are cut, not rounded: 12345.67 gives 12345 and 7.99 gives 7. "inf" parses as a
    // number but has no integer value, so it is refused by range.
    std::int64_t uptime;
    std::vector<std::string> warnings;  // "{root}" stands for the fixture's root
  } cases[] = {
      {"rounds half-even on the binary value (down)",
       {{ZONE0, "45150\n"}},
       45.1,
       126418944,
       12345,
       {}},
      {"exact tie to even", {{ZONE0, "45250"}}, 45.2, 126418944, 12345, {}},
      {"rounds half-even on the binary value (up)", {{ZONE0, "45350"}}, 45.4, 126418944, 12345, {}},
      {"below zero", {{ZONE0, " -5000 "}}, -5.0, 126418944, 12345, {}},
      {"second zone when the first is missing", {{ZONE1, "41234\n"}}, 41.2, 126418944, 12345, {}},
      {"no zones at all", {}, std::nullopt, 126418944, 12345, {}},
      {"garbage zone, second zone missing",
       {{ZONE0, "hot\n"}},
       std::nullopt,
       126418944,
       12345,
       {"cpu_temp read failed at {root}/sys/class/thermal/thermal_zone0/temp: not an integer: "
        "'hot'"}},
      {"garbage zone, second zone read",
       {{ZONE0, "45.5"}, {ZONE1, "40000"}},
       40.0,
       126418944,
       12345,
       {"cpu_temp read failed at {root}/sys/class/thermal/thermal_zone0/temp: not an integer: "
        "'45.5'"}},
      {"unreadable zone",
       {{ZONE0, DIRECTORY}},
       std::nullopt,
       126418944,
       12345,
       {"cpu_temp read failed at {root}/sys/class/thermal/thermal_zone0/temp: Is a directory"}},
      {"meminfo without MemAvailable",
       {{MEMINFO, "MemTotal: 504000 kB\nMemFree: 1 kB\n"}},
       std::nullopt,
       0,
       12345,
       {}},
      {"MemAvailable not a number",
       {{MEMINFO, "MemAvailable: lots kB\n"}},
       std::nullopt,
       0,
       12345,
       {"free_mem_bytes failed: not an integer: 'lots'"}},
      {"MemAvailable without a value",
       {{MEMINFO, "MemAvailable:\n"}},
       std::nullopt,
       0,
       12345,
       {"free_mem_bytes failed: missing field in 'MemAvailable:'"}},
      {"no meminfo",
       {{MEMINFO, ABSENT}},
       std::nullopt,
       0,
       12345,
       {"free_mem_bytes failed: No such file or directory"}},
      {"uptime truncates", {{UPTIME, "  7.99 1.0"}}, std::nullopt, 126418944, 7, {}},
      {"no uptime",
       {{UPTIME, ABSENT}},
       std::nullopt,
       126418944,
       0,
       {"uptime_secs failed: No such file or directory"}},
      {"uptime not a number",
       {{UPTIME, "soon 1.0\n"}},
       std::nullopt,
       126418944,
       0,
       {"uptime_secs failed: not a number: 'soon'"}},
      {"uptime empty",
       {{UPTIME, ""}},
       std::nullopt,
       126418944,
       0,
       {"uptime_secs failed: missing field in ''"}},
      {"uptime infinite",
       {{UPTIME, "inf 1"}},
       std::nullopt,
       126418944,
       0,
       {"uptime_secs failed: uptime out of range: 'inf'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto files = BASE_TREE;
    // Overrides go by path: a case that names only a thermal zone keeps the healthy meminfo and
    // uptime.
    for (const auto& [rel, content] : c.files) files[rel] = content;
    build_tree(root.path(), files);

    LogCapture logs;
    EXPECT_EQ(tel::get_cpu_temp_c(root.path()), c.temp_c);
    EXPECT_EQ(tel::get_free_mem_bytes(root.path()), c.mem_bytes);
    EXPECT_EQ(tel::get_uptime_secs(root.path()), c.uptime);
    // The count and the searches below work together: every expected warning is present and
    // nothing else was logged.
    EXPECT_EQ(logs.lines().size(), c.warnings.size());
    for (std::string expected : c.warnings) {
      if (const auto at = expected.find("{root}"); at != std::string::npos) {
        // 6 is the length of "{root}". The loop takes each warning by value so that the
        // placeholder can be replaced in a copy.
        expected.replace(at, 6, root.path().string());
      }
      EXPECT_TRUE(logs.contains(expected)) << expected;
    }
  }
}

TEST(Telemetry, DiskUseIsTruncatedToWholePercent) {
  TempDir dir;
  {
    // Three pages: one used is 33 %, not 33.3 or 34.
    ScopedMount tmpfs("tmpfs", dir.path(), "tmpfs", 0, "size=12k");
    // The empty file system counts as 0 % used. A one-byte file then takes a whole page: 1 of 3 is
    // 33.3, cut to 33, and 2 of 3 is 66.7, cut to 66 where rounding would give 67.
    EXPECT_EQ(tel::get_disk_used_pct(dir.path()), 0);
    write_file(dir.path() / "a", "x");
    EXPECT_EQ(tel::get_disk_used_pct(dir.path()), 33);
    write_file(dir.path() / "b", "x");
    EXPECT_EQ(tel::get_disk_used_pct(dir.path()), 66);
  }
  LogCapture logs;
  // No blocks means no percentage to divide out, so the answer is 0 and, unlike the missing path
  // below, nothing is logged.
  EXPECT_EQ(tel::get_disk_used_pct("/proc"), 0);  // a file system of no blocks at all
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(tel::get_disk_used_pct(dir.path() / "missing"), 0);
  EXPECT_TRUE(logs.contains("disk_used_pct failed: No such file or directory"));
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(Telemetry, CountsTheAuthorizedSet) {
  LogCapture logs;
  // Clears every table, so the first count runs with no set to list whatever was loaded before.
  nft_ok({"flush", "ruleset"});
  EXPECT_EQ(tel::get_wifi_clients_count(), 0);  // no table: the listing fails quietly

  nft_ok({"-f", "-"},
         "table inet taluvex {\n"
         "  set authorized_macs { type ether_addr; flags timeout; }\n"
         "}\n");
  EXPECT_EQ(tel::get_wifi_clients_count(), 0);
  // One element has a timeout and one has none; both must count, each once. 300 s is long enough
  // that the first doesn't expire before the count.
  nft_ok({"add", "element", "inet", "taluvex", "authorized_macs",
          "{ aa:bb:cc:dd:ee:01 timeout 300s, aa:bb:cc:dd:ee:02 }"});
  EXPECT_EQ(tel::get_wifi_clients_count(), 2);
  EXPECT_TRUE(logs.lines().empty());
}
