// The dashboard's host figures over fixture trees standing in for /proc and /sys; the shared
// CPU window driven with made-up times and a counting sleep; the health record's rounding and
// truncation; the WAN rates over made-up readings; the WAN/LAN collision check over given
// networks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/dashboard/byte_rates.hpp"
#include "admin/dashboard/health.hpp"
#include "admin/dashboard/host_metrics.hpp"
#include "admin/frame/shared_reading.hpp"
#include "admin/frame/wan_lan_collision.hpp"
#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "links.hpp"
#include "support.hpp"

namespace hm = taluvex::admin::host_metrics;
namespace health = taluvex::admin::health;
namespace fs = std::filesystem;
using taluvex::admin::ByteReading;
using taluvex::admin::NS_PER_SECOND;
using taluvex::admin::Rates;
using taluvex::admin::rates_between;
using taluvex::testing::add_quiet_link;
using taluvex::testing::LogCapture;
using taluvex::testing::remove_link;
using taluvex::testing::send_datagrams;
using taluvex::testing::TempDir;
using taluvex::testing::write_file;

namespace {

constexpr const char* ABSENT = "<absent>";

// The files of a fixture tree, relative to its root; ABSENT leaves one out.
using Tree = std::map<std::string, std::string>;

void build(const fs::path& root, const Tree& files) {
  for (const auto& [rel, content] : files) {
    if (content == ABSENT) continue;
    fs::create_directories((root / rel).parent_path());
    write_file(root / rel, content);
  }
}

std::string stat_of(const std::string& aggregate, const std::vector<std::string>& cores) {
  std::string text = "cpu  " + aggregate + "\n";
  for (std::size_t i = 0; i < cores.size(); ++i) {
    text += "cpu" + std::to_string(i) + " " + cores[i] + "\n";
  }
  return text + "intr 1 2 3\nctxt 99\n";
}

}  // namespace

TEST(DashHostMetrics, CpuBusyBetweenTwoSamples) {
  const struct Case {
    hm::CpuSample a;
    hm::CpuSample b;
    int pct;
  } cases[] = {
      {{100, 1000}, {150, 1100}, 50},   // 50 of 100 busy
      {{100, 1000}, {100, 1000}, 0},    // no time passed: no division
      {{100, 1000}, {300, 1100}, 0},    // more idle than time: 0, not negative
      {{100, 1000}, {50, 1100}, 100},   // idle went back: capped at 100
      {{0, 0}, {5, 8}, 38},             // 37.5 goes to the even 38
      {{0, 0}, {7, 8}, 12},             // 12.5 goes to the even 12
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hm::busy_pct(c.a, c.b), c.pct) << c.b.idle << "/" << c.b.total;
  }
}

TEST(DashHostMetrics, CpuReadersOverStatFiles) {
  TempDir root;
  const fs::path stat = root.path() / "proc/stat";
  fs::create_directories(stat.parent_path());

  // Four numbers: the fourth alone is idle. Five or more: idle plus iowait.
  write_file(stat, "cpu 10 0 0 80\n");
  hm::CpuSnapshot four = hm::read_cpu_snapshot(root.path());
  EXPECT_EQ(four.aggregate, (hm::CpuSample{80, 90}));
  write_file(stat, "cpu 10 0 0 80 5 1 1 0 0 0\n");
  EXPECT_EQ(hm::read_cpu_snapshot(root.path()).aggregate, (hm::CpuSample{85, 97}));

  // Three numbers is a failed read: 0, and no cores.
  write_file(stat, "cpu 1 2 3\ncpu0 1 2 3 4\n");
  LogCapture logs;
  taluvex::log::get("taluvex-admin")->set_level(spdlog::level::debug);
  EXPECT_EQ(hm::read_cpu_usage_pct(0, root.path()), 0);
  EXPECT_EQ(hm::read_cpu_all(0, root.path()), hm::CpuAll{});
  EXPECT_TRUE(logs.contains("cpu usage read failed: "));
  EXPECT_TRUE(logs.contains("cpu per-core read failed: "));
  taluvex::log::get("taluvex-admin")->set_level(spdlog::level::info);

  // Twelve cores come in numeric order; a core gone offline between the snapshots is left
  // out, one that only the second has is ignored; reading stops after the cpu lines.
  const std::vector<std::string> before(12, "0 0 0 100");
  hm::CpuSnapshot first;
  first.aggregate = hm::CpuSample{0, 0};
  hm::CpuSnapshot second;
  second.aggregate = hm::CpuSample{60, 100};
  for (int i = 11; i >= 0; --i) {
    const std::string label = "cpu" + std::to_string(i);
    first.cores.emplace_back(label, hm::CpuSample{100, 100});
    if (i != 7) second.cores.emplace_back(label, hm::CpuSample{200 - i, 200});
  }
  second.cores.emplace_back("cpu12", hm::CpuSample{0, 500});
  const hm::CpuAll all = hm::cpu_between(first, second);
  EXPECT_EQ(all.overall, 40);
  EXPECT_EQ(all.cores, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11}));

  write_file(stat, stat_of("0 0 0 100", before));
  const hm::CpuSnapshot read = hm::read_cpu_snapshot(root.path());
  ASSERT_EQ(read.cores.size(), 12U);
  EXPECT_EQ(read.cores[10].first, "cpu10");

  // A label that is not "cpu" and a number fails the per-core figures.
  hm::CpuSnapshot odd;
  odd.cores.emplace_back("cpuX", hm::CpuSample{1, 2});
  EXPECT_THROW(hm::cpu_between(odd, odd), std::invalid_argument);
}

TEST(DashHostMetrics, FileReadersAndTheirFallbacks) {
  const struct Case {
    const char* name;
    Tree files;
    double uptime;
    hm::MemInfo mem;
    std::optional<double> temp;
    std::optional<hm::Conntrack> conntrack;
  } cases[] = {
      {"healthy",
       {{"proc/uptime", "3661.25 100.5\n"},
        {"proc/meminfo", "MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 250 kB\n"},
        {"sys/class/thermal/thermal_zone0/temp", "48250\n"},
        {"proc/sys/net/netfilter/nf_conntrack_count", "5\n"},
        {"proc/sys/net/netfilter/nf_conntrack_max", "8\n"}},
       3661.25, {1024000, 256000}, 48.2, hm::Conntrack{5, 8, 62}},
      {"zones of 0 and below are skipped; 1000 reads as whole degrees",
       {{"sys/class/thermal/thermal_zone0/temp", "0\n"},
        {"sys/class/thermal/thermal_zone1/temp", "-5\n"},
        {"sys/class/thermal/thermal_zone2/temp", "1000\n"}},
       0.0, {0, 0}, 1000.0, std::nullopt},
      {"1001 is millidegrees; zone10 sorts before zone2",
       {{"sys/class/thermal/thermal_zone2/temp", "45\n"},
        {"sys/class/thermal/thermal_zone10/temp", "1001\n"},
        {"sys/class/thermal/thermal_zone1/temp", "garbage\n"}},
       0.0, {0, 0}, 1.0, std::nullopt},
      {"meminfo without MemAvailable; conntrack max 0",
       {{"proc/meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n"},
        {"proc/sys/net/netfilter/nf_conntrack_count", "7"},
        {"proc/sys/net/netfilter/nf_conntrack_max", "0"}},
       0.0, {2097152, 0}, std::nullopt, hm::Conntrack{7, 0, 0}},
      {"a broken MemAvailable keeps the total read before it",
       {{"proc/meminfo", "MemTotal: 4 kB\nMemAvailable: lots kB\n"},
        {"proc/uptime", "soon\n"},
        {"proc/sys/net/netfilter/nf_conntrack_count", "7"}},
       0.0, {4096, 0}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    build(root.path(), c.files);
    EXPECT_EQ(hm::read_uptime_seconds(root.path()), c.uptime);
    EXPECT_EQ(hm::read_meminfo(root.path()), c.mem);
    EXPECT_EQ(hm::read_cpu_temp_c(root.path()), c.temp);
    EXPECT_EQ(hm::read_conntrack(root.path()), c.conntrack);
  }
  EXPECT_EQ(hm::read_disk_usage("/no/such/path"), hm::DiskUsage{});
  const hm::DiskUsage real = hm::read_disk_usage("/");
  EXPECT_GT(real.total, 0);
  EXPECT_LE(real.used + real.free, real.total);
}

TEST(DashHostMetrics, DisplayTexts) {
  const struct {
    std::int64_t n;
    const char* text;
  } bytes[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1 KB"},
      {2560, "2 KB"},       {3584, "4 KB"},           {1048575, "1024 KB"},
      {1048576, "1 MB"},    {1610612736, "1.5 GB"},   {1073741824, "1.0 GB"},
  };
  for (const auto& c : bytes) EXPECT_EQ(hm::fmt_bytes(c.n), c.text) << c.n;
  const struct {
    double seconds;
    const char* text;
  } durations[] = {
      {59, "0m"},        {3600, "1h 0m"},  {86399, "23h 59m"},
      {86400, "1d 0h"},  {90061, "1d 1h"}, {3599.9, "59m"},
  };
  for (const auto& c : durations) EXPECT_EQ(hm::fmt_duration_short(c.seconds), c.text) << c.seconds;
}

TEST(DashHealth, RecordTruncatesMemoryAndDisk) {
  constexpr std::int64_t KB = 1024;
  const hm::CpuAll cpu{37, {12}};
  const struct Case {
    const char* name;
    hm::MemInfo mem;
    hm::DiskUsage disk;
    std::int64_t mem_pct;
    std::int64_t disk_pct;
    const char* mem_available;
  } cases[] = {
      {"999 parts in 1000 in use", {1000 * KB, 1024}, {100, 10, 90}, 99, 90, "1 KB"},
      {"no MemAvailable", {1000 * KB, 0}, {0, 0, 0}, 100, 0, "0 B"},
      {"meminfo unreadable", {0, 0}, {3, 1, 2}, 0, 66, "0 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const health::SystemHealth h = health::health_of(c.mem, c.disk, cpu, std::nullopt);
    EXPECT_EQ(h.mem_used_pct, c.mem_pct);
    EXPECT_EQ(h.disk_used_pct, c.disk_pct);
    EXPECT_EQ(h.mem_available, c.mem_available);
  }
  const nlohmann::ordered_json j =
      health::to_json(health::health_of({2048, 1024}, {4096, 1024, 3072}, cpu, std::nullopt));
  EXPECT_EQ(j.dump(),
            R"({"cpu_used_pct":37,"cpu_cores":[12],"cpu_temp_c":null,"mem_total":"2 KB",)"
            R"("mem_available":"1 KB","mem_used_pct":50,"disk_total":"4 KB","disk_free":"1 KB",)"
            R"("disk_used_pct":75})");
}

// The window takes its two-sample reading once for concurrent callers, then one snapshot a
// second at most, and samples twice again only after a minute without a snapshot.
TEST(DashHealth, CpuWindowSharesOneSample) {
  TempDir root;
  const fs::path stat = root.path() / "proc/stat";
  fs::create_directories(stat.parent_path());
  write_file(stat, stat_of("0 0 0 100", {"0 0 0 100"}));
  std::atomic<int> sleeps{0};
  health::CpuWindow window(root.path(), [&](double seconds) {
    EXPECT_EQ(seconds, health::CPU_SAMPLE_S);
    ++sleeps;
    // The second snapshot: 100 more ticks, 25 of them busy.
    write_file(stat, stat_of("25 0 0 175", {"50 0 0 150"}));
  });
  const std::int64_t t0 = 1000 * NS_PER_SECOND;

  std::vector<std::thread> polls;
  std::vector<hm::CpuAll> answers(20);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    polls.emplace_back([&, i] { answers[i] = window.read(t0); });
  }
  for (std::thread& t : polls) t.join();
  EXPECT_EQ(sleeps, 1);
  for (const hm::CpuAll& a : answers) EXPECT_EQ(a, (hm::CpuAll{25, {50}}));

  // Within a second of the newer snapshot: the same figures, no read.
  write_file(stat, stat_of("100 0 0 200", {"100 0 0 200"}));
  EXPECT_EQ(window.read(t0 + NS_PER_SECOND / 2), (hm::CpuAll{25, {50}}));
  // A second on: a new snapshot, the figures between the two kept ones (75 busy of 100).
  EXPECT_EQ(window.read(t0 + 2 * NS_PER_SECOND), (hm::CpuAll{75, {50}}));
  EXPECT_EQ(sleeps, 1);
  // A minute without a snapshot: two samples again.
  EXPECT_EQ(window.read(t0 + 70 * NS_PER_SECOND), (hm::CpuAll{0, {0}}));
  EXPECT_EQ(sleeps, 2);

  fs::remove(stat);
  EXPECT_EQ(window.read(t0 + 80 * NS_PER_SECOND), hm::CpuAll{});
}

TEST(DashHealth, WanRatesOverMadeUpReadings) {
  const std::int64_t s = NS_PER_SECOND;
  const ByteReading start{5'000'000, 1'000'000, 100 * s};
  EXPECT_EQ(rates_between(std::nullopt, start), Rates{});
  // About 1,000,000 bytes over 2 s.
  const ByteReading two_s{6'000'000, 1'250'000, 102 * s};
  EXPECT_EQ(rates_between(start, two_s), (Rates{4000, 1000}));
  // 61 s after: 0; a second after that one: a normal rate again.
  const ByteReading late{7'000'000, 1'250'000, 163 * s};
  EXPECT_EQ(rates_between(two_s, late), Rates{});
  EXPECT_EQ(rates_between(late, {7'125'000, 1'250'000, 164 * s}), (Rates{1000, 0}));
  // A counter that went down (an interface reset) reads 0 in its direction only.
  EXPECT_EQ(rates_between(late, {10, 1'375'000, 164 * s}), (Rates{0, 1000}));
  // No time passed, or time went back.
  EXPECT_EQ(rates_between(late, {8'000'000, 2'000'000, 163 * s}), Rates{});

  const health::WanThroughput capped = health::throughput_of({4000, 30}, 64, 0);
  EXPECT_EQ(capped, (health::WanThroughput{4000, 30, 64, 20000, 100, 0}));
  EXPECT_EQ(health::to_json(health::throughput_of({}, 0, 0)).dump(),
            R"({"down_kbps":0,"up_kbps":0,"down_cap_kbps":50000,"up_cap_kbps":20000,)"
            R"("down_pct":0,"up_pct":0})");
}

// The gauge over the real counters: a segment's link deleted between two readings, whose
// bytes the trunk counted too (each datagram goes out of both here), shows no traffic.
TEST(DashHealth, ASegmentGoneBetweenTwoReadingsIsNoTraffic) {
  taluvex::testing::fresh_db();
  add_quiet_link("eth0", "wanp", "192.0.2.1/24", "192.0.2.99");
  add_quiet_link("eth0.12", "v12p", "10.0.12.1/24", "10.0.12.99");
  for (const char* to : {"192.0.2.99", "10.0.12.99"}) send_datagrams(to, 50);
  taluvex::clock::pin_monotonic(1'000 * NS_PER_SECOND);
  EXPECT_EQ(health::get_wan_throughput().up_kbps, 0);
  remove_link("eth0.12");
  taluvex::clock::advance_monotonic(NS_PER_SECOND);
  EXPECT_EQ(health::get_wan_throughput(), health::throughput_of({}, 0, 0));
  // The WAN's own traffic still shows.
  send_datagrams("192.0.2.99", 50);
  taluvex::clock::advance_monotonic(NS_PER_SECOND);
  EXPECT_GT(health::get_wan_throughput().up_kbps, 80);
  taluvex::clock::unpin_monotonic();
  remove_link("eth0");
}

// Callers inside the kept reading's age share it; callers that come while one is taken wait
// for it and share it too; a failed take leaves the kept one and its waiters try again.
TEST(DashHealth, SharedReadingSharesWhatIsInFlight) {
  taluvex::admin::SharedReading<int> reading(NS_PER_SECOND);
  std::atomic<int> takes{0};
  std::atomic<bool> release{false};
  const auto slow = [&](const int* previous) {
    ++takes;
    while (!release) std::this_thread::yield();
    return previous == nullptr ? 1 : *previous + 1;
  };
  std::vector<std::thread> callers;
  std::vector<int> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = *reading.get(0, slow); });
  }
  while (takes == 0) std::this_thread::yield();
  release = true;
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(takes, 1);
  EXPECT_EQ(answers, std::vector<int>(8, 1));

  EXPECT_EQ(*reading.get(NS_PER_SECOND - 1, slow), 1);
  EXPECT_THROW(reading.get(NS_PER_SECOND, [](const int*) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(*reading.get(NS_PER_SECOND, slow), 2);
}

// With ServeKept, callers are answered from the kept reading while the next is taken on the
// reading's own thread (here held on a latch), which starts once; a failed take there keeps the
// old reading; a reading older than the bound is waited for, and so is every old one once the
// readings' threads are stopped.
TEST(DashHealth, SharedReadingServesTheKeptWhileTakingTheNext) {
  constexpr std::int64_t S = NS_PER_SECOND;
  LogCapture logs;
  std::atomic<int> takes{0};
  std::latch release(1);
  const auto next = [&](const int* previous) {
    ++takes;
    return previous == nullptr ? 1 : *previous + 1;
  };
  const auto held = [&](const int* previous) {
    ++takes;
    release.wait();
    return *previous + 1;
  };
  const auto failing = [&](const int*) -> int {
    ++takes;
    throw std::runtime_error("no counters");
  };
  taluvex::admin::SharedReading<int> reading(S, taluvex::admin::ServeKept{5 * S});

  EXPECT_EQ(*reading.get(0, next), 1);
  EXPECT_EQ(*reading.get(S, held), 1);
  EXPECT_EQ(*reading.get(S + S / 2, held), 1);
  release.count_down();
  // Half a second after the new reading was started: the kept one until it is in, then it.
  while (*reading.get(S + S / 2, next) != 2) std::this_thread::yield();
  EXPECT_EQ(takes, 2);

  EXPECT_EQ(*reading.get(3 * S, failing), 2);
  while (*reading.get(3 * S, next) != 3) std::this_thread::yield();
  EXPECT_EQ(takes, 4);
  EXPECT_TRUE(logs.contains("no counters"));

  EXPECT_EQ(*reading.get(8 * S, next), 4);
  EXPECT_EQ(takes, 5);

  // At the program's end: a reading found old is taken by its caller.
  taluvex::admin::stop_background_takes();
  EXPECT_EQ(*reading.get(10 * S, next), 5);
  EXPECT_EQ(takes, 6);
}

TEST(DashCollision, WanAgainstCustomerNetworks) {
  namespace admin = taluvex::admin;
  namespace rv = taluvex::remote_vendos;
  const auto wan = [](const std::string& address, int prefix) {
    return taluvex::nm::Ipv4Interface{*taluvex::ipv4::parse_address(address), prefix};
  };
  const auto segment = [](std::int64_t vlan, const char* subnet) {
    rv::Segment s;
    s.vlan = vlan;
    s.subnet = subnet;
    return s;
  };
  const auto lan = taluvex::ipv4::parse_network("10.0.10.0/24");
  const auto home = taluvex::ipv4::parse_network("192.168.1.0/24");

  admin::WanLanCollision one = admin::wan_lan_collision_of({wan("192.168.1.50", 24)}, home, {});
  EXPECT_EQ(admin::to_json(one).dump(),
            R"({"collision":true,"wan_ip":"192.168.1.50","wan_subnet":"192.168.1.0/24",)"
            R"("conflicts":[{"label":"your customer network","subnet":"192.168.1.0/24"}]})");

  const admin::WanLanCollision three = admin::wan_lan_collision_of(
      {wan("10.0.0.5", 16)}, lan,
      {segment(11, "10.0.11.0/24"), segment(12, " 10.0.12.7/24 "), segment(13, ""),
       segment(14, "bogus")});
  EXPECT_EQ(three.conflicts,
            (std::vector<admin::CollisionConflict>{{"your customer network", "10.0.10.0/24"},
                                                   {"sub-vendo VLAN 11", "10.0.11.0/24"},
                                                   {"sub-vendo VLAN 12", "10.0.12.0/24"}}));

  const admin::WanLanCollision twice =
      admin::wan_lan_collision_of({wan("10.0.10.9", 24), wan("10.0.10.77", 25)}, lan, {});
  EXPECT_EQ(twice.conflicts.size(), 1U);
  EXPECT_EQ(twice.wan_ip, "10.0.10.77");
  EXPECT_EQ(twice.wan_subnet, "10.0.10.0/25");

  EXPECT_EQ(admin::wan_lan_collision_of({}, lan, {}), admin::WanLanCollision{});
  EXPECT_EQ(admin::wan_lan_collision_of({wan("10.0.11.0", 30)}, lan, {}),
            admin::WanLanCollision{});
  EXPECT_EQ(admin::to_json(admin::WanLanCollision{}).dump(),
            R"({"collision":false,"wan_ip":null,"wan_subnet":null,"conflicts":[]})");
}
