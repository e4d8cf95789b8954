// The package update tests' world, inside the sandbox only: real apt against a signed
// repository served over HTTP from the test process, with nothing ever installed on this
// machine (dpkg stood in for, /usr read-only), and systemd-run starting its command detached.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace httplib {
class Server;
}  // namespace httplib

namespace taluvex::testing {

// tests/support/dpkg-stand-in bound over /usr/bin/dpkg, and /usr made read-only, for as long
// as it lives: calls that would change the system are recorded and answered (and dpkg's status
// kept as dpkg would keep it for the package files handed over), the others go to the real
// dpkg. The constructor proves both (the stand-in answers, an unpack never reaches
// the real dpkg, /usr refuses a write) and throws otherwise, so no test runs apt without it.
class DpkgStandIn {
 public:
  static constexpr const char* DIR = "/run/taluvex-dpkg";

  struct Deb {
    std::string path;
    std::string sha256;
    std::string package;
    std::string version;
  };

  DpkgStandIn();
  ~DpkgStandIn();
  DpkgStandIn(const DpkgStandIn&) = delete;
  DpkgStandIn& operator=(const DpkgStandIn&) = delete;

  // The arguments of every call answered here (passed-on ones are not recorded).
  std::vector<std::vector<std::string>> calls() const;
  // Every package file named in those calls, in order.
  std::vector<Deb> debs() const;
  // Install or unpack of this version fails / hangs (the hanging pid: hanging_pid()).
  void fail(const std::string& version) const;
  void hang(const std::string& version) const;
  // Configuring this version fails, leaving it half-configured.
  void fail_configure(const std::string& version) const;
  std::optional<pid_t> hanging_pid() const;
  // Install or unpack of this version waits, once it has begun (holding()), for release().
  void hold(const std::string& version) const;
  bool holding() const;
  void release() const;
  void forget() const;  // the record of calls, and the failures, hangs and holds (not the status)

 private:
  std::vector<std::unique_ptr<ScopedMount>> mounts_;
};

// A signed repository of the system's package served on 127.0.0.1 by a thread of this
// process (the gpg-agent of its signing keys ended once they signed), and this sandbox made an apt host for
// it: tmpfs on /var/cache and /var/log, an
// empty dpkg database and apt state under /var/lib, the host's apt sources gone, the key's
// keyring at /etc/apt/keyrings/taluvex.gpg and the source file written (write_source).
class AptRepo {
 public:
  static constexpr const char* KEYRING = "/etc/apt/keyrings/taluvex.gpg";

  AptRepo(const DpkgStandIn& dpkg, const std::vector<std::string>& versions);
  ~AptRepo();
  AptRepo(const AptRepo&) = delete;
  AptRepo& operator=(const AptRepo&) = delete;

  std::string uri() const;  // "http://127.0.0.1:PORT/"
  // Where its keys' homes, its packages and its index are.
  std::filesystem::path work_dir() const;
  // The source file of the image, with extra deb822 lines (options), Signed-By the keyring.
  void write_source(const std::string& extra_lines = "") const;
  // Another repository beside it, under NAME/, offering these versions with an index nobody
  // signed; its URI.
  std::string serve_unsigned(const std::string& name, const std::vector<std::string>& versions) const;
  // The installed keyring replaced by the public key of another key.
  void install_other_key() const;
  // InRelease signed anew by another key (the index unchanged).
  void resign_with_other_key();
  // The served package of a version rebuilt with other contents after it was indexed.
  void alter(const std::string& version) const;
  std::string sha256(const std::string& version) const;
  std::filesystem::path package(const std::string& version) const;
  // Every answer from now on waits for release(); silence(): none comes while this lives.
  void hold();
  void release();
  void silence();
  std::size_t requests() const;
  // Requests of the signed index (InRelease): one for each apt-get update.
  std::size_t index_requests() const;

 private:
  void script(const std::vector<std::string>& args) const;
  // The key of this name's home in the work folder, its public keyring written there as
  // keyring; made once per test program, and copied.
  void key(const std::string& home, const std::string& keyring) const;
  // The package of the version holding mark, in repo's pool; built once per test program.
  void add_package(const std::filesystem::path& repo, const std::string& version,
                   const std::string& mark) const;

  TempDir work_;
  std::filesystem::path root_;
  std::vector<std::unique_ptr<ScopedMount>> mounts_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool held_ = false;
  bool silent_ = false;
  bool stopping_ = false;
  std::size_t requests_ = 0;
  std::size_t index_requests_ = 0;
};

// systemd-run as far as the tests need it: it starts the command after its options in a
// session of its own and refuses a --unit name whose command still runs ("Failed to start
// transient service unit: Unit NAME.service already exists.", status 1). As systemd does, it
// waits for the command of a Type=oneshot unit to end unless given --no-block (status 1 when
// the command failed). Each call is in the fake's log as usual.
void systemd_run_stand_in(FakeCommands& fake);
// The pid of the last command started under that unit name, when it still runs.
std::optional<pid_t> unit_running(const FakeCommands& fake, const std::string& unit);
// Waits up to the limit for the unit's command to end; false when it still runs.
bool wait_unit_gone(const FakeCommands& fake, const std::string& unit,
                    std::chrono::seconds limit);
// The gpg-agent processes running now (on this machine, not only this sandbox).
std::vector<pid_t> gpg_agents();
// SIGKILL to every process of the session led by pid, as systemd stops a unit's cgroup.
void kill_session(pid_t leader);

}  // namespace taluvex::testing
