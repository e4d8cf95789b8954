#include "common/base/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/base/clock.hpp"
#include "common/base/text.hpp"

namespace taluvex::command {

namespace {

// A child starts with its signals as a program started afresh has them: none blocked (the
// services block those they read from a signalfd) and none ignored (the services ignore
// SIGPIPE, and whatever started a service may have ignored others). Sets flags besides.
void default_signals(posix_spawnattr_t& attr, short flags) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF));
}

}  // namespace

std::string Result::message() const {
  for (const std::string* s : {&err, &out, &error}) {
    const std::string_view t = text::strip(*s);
    if (!t.empty()) return std::string(t);
  }
  return exit_code >= 0 ? fmt::format("exit status {}", exit_code) : std::string("failed");
}

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("spawn_detached: empty command");
  const std::string sh = find_program("sh");
  std::vector<std::string> words{"sh", "-c", "\"$@\" &", "sh"};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  cargv.reserve(words.size() + 1);
  for (const std::string& w : words) cargv.push_back(const_cast<char*>(w.c_str()));
  cargv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) throw std::system_error(errno, std::generic_category(), "open /dev/null");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int target = 0; target <= 2; ++target) {
    posix_spawn_file_actions_adddup2(&actions, null_fd, target);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  default_signals(attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, sh.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "spawn sh");
  // The intermediate shell exits as soon as it has started the command in the background.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> delayed_script(int delay_s, std::string_view script,
                                        const std::vector<std::string>& values) {
  std::vector<std::string> argv{"sh", "-c",
                                fmt::format("sleep {} && {}", delay_s, script), "sh"};
  argv.insert(argv.end(), values.begin(), values.end());
  return argv;
}

std::vector<std::string> delayed_command(int delay_s, const std::vector<std::string>& argv) {
  return delayed_script(delay_s, "exec \"$@\"", argv);
}

std::string describe(const std::vector<std::string>& argv) {
  std::string out;
  bool redact_next = false;
  for (const std::string& arg : argv) {
    if (!out.empty()) out.push_back(' ');
    const std::string low = text::lower(arg);
    const std::size_t eq = low.find('=');
    if (redact_next) {
      out += "***";
      redact_next = false;
    } else if (eq != std::string::npos && low.substr(0, eq).ends_with("password")) {
      out += arg.substr(0, eq + 1) + "***";
    } else {
      out += arg;
    }
    if (low.ends_with("password")) redact_next = true;
  }
  return out;
}

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : text::split(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin", ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// The child is started with posix_spawn, which shares the caller's memory until the exec
// (vfork-style): after a fork every page a thread of a busy multi-threaded service writes is
// copied and each copy flushes the TLB of every core running its threads, which made each
// command of the portal's request handlers cost the whole process tens of milliseconds.
// The child gets its own process group, the signals as default_signals leaves them, the
// three pipe ends as 0, 1 and 2 and no other descriptor.
class SpawnSetup {
 public:
  SpawnSetup(int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_adddup2(&actions_, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    posix_spawnattr_setpgroup(&attr_, 0);
    default_signals(attr_, POSIX_SPAWN_SETPGROUP);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }

  // The child's pid, or the error of the start or of the exec.
  int spawn(const char* path, char* const* argv, char* const* envp, pid_t& pid) const {
    return posix_spawn(&pid, path, &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

// Our environment with the given variables set: entries of the same names are left out.
std::vector<std::string> environment_with(const Environment& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(set.begin(), set.end(),
                                      [&](const auto& kv) { return kv.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(std::string(name).append("=").append(value));
  return out;
}

// A started child: its pid, the program that was run, and our ends of its three pipes.
struct Child {
  pid_t pid = -1;
  std::string path;
  Pipe in, out, err;
};

// Starts argv with pipes for its standard streams. Our end of its input is non-blocking, and
// closed at once when there is nothing to write. False, with r saying why, when it cannot be
// started.
bool spawn(const std::vector<std::string>& argv, const Options& options, const Environment& env,
           Child& child, Result& r) {
  if (argv.empty()) {
    r.not_found = true;
    r.error = "empty command";
    return false;
  }
  child.path = find_program(argv[0]);
  const std::string& path = child.path;
  if (path.empty() || access(path.c_str(), X_OK) != 0) {
    r.not_found = true;
    r.error = fmt::format("command not found: {}", argv[0]);
    return false;
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  Pipe& in = child.in;
  Pipe& out = child.out;
  Pipe& err = child.err;
  if (!in.open() || !out.open() || !err.open()) {
    r.not_found = true;
    r.error = fmt::format("pipe: {}", std::strerror(errno));
    return false;
  }
  std::vector<std::string> env_words;
  std::vector<char*> cenv;
  if (!env.empty()) {
    env_words = environment_with(env);
    cenv.reserve(env_words.size() + 1);
    for (std::string& e : env_words) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  if (const int failed =
          SpawnSetup(in.fd[0], out.fd[1], err.fd[1])
              .spawn(path.c_str(), cargv.data(), cenv.empty() ? environ : cenv.data(),
                     child.pid)) {
    // As a shell reports a program it cannot execute.
    r.not_found = true;
    r.exit_code = 127;
    r.error = fmt::format("could not execute {} ({})", path, std::strerror(failed));
    return false;
  }
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  if (options.input.empty()) in.close_end(1);
  return true;
}

// Writes the input and collects both output streams until the child has closed them, or
// marks r timed out at the deadline.
void pump(Child& child, const std::string& input, std::int64_t deadline, Result& r) {
  Pipe& in = child.in;
  Pipe& out = child.out;
  Pipe& err = child.err;
  std::size_t written = 0;
  char buf[8192];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    for (int f : {out.fd[0], err.fd[0]}) {
      if (f >= 0) fds[n++] = pollfd{f, POLLIN, 0};
    }
    if (in.fd[1] >= 0) fds[n++] = pollfd{in.fd[1], POLLOUT, 0};
    const std::int64_t left_ms = (deadline - clock::monotonic_ns()) / 1000000;
    if (left_ms <= 0) {
      r.timed_out = true;
      break;
    }
    const int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left_ms));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd[1]) {
        const ssize_t w = write(in.fd[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) in.close_end(1);
        continue;
      }
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out.fd[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (fds[i].fd == out.fd[0] ? out : err).close_end(0);
      }
    }
  }
}

// The child's process group, and the child itself: one that is not in its group (it has left
// it, or not reached it yet: under qemu-user posix_spawn is a plain fork, and a child can hang
// before its setpgid) would otherwise outlive the time-out, and the wait for it never end.
void kill_child(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

// Waits for the child, killing it and its process group at the deadline, and says in r how it
// ended.
void reap(Child& child, std::int64_t deadline, const Options& options, Result& r) {
  const pid_t pid = child.pid;
  if (r.timed_out) kill_child(pid);
  child.in.close_end(1);

  int status = 0;
  while (true) {
    if (!r.timed_out) {
      // The streams are closed; the child may still linger (it closed them itself).
      const std::int64_t left_ms = (deadline - clock::monotonic_ns()) / 1000000;
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (left_ms <= 0) {
        r.timed_out = true;
        kill_child(pid);
        continue;
      }
      usleep(1000);
      continue;
    }
    if (waitpid(pid, &status, 0) == pid || errno != EINTR) break;
  }
  if (r.timed_out) {
    r.exit_code = -1;
    r.error = fmt::format("timed out after {} ms", options.timeout.count());
  } else if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    if (r.exit_code == 127 && r.out.empty() && r.err.empty()) {
      r.not_found = true;
      r.error = fmt::format("could not execute {}", child.path);
    } else if (r.exit_code != 0) {
      r.error = fmt::format("exit status {}", r.exit_code);
    }
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
    r.error = fmt::format("killed by signal {}", r.term_signal);
  }
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
  return run(argv, options, {});
}

Result run(const std::vector<std::string>& argv, const Options& options, const Environment& env) {
  Result r;
  Child child;
  // The limit runs from before the start: once the command is seen running (a test that moves
  // a pinned clock on at that moment, say), its deadline is set.
  const std::int64_t deadline = clock::monotonic_ns() + options.timeout.count() * 1000000;
  if (!spawn(argv, options, env, child, r)) return r;
  pump(child, options.input, deadline, r);
  reap(child, deadline, options, r);
  return r;
}

}  // namespace taluvex::command
