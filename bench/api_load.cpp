// Load on the router API emulator: 200 boards, each the board of its own segment (segments 11
// to 210: a segment takes logins from its recorded board alone), each logged in once and cycling add -> print -> set -> remove for a fixed time
// against the real program. Reports refused or reset connections, cycles per second, the
// latency of each command, the writes per second with their p99 beside a plain SQLite writer
// on the same file in the same run, and the service's threads and resident memory with the
// connections busy and idle. Runs inside the sandbox:
//   tests/support/sandbox build/bench/bench/api_load [seconds] [centralize]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.hpp"
#include "common/base/db.hpp"
#include "common/config/schema.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

// Handed to posix_spawn below, so the service inherits this process's environment.
extern char** environ;

using taluvex::api::testing::API_BIN;
using taluvex::api::testing::RosClient;
using taluvex::api::testing::Sentences;
using taluvex::api::testing::Words;
using Clock = std::chrono::steady_clock;

namespace {

// The VLAN number is also the third octet of the segment's addresses, so FIRST_VLAN + SEGMENTS - 1
// (here 210) has to stay below 256.
constexpr int FIRST_VLAN = 11;
constexpr int SEGMENTS = 200;
constexpr int BOARDS_PER_SEGMENT = 1;
// The order is that of the steps in drive() and of Board::latency_ms; the report pairs them by
// index alone.
constexpr const char* COMMANDS[] = {"add", "print", "set", "remove"};

void make_segment(int vlan) {
  std::vector<std::string> boards;
  for (int host = 2; host < 2 + BOARDS_PER_SEGMENT; ++host) {
    boards.push_back(fmt::format("10.0.{}.{}/24", vlan, host));
  }
  taluvex::testing::link_namespace(fmt::format("eth0.{}", vlan), fmt::format("10.0.{}.1/24", vlan),
                                   fmt::format("b{}", vlan), boards, "10.0.0.0/16",
                                   fmt::format("10.0.{}.1", vlan));
}

// /proc/<pid>/status fields.
std::map<std::string, std::string> process_status(pid_t pid) {
  // If the process is gone the stream does not open and the map comes back empty, which the report
  // shows as "?".
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Drops the tab after the colon, so "Threads:\t5" is stored as "5"; a value of blanks only
    // becomes empty, as npos erases it all.
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// Each board belongs to one driver thread while the load runs, and main() reads the results only
// after joining the threads, so the fields need no lock.
struct Board {
  int vlan = 0;
  std::string ip;
  std::unique_ptr<RosClient> client;
  std::vector<double> latency_ms[4];
  long cycles = 0;
  int failures = 0;
  std::string failure;
};

// A reply cut short by a closed connection lacks this last sentence; the check also proves the
// reply non-empty before drive() looks at its front.
bool ends_with_done(const Sentences& reply) {
  return !reply.empty() && !reply.back().empty() && reply.back()[0] == "!done";
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs one board until stop is set or something fails. Any exception ends the board's run and is
// kept as its failure, so a board counts at most one failure and never takes the process down.
void drive(Board& b, const std::atomic<bool>& stop) {
  try {
    if (b.client->login_plain().size() != 1) throw std::runtime_error("login refused");
    // The flag is looked at only between cycles, so a cycle under way still removes the user it
    // added.
    for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      const std::string name = fmt::format("L{}X{}", b.ip, n);
      const Words steps[4] = {
          {"/ip/hotspot/user/add", "=name=" + name, "=limit-uptime=1h",
           "=comment=60m|5|Bench|120m"},
          {"/ip/hotspot/user/print", "?name=" + name, "=.proplist=.id,limit-uptime,comment"},
          {"/ip/hotspot/user/set", "", "=limit-uptime=2h", "=comment=60m|5|Bench|240m"},
          {"/ip/hotspot/user/remove", ""},
      };
      std::string id;
      for (int k = 0; k < 4; ++k) {
        Words words = steps[k];
        // set and remove need the id that this cycle's add returned, so their second word stays
        // blank in the table and is filled in here.
        if (k >= 2) words[1] = "=.id=" + id;
        const auto start = Clock::now();
        const Sentences reply = b.client->request(words);
        // Recorded before the reply is judged, so the request that ends a board's run is in the
        // figures too.
        b.latency_ms[k].push_back(ms_since(start));
        if (!ends_with_done(reply)) throw std::runtime_error("connection lost");
        if (reply.front().front() == "!trap") throw std::runtime_error(reply.front().back());
        // The add's reply ends in a word such as "=ret=*1A"; cutting its first five characters
        // leaves "*1A". A shorter word throws and is caught as the board's failure.
        if (k == 0) id = reply.front().back().substr(5);
      }
      ++b.cycles;
    }
  } catch (const std::exception& e) {
    ++b.failures;
    b.failure = e.what();
  }
}

// Takes a copy because it sorts. With 200 values, p = 0.99 picks index 198; the min keeps p = 1
// inside the vector, and no values give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The yardstick: one thread with one kept connection writes what a board's cycle writes (a
// grant inserted with its router id, updated, deleted), one transaction per write, as fast as
// it can. Returns the latency of each write.
std::vector<double> plain_writer(std::chrono::seconds length) {
  SQLite::Database conn = taluvex::db::open_db();
  std::vector<double> latency_ms;
  const auto until = Clock::now() + length;
  for (long n = 0; Clock::now() < until; ++n) {
    const std::string name = fmt::format("PLAIN{}", n);
    auto start = Clock::now();
    std::int64_t id = 0;
    {
      // The router id is made from the row id, which exists only after the insert, so insert and
      // update share one transaction and count as one write. Row 26 gets "*1A".
      SQLite::Transaction txn(conn);
      taluvex::db::statement(conn,
                             "INSERT INTO guest_grants(vlan, ros_id, name, password, profile, "
                             "server, limit_uptime_s, comment, mac, expires_at, created_at, "
                             "updated_at) VALUES (99, '', ?, '', '', '', 3600, "
                             "'60m|5|Bench|120m', '', 7200, 1, 1)",
                             name)
          .exec();
      id = conn.getLastInsertRowid();
      taluvex::db::statement(conn, "UPDATE guest_grants SET ros_id = ? WHERE id = ?",
                             fmt::format("*{:X}", id), id)
          .exec();
      txn.commit();
    }
    latency_ms.push_back(ms_since(start));
    start = Clock::now();
    // No transaction is opened around this statement or the delete below, so SQLite commits each
    // on its own.
    taluvex::db::exec_in(conn,
                         "UPDATE guest_grants SET limit_uptime_s = 7200, comment = "
                         "'60m|5|Bench|240m', expires_at = 14400, updated_at = 2 WHERE vlan = 99 "
                         "AND ros_id = ?",
                         fmt::format("*{:X}", id));
    latency_ms.push_back(ms_since(start));
    start = Clock::now();
    taluvex::db::exec_in(conn, "DELETE FROM guest_grants WHERE vlan = 99 AND ros_id = ?",
                         fmt::format("*{:X}", id));
    latency_ms.push_back(ms_since(start));
  }
  return latency_ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const bool centralize = argc > 2 && std::string(argv[2]) == "centralize";
  if (!taluvex::testing::in_sandbox()) {
    std::fprintf(stderr, "run inside tests/support/sandbox\n");
    return 2;
  }
  // The write-ahead log and its shared-memory file go with the database, since a stale log must
  // not meet a new file of the same name.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::string(taluvex::db::DB_PATH) + suffix);
  }
  taluvex::schema::init_db();
  for (int v = FIRST_VLAN; v < FIRST_VLAN + SEGMENTS; ++v) {
    taluvex::remote_vendos::insert_row(v);
    if (centralize) taluvex::remote_vendos::set_centralize_vouchers(v, true);
    make_segment(v);
  }

  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Spawn actions run in the order they were added: standard output is first opened on the log,
  // then copied to standard error. Swapped, errors would go to the old output.
  posix_spawn_file_actions_addopen(&actions, 1, "/run/api_load.log", O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* args[] = {const_cast<char*>(API_BIN.c_str()), nullptr};
  if (posix_spawn(&pid, API_BIN.c_str(), &actions, nullptr, args, environ) != 0) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The baseline for threads and memory, taken after two seconds of start-up and before the first
  // board connects.
  const auto alone = process_status(pid);

  // Sized once and not resized while the drivers run, since each thread holds a reference to its
  // element.
  std::vector<Board> boards(SEGMENTS * BOARDS_PER_SEGMENT);
  int refused = 0;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    Board& b = boards[i];
    b.vlan = FIRST_VLAN + static_cast<int>(i) / BOARDS_PER_SEGMENT;
    b.ip = fmt::format("10.0.{}.{}", b.vlan, 2 + i % BOARDS_PER_SEGMENT);
    b.client = std::make_unique<RosClient>(fmt::format("b{}", b.vlan), b.ip,
                                           fmt::format("10.0.{}.1", b.vlan));
    if (!b.client->connected()) ++refused;
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> drivers;
  const auto started = Clock::now();
  for (Board& b : boards) drivers.emplace_back(drive, std::ref(b), std::cref(stop));
  // Half of a whole number of seconds is rounded down, so 21 waits 10 and 10. The rates divide by
  // the measured time, not by the argument.
  std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
  const auto busy = process_status(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
  stop = true;
  for (auto& t : drivers) t.join();
  // Taken after the joins, so it includes the last cycles the drivers finished after stop, which
  // are in the counts as well.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The boards still own their clients here, so this reading shows the cost of connections that
  // are open but quiet.
  const auto idle = process_status(pid);

  // A quarter of the load's length but at least two seconds: 20 gives 5, and 4 gives 2.
  const auto plain_length = std::chrono::seconds(std::max(seconds / 4, 2));
  const std::vector<double> plain = plain_writer(plain_length);

  long cycles = 0;
  int reset = 0;
  // The samples of all boards are pooled per command, because percentiles of single boards cannot
  // be averaged into one for the whole load.
  std::vector<double> all[4];
  for (const Board& b : boards) {
    cycles += b.cycles;
    reset += b.failures;
    if (b.failures) std::fprintf(stderr, "%s: %s\n", b.ip.c_str(), b.failure.c_str());
    for (int k = 0; k < 4; ++k)
      all[k].insert(all[k].end(), b.latency_ms[k].begin(), b.latency_ms[k].end());
  }
  std::printf("%zu boards on %d segments (%s), %.1f s\n", boards.size(), SEGMENTS,
              centralize ? "centralizing" : "grants", elapsed);
  std::printf("refused or reset connections: %d\n", refused + reset);
  std::printf("cycles: %ld (%.0f per second)\n", cycles, static_cast<double>(cycles) / elapsed);
  for (int k = 0; k < 4; ++k) {
    std::printf("%-7s p50 %.2f ms  p99 %.2f ms  (%zu)\n", COMMANDS[k], percentile(all[k], 0.50),
                percentile(all[k], 0.99), all[k].size());
  }
  std::vector<double> writes;
  // Index 1, the print, is left out as it only reads.
  for (const int k : {0, 2, 3}) writes.insert(writes.end(), all[k].begin(), all[k].end());
  std::printf("writes (add, set, remove): %.0f per second, p50 %.2f ms, p99 %.2f ms\n",
              static_cast<double>(writes.size()) / elapsed, percentile(writes, 0.50),
              percentile(writes, 0.99));
  std::printf(
      "plain SQLite writer, same file, after the boards (one kept connection, one transaction "
      "per write): %.0f per second, p50 %.3f ms, p99 %.3f ms\n",
      static_cast<double>(plain.size()) / std::chrono::duration<double>(plain_length).count(),
      percentile(plain, 0.50), percentile(plain, 0.99));
  const auto show = [](const char* when, const std::map<std::string, std::string>& status) {
    const auto field = [&](const char* key) {
      // The pointer leads into the map's own string, which outlives the printf. Memory values
      // already carry their unit from /proc.
      return status.count(key) ? status.at(key).c_str() : "?";
    };
    std::printf("service %s: threads %s, VmRSS %s (RssAnon %s, RssFile %s)\n", when,
                field("Threads"), field("VmRSS"), field("RssAnon"), field("RssFile"));
  };
  show("without connections", alone);
  show("busy", busy);
  show("idle (connections open)", idle);

  // Destroys the clients before the service is told to stop; the pooled figures were copied out
  // earlier.
  boards.clear();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // A service ended by a signal has no exit code and is shown as -1.
  std::printf("service exit status: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
