// What the subscriber_link source files share and nothing outside them uses.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/fmt.hpp"
#include "common/base/ipv4.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::subscriber_link::internal {

const std::shared_ptr<spdlog::logger>& logger();

// A setting as the settings store answered it; none when it answered nothing.
using Setting = std::optional<settings_store::Value>;

// The derivations of the accessors, each with its fixed fallback.
std::int64_t int_or(const Setting& value, std::int64_t fallback);
ipv4::Network network_from(const Setting& subnet);
std::string server_ip_of(const ipv4::Network& net);
std::string pool_start_of(const ipv4::Network& net);
std::string vlan_iface_of(std::int64_t vlan);
std::vector<std::string> dns_from(const Setting& dns);

// The options file for these DNS servers: pppd reads it as root, so only a strict dotted quad
// becomes an ms-dns line (the others are left out with a warning; none left: the fallback
// pair).
std::string options_text(const std::vector<std::string>& servers);

// For code that changes something from the answer (the options file, the VLAN profile, the
// server's command line): the
// setting as a read that reports failure gives it; throws SettingsUnreadable when the
// database cannot be read, so that a locked or missing database never rewrites the segment
// to the defaults.
class SettingsUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
Setting read_checked(const char* key);

}  // namespace taluvex::subscriber_link::internal
