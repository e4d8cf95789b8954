// taluvex_pppoe: runs pppoe-server on the PPPoE VLAN and keeps its sessions in line with the
// subscriber accounts. It exits when the daemon dies, so that systemd restarts both.
#pragma once

#include <spdlog/logger.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/fmt.hpp"

namespace taluvex::pppoe {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds REAP_INTERVAL = 60s;  // between periodic reaps
inline constexpr std::chrono::seconds POLL = 2s;            // longest wait between passes
inline constexpr std::chrono::seconds IDLE_WAIT = 3600s;
inline constexpr std::chrono::seconds LAUNCH_TIMEOUT = 30s;
inline constexpr int PIDFILE_ATTEMPTS = 20;
inline constexpr std::chrono::milliseconds PIDFILE_INTERVAL = 250ms;
inline constexpr const char* SERVER_NAME = "pppoe-server";
inline constexpr const char* SESSION_NAME = "pppd";

// "taluvex-pppoe", the program's logger.
const std::shared_ptr<spdlog::logger>& logger();

// The whole service; the process's exit status.
int run();

// --- the daemon ---
// Creates the session directory (throws when it cannot), brings the VLAN up and writes the
// options and secrets files; a failure of those three is logged and the start goes on.
void prepare();
// Stops a daemon that the old pidfile still names, then removes the pidfile.
void clear_pidfile();
// Runs pppoe-server; true when it exited 0, otherwise its failure is logged.
bool launch(const std::vector<std::string>& argv,
            std::chrono::milliseconds timeout = LAUNCH_TIMEOUT);
// The live daemon's pid from the pidfile, read up to attempts times, interval apart; 0 when
// none was found.
std::int64_t await_pidfile(int attempts = PIDFILE_ATTEMPTS,
                           std::chrono::milliseconds interval = PIDFILE_INTERVAL);
bool daemon_alive(std::int64_t daemon_pid);
// SIGTERM to the daemon when it is still alive; no wait for its exit.
void stop_daemon(std::int64_t daemon_pid);

// --- the sessions ---
// Ends the pppd of every session whose account may no longer hold one. An unreadable
// database ends nothing.
void reap();
// The reload: the secrets block rewritten, then a reap.
void rewrite_and_reap();
// The periodic pass: the secrets block brought up to date (the file is replaced only when it
// changes), then a reap, so that an account that expired since the last reload cannot dial
// straight back in after its session is ended.
void periodic_pass();

}  // namespace taluvex::pppoe
