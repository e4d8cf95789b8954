// The admin's TCP port, one setting for the admin that listens on it and for the firewall
// rules that guard it. The operator sets it as TALUVEX_ADMIN_PORT in the admin's environment;
// the admin records it in the state database before it listens, and every program that renders
// or reads the rules (the firewall at boot, LAN repair, the session daemon) takes it from there,
// whatever their own environment holds.
#pragma once

#include <optional>
#include <string_view>

namespace taluvex::admin_port {

inline constexpr int DEFAULT_PORT = 8080;
inline constexpr const char* CONFIG_KEY = "admin_port";

// A TALUVEX_ADMIN_PORT value: a whole number text::parse_int takes, from 1 to 65535.
std::optional<int> parse(std::string_view raw);
// TALUVEX_ADMIN_PORT, DEFAULT_PORT when unset; none when it holds no port.
std::optional<int> from_environment();
// The port the admin recorded, DEFAULT_PORT before it ever did (or over a stored value that is
// no port); none when the database cannot be read.
std::optional<int> recorded();
// Records the port; throws the database's error.
void record(int port);

}  // namespace taluvex::admin_port
