// What the supervisor's tests share: processes under a chosen name (a session's pppd is a
// sleeping process started as "pppd"), the fake pppoe-server's daemon, and the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "built.hpp"
#include "coin/daemon_process.hpp"
#include "support.hpp"

namespace taluvex::pppoe::testing {

inline const std::string PPPOE_BIN = taluvex::testing::built("taluvex_pppoe");
using taluvex::coin::testing::DaemonProcess;
using namespace std::chrono_literals;

// A sleeping process whose comm reads name (started through a link of that name to sleep).
// Killed and reaped at scope end.
class NamedProcess {
 public:
  explicit NamedProcess(const std::string& name);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // True when it ended (and was reaped) within limit.
  bool ends_within(std::chrono::seconds limit);

 private:
  taluvex::testing::TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Makes the fake pppoe-server start a daemon (which writes pidfile_content instead of its
// pid when given) and stops that daemon at scope end, whatever the test did.
class FakeServer {
 public:
  explicit FakeServer(const taluvex::testing::FakeCommands& fake,
                      const std::optional<std::string>& pidfile_content = std::nullopt);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  // The daemon's real pid; 0 before it started.
  std::int64_t pid() const;
  bool running() const;

 private:
  const taluvex::testing::FakeCommands& fake_;
};

// A fresh state database with the accounts' table and PPPoE switched on (or off).
void fresh_state(bool enabled);

// The supervisor, once it supervises its daemon.
std::unique_ptr<DaemonProcess> start_supervising();

}  // namespace taluvex::pppoe::testing
