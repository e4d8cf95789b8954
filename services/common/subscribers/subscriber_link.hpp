// The PPPoE segment: its settings, the NetworkManager VLAN profile that carries it on the
// trunk, the pppd options file and pppoe-server's command line, and the session files that
// pppd's link hooks keep. The settings are read afresh on every call: the next call sees what
// the admin saved.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/ipv4.hpp"

namespace taluvex::subscriber_link {

inline constexpr const char* TRUNK_IFACE = "eth0";
inline constexpr std::uint32_t POOL_FIRST_OCTET = 10;
inline constexpr const char* FALLBACK_SUBNET = "10.0.100.0/24";
inline constexpr std::int64_t FALLBACK_VLAN_ID = 100;
inline constexpr std::int64_t FALLBACK_MAX_SESSIONS = 30;
// The pool runs from .10 to .254 of the /24: more sessions would hand out addresses of the
// next segment.
inline constexpr std::int64_t MAX_POOL_SESSIONS = 245;
const std::vector<std::string>& fallback_dns();  // 8.8.8.8, 1.1.1.1

inline constexpr const char* PROFILE_NAME = "taluvex-pppoe-vlan";
inline constexpr const char* OPTIONS_PATH = "/etc/ppp/taluvex-pppoe-options";
inline constexpr int MSS_CLAMP = 1440;
inline constexpr const char* SESSION_DIR = "/run/taluvex-pppoe";
inline constexpr const char* PIDFILE = "/run/taluvex-pppoe/pppoe-server.pid";

// Found on PATH on first use; "/usr/sbin/pppoe-server" when absent. (nmcli is the system's
// runner's, nm::NMCLI.)
const std::string& pppoe_server_bin();

// --- settings (never throw; each falls back to a fixed value of its own) ---
bool enabled();
// None when the database cannot be read: the supervisor must not take that for "disabled".
std::optional<bool> read_enabled();
std::int64_t vlan_id();
ipv4::Network network();
std::string subnet_str();
std::string server_ip();
std::string pool_start();
std::int64_t max_sessions();
std::string vlan_iface();
// One to three pieces of the pppoe_dns setting, in order; the fallback pair when none.
std::vector<std::string> dns_servers();

// --- the VLAN profile ---
// (ok, error): the error is nmcli's standard error as printed, "timeout" or "nmcli not found".
using Outcome = std::pair<bool, std::string>;
// Creates the profile with the wanted VLAN id and address, or rewrites its address; a profile
// with another VLAN id is recreated.
Outcome ensure_vlan_profile();
// ensure_vlan_profile, then brings the profile up.
Outcome apply_vlan();
// Takes the profile down and deletes it; (true, "") when it does not exist. When nmcli is
// missing or the probe times out, nothing more is run and that is the error.
Outcome remove_vlan_profile();

// --- pppd options and the server's command line ---
std::string render_options();
// Replaces the file atomically, mode 0644. Never throws.
Outcome write_options(const std::string& path = OPTIONS_PATH);
// pppoe-server -I <vlan iface> -L <server ip> -R <pool start> -N <sessions> -m 1440
// -O <options_path> -X <PIDFILE>; the session count is at most MAX_POOL_SESSIONS. Throws
// std::runtime_error when the database cannot be read: no launch on the defaults.
std::vector<std::string> server_argv(const std::string& options_path = OPTIONS_PATH);

// --- session files ---
struct Session {
  std::string iface;  // the file's name, "ppp..."
  std::string username;
  std::int64_t pid = 0;  // the session's pppd
  // When that pppd started (process_start); none in a file that does not record it.
  std::optional<std::int64_t> started;
};
// The sessions the link hooks recorded, in directory order; files that do not parse are
// skipped. Never throws.
std::vector<Session> read_sessions();
// Records a session as its link comes up ("<username> <pid> <started>\n", replaced
// atomically; without the third token when started is none) and forgets it as the link goes
// down (an absent file is fine). Throw std::system_error.
void write_session(const std::string& iface, const std::string& username, pid_t pid,
                   std::optional<std::int64_t> started);
void remove_session(const std::string& iface);

// When the process started, in clock ticks after boot (the 22nd field of /proc/<pid>/stat);
// none when there is no such process. With the pid it names one process for good: a pid that
// a process took over after another's exit comes with another start.
std::optional<std::int64_t> process_start(std::int64_t pid);

}  // namespace taluvex::subscriber_link
