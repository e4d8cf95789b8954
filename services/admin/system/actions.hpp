// The System page's form posts as decisions apart from HTTP: a unit restart and the reboot, the
// WAN mode, the timezone, the two remote-admin switches and the customers' DNS upstream. Each
// answers a flash or error key (or the rebooting page); the handlers turn it into the 303 back
// to /system (/network for the DNS upstream) and run it under the network lock, without the
// gate.
#pragma once

#include <string>
#include <string_view>

#include "admin/frame/network_outcome.hpp"

namespace taluvex::admin::system {

using network::Caller;
using network::Outcome;

inline constexpr const char* PAGE_PATH = "/system";
inline constexpr const char* REBOOTING_TEMPLATE = "rebooting.html";

// What the admin's own restart, the reboot and the later one-shots wait before they act, so
// that the answer reaches the browser first.
inline constexpr int SELF_DELAY_S = 2;
inline constexpr int RESTART_DELAY_S = 1;

// A unit of TALUVEX_SERVICES restarted (the admin itself through a delayed detached command);
// audited before the attempt. Throws when the detached command cannot be started.
Outcome restart_service(const Caller& caller, std::string_view unit);
// Audited, then `systemctl reboot` through a delayed detached command; the rebooting page.
Outcome reboot(const Caller& caller);

struct WanForm {
  std::string mode;
  std::string address;
  std::string gateway;
  std::string dns;
  std::string username;
  std::string password;  // never logged, audited or shown
};
// DHCP, a static address (handed on as address/prefix) or PPPoE through NetworkManager.
Outcome set_wan_mode(const Caller& caller, const WanForm& form);

// The host's zone through timedatectl, then /etc/timezone and the setting, then the services
// that read local time restarted one second later.
Outcome set_timezone(const Caller& caller, std::string_view zone);

// The switches: stored, the ruleset loaded from them, audited, the services restarted. A
// ruleset that fails to load puts the old value back (setting and file) and changes nothing.
Outcome set_wan_admin(const Caller& caller, std::string_view enabled);
Outcome set_sub_vendo_admin(const Caller& caller, std::string_view enabled);

// The customers' DNS upstream (the Google preset or up to three addresses), stored and made
// live in dnsmasq. Its keys belong on /network.
Outcome set_dns_upstream(const Caller& caller, std::string_view preset,
                         std::string_view custom_ips);

}  // namespace taluvex::admin::system
