// The admin's start-up as the frame sees it: the listen port and log level it refuses to start
// without, the address it listens on (all addresses when the admin may have to be reached from
// the WAN) and the check of that choice against the live firewall. The page groups' part of
// start-up (their tables, the update recovery) is start.hpp's, beside the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/frame/admin.hpp"

namespace taluvex::admin::startup {

inline constexpr const char* DEFAULT_PORT = "8080";
// The command-line entry that re-renders and reloads the ruleset (and dnsmasq) when the live
// ruleset lags the WAN-admin gate.
inline constexpr const char* RULESET_FIX_COMMAND = "/usr/bin/taluvex-lan-repair";

// Whether a TALUVEX_LOG_LEVEL value names one of debug, info, warning, error and critical, in
// any case: the names the web server's log level takes too.
bool log_level_accepted(std::string_view raw);

// The listen port from TALUVEX_ADMIN_PORT (8080 when unset); none, with the reason on standard
// error, when it or TALUVEX_LOG_LEVEL is refused: the program then ends before it serves.
std::optional<int> read_environment();

// TALUVEX_ADMIN_HOST when set and not empty, else the box's LAN address.
std::string preferred_bind_host();

// Where the admin listens, and whether it is all addresses only because the preferred one was
// not there in time: then it is to move there once it comes, however late that is noticed.
struct BindChoice {
  std::string host;
  bool own_missing = false;
};

// The address to listen on: the primary LAN made sure of, the preferred address once it can
// be bound (else all addresses), and all addresses whenever the WAN-admin gate may open this
// boot. Each failure is a warning and start-up goes on.
BindChoice choose_bind_address(const std::string& preferred);

// Makes the firewall guard the port the admin is to listen on: a port other than the one
// recorded for the rules is recorded and the ruleset rendered and loaded for it. False, logged,
// when that could not be done (the record then put back): the admin must not listen on a port
// its rules leave open to the WAN and the customers' segments.
bool guard_port(int port);

// Compares the live ruleset's accept rule for the admin port from the WAN with the listen
// address and names a disagreement and its fix. Read-only; never throws.
void log_wan_admin_consistency(const std::string& bind_host, int port);

}  // namespace taluvex::admin::startup
