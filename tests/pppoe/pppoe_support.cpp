/*
 * Gives the tests processes to signal, a fake pppoe-server daemon, a clean state and the running
 * supervisor. A NamedProcess is a child of the test and is reaped here, while the fake daemon is
 * known only by the pid read from the fake commands' folder. fresh_state(true) has to come before
 * start_supervising, since a disabled supervisor idles and never logs the daemon's pid.
 */
#include "pppoe_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/base/text.hpp"
#include "common/subscribers/subscriber_accounts.hpp"

extern char** environ;

namespace taluvex::pppoe::testing {

NamedProcess::NamedProcess(const std::string& name) {
  // The kernel takes comm from the last part of the executed path, so the link's name shows, not
  // sleep.
  const std::filesystem::path link = dir_.path() / name;
  std::filesystem::create_symlink("/bin/sleep", link);
  const std::string seconds = "600";
  char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>(seconds.c_str()), nullptr};
  if (posix_spawn(&pid_, link.c_str(), nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start " + link.string());
  }
}

NamedProcess::~NamedProcess() {
  // Once reaped, the pid may belong to a stranger, so it must not be signalled again.
  if (reaped_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool NamedProcess::running() {
  if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

bool NamedProcess::ends_within(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

FakeServer::FakeServer(const taluvex::testing::FakeCommands& fake,
                       const std::optional<std::string>& pidfile_content)
    : fake_(fake) {
  taluvex::testing::write_file(fake.dir() / "pppoe-server.daemon", "");
  // An empty string still writes the file; only nullopt leaves the daemon to write its own pid.
  if (pidfile_content) {
    taluvex::testing::write_file(fake.dir() / "pppoe-server.pidfile", *pidfile_content);
  }
}

FakeServer::~FakeServer() {
  if (running()) kill(static_cast<pid_t>(pid()), SIGKILL);
}

std::int64_t FakeServer::pid() const {
  const std::filesystem::path file = fake_.dir() / "pppoe-server.real-pid";
  return text::parse_int(taluvex::testing::read_file(file)).value_or(0);
}

// The test for a pid above 0 comes first because kill with pid 0 addresses the caller's own
// process group and would succeed.
bool FakeServer::running() const { return pid() > 0 && kill(static_cast<pid_t>(pid()), 0) == 0; }

void fresh_state(bool enabled) {
  taluvex::testing::fresh_db();
  subscriber_accounts::init();
  if (enabled) taluvex::testing::put_config("pppoe_enabled", "True");
  std::filesystem::remove_all("/run/taluvex-pppoe");
  std::filesystem::remove("/etc/ppp/chap-secrets");
}

std::unique_ptr<DaemonProcess> start_supervising() {
  auto supervisor = std::make_unique<DaemonProcess>(PPPOE_BIN);
  if (!supervisor->wait_for("pppoe-server daemon pid=")) {
    throw std::runtime_error("the supervisor did not come up:\n" + supervisor->output());
  }
  return supervisor;
}

}  // namespace taluvex::pppoe::testing
