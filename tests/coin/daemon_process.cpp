/*
 * Runs the coin daemon as a child process and gives the tests their view of it: its output, its
 * exit status and the database it writes. The child's stdout and stderr go to one file, which is
 * read afresh for each search, so waiting for a log line means polling that file. The exit status
 * can be collected from the kernel once only, so it is kept in status_, which running() and
 * wait_exit() share. The remaining helpers set up conditions around the daemon, such as config
 * values, a held write lock or a full disk, and read back the stored coins.
 */
#include "daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "common/base/db.hpp"
#include "common/base/text.hpp"

extern char** environ;

namespace taluvex::coin::testing {

namespace {

constexpr auto POLL_INTERVAL = 10ms;

// Later sources win: the INFO default, then the test's own environment, then the overrides. An
// inherited TALUVEX_LOG_LEVEL is skipped, since a quieter level would hide the INFO lines the
// tests wait for; only an override changes it.
std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env{{"TALUVEX_LOG_LEVEL", "INFO"}};
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos && entry.substr(0, eq) != "TALUVEX_LOG_LEVEL") {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [key, value] : overrides) env[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// "2026-01-02 03:04:05,678 INFO message" -> "INFO message"; other lines unchanged.
std::string without_time_stamp(const std::string& line) {
  // The stamp takes 23 characters and a space, so the message starts at index 24. The size test
  // comes first and keeps the fixed indexes in range.
  if (line.size() < 24 || line[4] != '-' || line[10] != ' ' || line[19] != ',') return line;
  return line.substr(24);
}

}  // namespace

DaemonProcess::DaemonProcess(const std::string& binary,
                             const std::map<std::string, std::string>& env,
                             const std::vector<std::string>& args)
    : output_path_(dir_.path() / "output") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Must follow the open of descriptor 1, as the actions run in order; both streams then share one
  // file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto env_strings = environment(env);
  // These pointers borrow from env_strings, which has to stay alive and unchanged until the spawn
  // returns.
  std::vector<char*> envp;
  for (const auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // In a session of its own, as systemd starts a service.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
}

DaemonProcess::~DaemonProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    wait_exit(10s);
  }
}

bool DaemonProcess::running() {
  if (status_) return false;
  int raw = 0;
  // WNOHANG returns 0 while the child lives. A match also reaps it, so the status must be stored
  // now.
  if (waitpid(pid_, &raw, WNOHANG) != pid_) return true;
  // Death by signal is reported as a shell does: SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return false;
}

bool DaemonProcess::wait_for(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (find(text) >= 0) return true;
    // Looks once more, because the daemon may have written the line between the search above and
    // its exit.
    if (!running()) return find(text) >= 0;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return false;
}

void DaemonProcess::signal(int sig) const { kill(pid_, sig); }

int DaemonProcess::wait_exit(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Past the limit the child is killed and reaped with a blocking wait, and -1 marks the
      // timeout, a value no real exit gives.
      kill(pid_, SIGKILL);
      int raw = 0;
      waitpid(pid_, &raw, 0);
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return *status_;
}

// Empty lines are dropped, so indexes from find() count only the lines kept here.
std::vector<std::string> DaemonProcess::lines() const {
  std::vector<std::string> out;
  for (const auto& line : text::split(output(), '\n')) {
    if (!line.empty()) out.push_back(without_time_stamp(line));
  }
  return out;
}

std::string DaemonProcess::output() const { return taluvex::testing::read_file(output_path_); }

// The search includes line from itself, and a negative from, such as an earlier miss, starts at 0.
int DaemonProcess::find(const std::string& text, int from) const {
  const auto all = lines();
  for (int i = std::max(from, 0); i < static_cast<int>(all.size()); ++i) {
    if (all[i].find(text) != std::string::npos) return i;
  }
  return -1;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return true;
}

bool wait_for_path(const std::filesystem::path& path, bool exists, std::chrono::seconds limit) {
  return eventually([&] { return std::filesystem::exists(path) == exists; }, limit);
}

void set_config(const std::string& key, const std::string& value) {
  auto conn = db::open_db();
  SQLite::Transaction tx(conn);
  SQLite::Statement upsert(conn,
                           "INSERT INTO config(key, value, updated_at) VALUES (?, ?, 0) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  upsert.bind(1, key);
  upsert.bind(2, value);
  upsert.exec();
  tx.commit();
}

std::vector<std::pair<std::int64_t, std::int64_t>> coin_rows() {
  auto conn = db::open_db(true);
  SQLite::Statement q(conn, "SELECT ts_unix, ts_monotonic_ns FROM coin_events ORDER BY id");
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  while (q.executeStep()) out.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getInt64());
  return out;
}

std::vector<std::int64_t> every(std::int64_t start, std::int64_t step, int count) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(start + i * step);
  return out;
}

void fill_disk(const std::filesystem::path& filler) {
  FILE* f = std::fopen(filler.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + filler.string());
  // Unbuffered, so a short write shows up at once instead of at a later flush.
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  // Single bytes use up what is left where a whole block no longer fits.
  while (std::fputc('x', f) != EOF) {
  }
  std::fclose(f);
  if (std::filesystem::space(filler.parent_path()).available != 0) {
    throw std::runtime_error("the disk still has room");
  }
}

WriteLock::WriteLock() : conn_(db::open_db()) {
  // IMMEDIATE takes the write lock here; a deferred transaction would take none until its first
  // write.
  txn_.emplace(conn_, SQLite::TransactionBehavior::IMMEDIATE);
}

// Destroying the uncommitted transaction rolls it back and frees the lock; a second call does
// nothing.
void WriteLock::release() { txn_.reset(); }

std::unique_ptr<DaemonProcess> start_watching(const std::map<std::string, std::string>& env) {
  auto daemon = std::make_unique<DaemonProcess>(COIN_FAKE_BIN, env);
  // Both lines are needed before a test injects edges or uses the socket. If one is missing, the
  // throw destroys daemon, which kills the child.
  if (!daemon->wait_for("watching for coin pulses on line 12 ...") ||
      !daemon->wait_for("ipc: listening on /run/taluvex/coin.sock")) {
    throw std::runtime_error("the coin daemon did not come up:\n" + daemon->output());
  }
  return daemon;
}

}  // namespace taluvex::coin::testing
