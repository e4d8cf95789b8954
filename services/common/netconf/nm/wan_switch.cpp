// Switching the WAN between DHCP, static and PPPoE. At start-up NetworkManager may settle on
// any WAN profile that matches eth0's state (a stale DHCP lease, say) before autoconnect runs,
// so after a successful switch the other modes' profiles are deleted: with one profile left
// there is nothing to choose between.
#include <chrono>

#include "common/base/text.hpp"
#include "common/netconf/nm.hpp"
#include "common/netconf/nm/internal.hpp"

namespace taluvex::nm {

namespace {

using internal::logger;
using Args = std::vector<std::string>;

constexpr std::chrono::seconds UP_TIMEOUT{30};
constexpr std::chrono::seconds PPPOE_UP_TIMEOUT{45};

// Updates the profile in place when it exists, else creates it bound to eth0.
Result ensure_profile(const char* profile, const char* type, const Args& update,
                      const Args& create) {
  Args args;
  if (profile_exists(profile)) {
    args = {"connection", "modify", profile};
    args.insert(args.end(), update.begin(), update.end());
  } else {
    args = {"connection", "add", "type", type, "con-name", profile, "ifname", WAN_IFACE};
    args.insert(args.end(), create.begin(), create.end());
  }
  const CommandResult r = nmcli(args);
  return {r.exit_status == 0, r.err};
}

void set_autoconnect_for(std::string_view active_profile) {
  for (const char* name : WAN_PROFILES) {
    if (!profile_exists(name)) continue;
    nmcli({"connection", "modify", name, "connection.autoconnect",
           name == active_profile ? "yes" : "no"});
  }
}

Result switch_to(const char* profile, const Result& written, std::chrono::seconds up_timeout) {
  if (!written.ok) return written;
  set_autoconnect_for(profile);
  const CommandResult up = nmcli({"connection", "up", profile}, up_timeout);
  if (up.exit_status != 0) return {false, up.err};
  delete_inactive_wan(profile);
  return {true, up.err};
}

}  // namespace

Result apply_dhcp() {
  // An update returns the profile to automatic addressing and clears any static values.
  const Result written =
      ensure_profile(WAN_PROFILE_DHCP, "ethernet",
                     {"ipv4.method", "auto", "ipv4.addresses", "", "ipv4.gateway", "", "ipv4.dns",
                      "", "connection.autoconnect", "yes"},
                     {"ipv4.method", "auto", "connection.autoconnect", "yes"});
  return switch_to(WAN_PROFILE_DHCP, written, UP_TIMEOUT);
}

Result apply_static(const std::string& address, const std::string& gateway,
                    const std::vector<std::string>& dns_list) {
  const std::string dns_csv = text::join(dns_list, ",");
  const Args settings = {
      "ipv4.method", "manual", "ipv4.addresses",         address, "ipv4.gateway", gateway,
      "ipv4.dns",    dns_csv,  "connection.autoconnect", "no"};
  const Result written = ensure_profile(WAN_PROFILE_STATIC, "ethernet", settings, settings);
  return switch_to(WAN_PROFILE_STATIC, written, UP_TIMEOUT);
}

Result apply_pppoe(const std::string& username, const std::string& password) {
  const Args settings = {"pppoe.username",         username, "pppoe.password", password,
                         "connection.autoconnect", "no"};
  const Result written = ensure_profile(WAN_PROFILE_PPPOE, "pppoe", settings, settings);
  return switch_to(WAN_PROFILE_PPPOE, written, PPPOE_UP_TIMEOUT);
}

void delete_inactive_wan(std::string_view keep) {
  for (const char* name : WAN_PROFILES) {
    if (name == keep || !profile_exists(name)) continue;
    const CommandResult r = nmcli({"connection", "delete", name});
    if (r.exit_status != 0) {
      logger()->warn("delete inactive {} failed: {}", name, r.err);
    } else {
      logger()->info("deleted inactive WAN profile {}", name);
    }
  }
}

}  // namespace taluvex::nm
