// Traffic sampling: a baseline first, then byte differences; a counter that went back;
// temperatures and tracked connections over a fixture tree; and real traffic on a veth.
#include "session/sampling.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/db.hpp"
#include "common/firewall/nft.hpp"
#include "session/presence.hpp"
#include "session_support.hpp"

namespace fs = std::filesystem;
namespace st = taluvex::session::testing;
using taluvex::session::TrafficSampler;
using taluvex::testing::TempDir;
using taluvex::testing::write_file;

namespace {

// This is 40 seconds into a minute, as 1'800'000'000 divides by 60. A sample taken at MINUTE + 60
// is therefore expected under MINUTE + 20, the start of the minute it falls in, and not under the
// time of the call.
constexpr std::int64_t MINUTE = 1'800'000'040;

struct Sample {
  std::int64_t ts, rx, tx, clients, temp_c, conntrack;
  bool operator==(const Sample&) const = default;
};

// Reads the one-minute rows back oldest first. The order matters, because the tests compare rows
// by position.
std::vector<Sample> samples() {
  SQLite::Database conn = taluvex::db::open_db(true);
  SQLite::Statement q(conn,
                      "SELECT ts_unix, rx_bytes, tx_bytes, clients_max, temp_c, conntrack "
                      "FROM traffic_archive WHERE bucket='m1' ORDER BY ts_unix");
  std::vector<Sample> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
                   q.getColumn(3).getInt64(), q.getColumn(4).getInt64(),
                   q.getColumn(5).getInt64()});
  }
  return out;
}

// Lays out the two counter files of one interface as sysfs has them, newline included. Calling it
// again for the same interface replaces both figures, which is how a test lets time pass.
void counters(const fs::path& root, const std::string& iface, std::int64_t rx, std::int64_t tx) {
  const fs::path dir = root / "sys/class/net" / iface / "statistics";
  fs::create_directories(dir);
  write_file(dir / "rx_bytes", std::to_string(rx) + "\n");
  write_file(dir / "tx_bytes", std::to_string(tx) + "\n");
}

}  // namespace

TEST(Sampling, DeltasGaugesAndACounterGoingBack) {
  st::fresh_state();
  st::load_sets();
  // These three MACs are the 3 in the clients column of the expected rows.
  taluvex::nft::apply_authorized_changes({{"02:00:00:00:00:01", st::CONNECTED_S},
                                          {"02:00:00:00:00:02", st::CONNECTED_S},
                                          {"02:00:00:00:00:03", st::CONNECTED_S}},
                                         {});
  const TempDir root;
  counters(root.path(), "eth0", 10'000, 5'000);
  counters(root.path(), "eth0.12", 1'000, 500);
  const fs::path temp = root.path() / "sys/class/thermal/thermal_zone0/temp";
  fs::create_directories(temp.parent_path());
  write_file(temp, "47900\n");

  TrafficSampler sampler(root.path());
  sampler.sample(MINUTE);
  EXPECT_TRUE(samples().empty()) << "the first call takes the baseline";
  counters(root.path(), "eth0", 16'000, 6'000);
  sampler.sample(MINUTE + 60);
  counters(root.path(), "eth0", 4'000, 7'000);
  const fs::path count = root.path() / "proc/sys/net/netfilter/nf_conntrack_count";
  fs::create_directories(count.parent_path());
  write_file(count, "321\n");
  fs::remove(temp);
  sampler.sample(MINUTE + 120);
  counters(root.path(), "eth0", 4'500, 7'000);
  sampler.sample(MINUTE + 180);
  // First row: 16'000 - 10'000 received and 6'000 - 5'000 sent, with 47900 millidegrees cut to 47.
  // Second: the received counter fell from 16'000 to 4'000, so it gives 0 and not a negative
  // number, while the sent one still gives 1'000. Third: counting resumes from the lower figure,
  // 4'500 - 4'000. The removed temperature file and the count file not yet made both read as 0.
  EXPECT_EQ(samples(), (std::vector<Sample>{{MINUTE + 20, 6'000, 1'000, 3, 47, 0},
                                            {MINUTE + 80, 0, 1'000, 3, 0, 321},
                                            {MINUTE + 140, 500, 0, 3, 0, 321}}));
}

// A reading that fails (the trunk's counters, or a child's, unreadable) records nothing and
// keeps the last good baseline: the next sample holds only the bytes since then, not the
// counters' whole lifetime.
TEST(Sampling, AnUnreadableCounterKeepsTheBaseline) {
  st::fresh_state();
  const TempDir root;
  counters(root.path(), "eth0", 1'000'000, 2'000'000);
  TrafficSampler sampler(root.path());
  sampler.sample(MINUTE);
  const fs::path rx = root.path() / "sys/class/net/eth0/statistics/rx_bytes";
  write_file(rx, "gone\n");
  taluvex::testing::LogCapture logs;
  sampler.sample(MINUTE + 60);
  // The trunk is readable again here, but the child's empty tx_bytes still makes the whole sample
  // unusable, hence the second skip message.
  counters(root.path(), "eth0.12", 10, 10);
  write_file(root.path() / "sys/class/net/eth0.12/statistics/tx_bytes", "");
  counters(root.path(), "eth0", 1'000'600, 2'000'900);
  sampler.sample(MINUTE + 120);
  EXPECT_TRUE(samples().empty());
  EXPECT_EQ(logs.count("traffic history sample skipped: the WAN byte counters cannot be read"), 2u);
  counters(root.path(), "eth0.12", 100, 100);
  sampler.sample(MINUTE + 180);
  // One row covers everything since the baseline at MINUTE. The trunk gained 600 and 900 bytes;
  // the child was not there at the baseline, so its full 100 each way is taken off, leaving 500
  // and 800.
  const std::vector<Sample> stored = samples();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ts, MINUTE + 140);
  EXPECT_EQ(stored[0].rx, 500);
  EXPECT_EQ(stored[0].tx, 800);
}

// A segment deleted between two samples (or its link made again, counting from 0): the bytes
// it carried in its lifetime were never the internet's and stay out of the history.
TEST(Sampling, ASegmentGoneOrMadeAgainIsNoTraffic) {
  st::fresh_state();
  const TempDir root;
  counters(root.path(), "eth0", 30'000'000, 25'000'000);
  counters(root.path(), "eth0.12", 20'000'000, 20'000'000);
  write_file(root.path() / "sys/class/net/eth0.12/ifindex", "12\n");
  TrafficSampler sampler(root.path());
  sampler.sample(MINUTE);
  // The trunk gains only 100 received bytes while the child's 20'000'000 vanish. Taking a missing
  // child as a drop to 0 would credit those millions to the WAN.
  fs::remove_all(root.path() / "sys/class/net/eth0.12");
  counters(root.path(), "eth0", 30'000'100, 25'000'000);
  sampler.sample(MINUTE + 60);
  counters(root.path(), "eth0.12", 1'000, 2'000);
  write_file(root.path() / "sys/class/net/eth0.12/ifindex", "13\n");
  // The trunk grows by exactly what the new link has counted, 1'000 received and 2'000 sent. Each
  // direction is taken off its own counterpart, so both come to 0.
  counters(root.path(), "eth0", 30'001'100, 25'002'000);
  sampler.sample(MINUTE + 120);
  const std::vector<Sample> stored = samples();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].rx, 100);
  EXPECT_EQ(stored[0].tx, 0);
  EXPECT_EQ(stored[1].rx, 0);
  EXPECT_EQ(stored[1].tx, 0);
}

TEST(Sampling, TrafficOnTheWan) {
  st::fresh_state();
  st::host({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "wan0"});
  st::host({"ip", "netns", "add", "wan"});
  // With the peer in another namespace, packets for its address have to cross the link and so move
  // eth0's counters.
  st::host({"ip", "link", "set", "wan0", "netns", "wan"});
  st::host({"ip", "-n", "wan", "addr", "add", "192.168.77.2/24", "dev", "wan0"});
  st::host({"ip", "-n", "wan", "link", "set", "wan0", "up"});
  st::host({"ip", "addr", "add", "192.168.77.1/24", "dev", "eth0"});
  st::host({"ip", "link", "set", "eth0", "up"});
  TrafficSampler sampler;
  sampler.sample(MINUTE);
  taluvex::session::probe_clients({"192.168.77.2"});
  // A link-layer address in the neighbour table means the peer has answered, so bytes have gone
  // both ways before the second sample.
  ASSERT_TRUE(st::eventually([] {
    return st::host({"ip", "neigh", "show", "dev", "eth0"}).find("lladdr") != std::string::npos;
  }));
  sampler.sample(MINUTE + 60);
  ASSERT_EQ(samples().size(), 1u);
  EXPECT_GT(samples()[0].rx, 0);
  EXPECT_GT(samples()[0].tx, 0);
  // Deleting the namespace destroys wan0, and eth0 with it as the other end of the pair, which
  // frees the name.
  st::host({"ip", "netns", "delete", "wan"});
}
