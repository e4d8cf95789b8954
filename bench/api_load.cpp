// Load on the router API emulator: 200 boards, each on its own address (20 segments of ten
// addresses), each logged in once and cycling add -> print -> set -> remove for a fixed time
// against the real program. Reports refused or reset connections, cycles per second, the
// latency of each command, and the service's threads and resident memory with the
// connections busy and idle. Runs inside the sandbox:
//   tests/support/sandbox build/bench/bench/api_load [seconds] [centralize]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/connection.hpp"
#include "api/server.hpp"
#include "api/wire.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/config/schema.hpp"
#include "common/lan/remote_vendos.hpp"

extern char** environ;

namespace api = taluvex::api;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FIRST_VLAN = 11;
constexpr int SEGMENTS = 20;
constexpr int BOARDS_PER_SEGMENT = 10;
constexpr const char* COMMANDS[] = {"add", "print", "set", "remove"};

void run_ok(const std::vector<std::string>& argv) {
  const auto r = taluvex::command::run(argv, {.timeout = std::chrono::seconds(30), .input = ""});
  if (!r.ok()) throw std::runtime_error(taluvex::command::describe(argv) + ": " + r.message());
}

void make_segment(int vlan) {
  const std::string ns = fmt::format("b{}", vlan);
  const std::string peer = ns + "p";
  const std::string box_iface = fmt::format("eth0.{}", vlan);
  run_ok({"ip", "netns", "add", ns});
  run_ok({"ip", "link", "add", box_iface, "type", "veth", "peer", "name", peer});
  run_ok({"ip", "addr", "add", fmt::format("10.0.{}.1/24", vlan), "dev", box_iface});
  run_ok({"ip", "link", "set", box_iface, "up"});
  run_ok({"ip", "link", "set", peer, "netns", ns});
  for (int host = 2; host < 2 + BOARDS_PER_SEGMENT; ++host) {
    run_ok({"ip", "-n", ns, "addr", "add", fmt::format("10.0.{}.{}/24", vlan, host), "dev", peer});
  }
  run_ok({"ip", "-n", ns, "link", "set", peer, "up"});
}

int socket_in(const std::string& ns) {
  int fd = -1;
  std::thread([&] {
    const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM, 0);
    if (nsfd >= 0) close(nsfd);
  }).join();
  return fd;
}

sockaddr_in address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// /proc/<pid>/status fields.
std::map<std::string, std::string> process_status(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

struct Board {
  int vlan = 0;
  std::string ip;
  int fd = -1;
  std::vector<double> latency_ms[4];
  long cycles = 0;
  int failures = 0;
  std::string failure;
};

class Exchange {
 public:
  Exchange(int fd, int stop_fd) : io_(fd, stop_fd, Clock::now()) { io_.set_authed(true); }
  // The reply's sentences up to the "!done".
  api::Reply request(const api::Sentence& words) {
    io_.send_all(api::encode_sentence(words));
    api::Reply reply;
    while (true) {
      reply.push_back(api::read_sentence(io_));
      if (!reply.back().empty() && reply.back()[0] == "!done") return reply;
    }
  }

 private:
  api::SocketIo io_;
};

void drive(Board& b, int stop_fd, const std::atomic<bool>& stop) {
  try {
    Exchange x(b.fd, stop_fd);
    const auto login = x.request({"/login", "=name=taluvex", "=password=k5m8p2t6"});
    if (login.size() != 1) throw std::runtime_error("login refused");
    for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      const std::string name = fmt::format("L{}X{}", b.ip, n);
      const api::Sentence steps[4] = {
          {"/ip/hotspot/user/add", "=name=" + name, "=limit-uptime=1h",
           "=comment=60m|5|Bench|120m"},
          {"/ip/hotspot/user/print", "?name=" + name, "=.proplist=.id,limit-uptime,comment"},
          {"/ip/hotspot/user/set", "", "=limit-uptime=2h", "=comment=60m|5|Bench|240m"},
          {"/ip/hotspot/user/remove", ""},
      };
      std::string id;
      for (int k = 0; k < 4; ++k) {
        api::Sentence words = steps[k];
        if (k >= 2) words[1] = "=.id=" + id;
        const auto start = Clock::now();
        const api::Reply reply = x.request(words);
        b.latency_ms[k].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (reply.front().front() == "!trap") throw std::runtime_error(reply.front().back());
        if (k == 0) id = reply.front().back().substr(5);
      }
      ++b.cycles;
    }
  } catch (const std::exception& e) {
    ++b.failures;
    b.failure = e.what();
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const bool centralize = argc > 2 && std::string(argv[2]) == "centralize";
  if (!std::filesystem::exists("/run/.taluvex-sandbox")) {
    std::fprintf(stderr, "run inside tests/support/sandbox\n");
    return 2;
  }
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
  posix_spawn_file_actions_addopen(&actions, 1, "/run/api_load.log", O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* args[] = {const_cast<char*>(TALUVEX_API_BIN), nullptr};
  if (posix_spawn(&pid, TALUVEX_API_BIN, &actions, nullptr, args, environ) != 0) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto alone = process_status(pid);

  std::vector<Board> boards(SEGMENTS * BOARDS_PER_SEGMENT);
  int refused = 0;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    Board& b = boards[i];
    b.vlan = FIRST_VLAN + static_cast<int>(i) / BOARDS_PER_SEGMENT;
    b.ip = fmt::format("10.0.{}.{}", b.vlan, 2 + i % BOARDS_PER_SEGMENT);
    b.fd = socket_in(fmt::format("b{}", b.vlan));
    const sockaddr_in local = address(b.ip, 0);
    const sockaddr_in remote = address(fmt::format("10.0.{}.1", b.vlan), api::PORT);
    if (bind(b.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(b.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
      ++refused;
    }
  }

  const int stop_fd = eventfd(0, 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> drivers;
  const auto started = Clock::now();
  for (Board& b : boards) drivers.emplace_back(drive, std::ref(b), stop_fd, std::cref(stop));
  std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
  const auto busy = process_status(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
  stop = true;
  for (auto& t : drivers) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto idle = process_status(pid);

  long cycles = 0;
  int reset = 0;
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
  std::printf("service without connections: threads %s, VmRSS %s\n", alone.at("Threads").c_str(),
              alone.at("VmRSS").c_str());
  std::printf("service busy: threads %s, VmRSS %s\n",
              busy.count("Threads") ? busy.at("Threads").c_str() : "?",
              busy.count("VmRSS") ? busy.at("VmRSS").c_str() : "?");
  std::printf("service idle (connections open): threads %s, VmRSS %s\n",
              idle.count("Threads") ? idle.at("Threads").c_str() : "?",
              idle.count("VmRSS") ? idle.at("VmRSS").c_str() : "?");

  for (Board& b : boards) close(b.fd);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("service exit status: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
