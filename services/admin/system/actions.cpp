/*
 * Carries out the System page's changes to the host: restarts, WAN mode, timezone, remote-admin
 * switches and customer DNS. Each action checks its input first, applies the change through a
 * command or a configuration module, writes an audit record and returns an Outcome holding a flash
 * key, an error key or a page. Restarts that would cut off the answer are handed to a detached,
 * delayed command. The switches share one path, flip, which restores the old value when the
 * ruleset does not load.
 */
#include "admin/system/actions.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/frame/constants.hpp"
#include "admin/frame/ipv4_forms.hpp"
#include "admin/network/lan_summaries.hpp"
#include "admin/network/overlap.hpp"
#include "admin/system/data.hpp"
#include "common/base/atomic_file.hpp"
#include "common/base/command.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::admin::system {

namespace {

using network::error;
using network::flash;
using network::record;

// Bounds how long a request waits for systemctl; past it restart_service answers with the general
// server error, not restart_failed.
constexpr std::chrono::seconds RESTART_TIMEOUT{15};
constexpr std::chrono::seconds TIMEDATECTL_TIMEOUT{10};
constexpr const char* ADMIN_UNIT = "taluvex-admin";
constexpr const char* TIMEZONE_FILE = "/etc/timezone";

// For log lines only: a caller without a known address shows as "?".
std::string address_of(const Caller& caller) { return caller.ip.value_or("?"); }

// The units restarted a second later in a session of their own, so that this answer is sent
// first; the admin, when it restarts too, last and only once they have. The outcome says so.
// The script is fixed text: no value of the request is in it.
Outcome restart_later(Outcome outcome, const char* units, bool admin_too) {
  // For the timezone the steps read "systemctl restart taluvex-session taluvex-portal && systemctl
  // restart taluvex-admin". The && keeps the admin running when the first restart fails.
  std::string steps = std::string("systemctl restart ") + units;
  if (admin_too) steps += std::string(" && systemctl restart ") + ADMIN_UNIT;
  command::spawn_detached(command::delayed_script(RESTART_DELAY_S, steps));
  // Set for either value, so the outcome tells its reader whether this very process is about to go
  // down.
  outcome.restarts_admin = admin_too;
  return outcome;
}

}  // namespace

// --- unit restart and reboot ---

Outcome restart_service(const Caller& caller, std::string_view unit) {
  // Only a name found in TALUVEX_SERVICES gets further, so a request cannot have some other unit
  // of the host restarted; an unknown name is refused before anything is recorded.
  const auto* known = std::find(TALUVEX_SERVICES.begin(), TALUVEX_SERVICES.end(), unit);
  if (known == TALUVEX_SERVICES.end()) return error("unknown_service");
  // Before the attempt: a restart that fails is on record too.
  record(caller, "system.service-restart", "service", std::string(unit));
  // The admin cannot wait for its own restart, since the process that should answer would be
  // stopped. It leaves the work to a detached command that waits SELF_DELAY_S seconds, and answers
  // at once.
  if (unit == ADMIN_UNIT) {
    logger()->warn("admin self-restart requested from {}", address_of(caller));
    command::spawn_detached(
        command::delayed_command(SELF_DELAY_S, {"systemctl", "restart", ADMIN_UNIT}));
    return network::restarting_admin(flash("admin_restarting"));
  }
  // Other units are restarted while the request waits, so the answer can tell a command that did
  // not run or finish in time (server) from one that ran and exited nonzero (restart_failed).
  const command::Result r =
      command::run({"systemctl", "restart", std::string(unit)}, {RESTART_TIMEOUT, {}});
  if (r.timed_out || r.not_found) {
    logger()->error("restart {} failed: {}", unit, r.error);
    return error("server");
  }
  if (r.exit_code != 0) {
    logger()->warn("systemctl restart {} rc={} stderr={}", unit, r.exit_code, text::strip(r.err));
    return error("restart_failed");
  }
  logger()->info("service {} restarted by admin", unit);
  return flash("service_restarted");
}

// The record and the log line come first because nothing can be written once the host goes down.
// The page is returned while the detached command is still waiting.
Outcome reboot(const Caller& caller) {
  record(caller, "system.reboot", "system");
  logger()->warn("admin requested reboot from {}", address_of(caller));
  command::spawn_detached(command::delayed_command(SELF_DELAY_S, {"systemctl", "reboot"}));
  return network::page(REBOOTING_TEMPLATE, {{"title", "Rebooting \u2014 Taluvex Admin"}});
}

// --- WAN mode ---

namespace {

// Shared ending of the three WAN modes. The switch has already been attempted when this runs, as
// its result is an argument; only a successful one is audited. On failure a port held by ifupdown
// gets its own key, and otherwise the detail depends on whether the previous WAN came back.
Outcome wan_applied(const Caller& caller, const nm::SwitchResult& result, const char* step,
                    const char* mode, const audit::Details& details) {
  if (!result.ok) {
    logger()->warn("{} failed: {}", step, result.message);
    if (nm::wan_held_by_ifupdown()) return error("wan_port_held");
    return error("wan_apply_failed", networks::wan_switch_failure_detail(result.previous_wan_back));
  }
  record(caller, "system.wan-mode", "wan", mode, details);
  return flash("wan_applied");
}

// Everything is checked before apply_static, so a bad field leaves the running WAN untouched. The
// order decides which error is shown when several fields are wrong: missing fields, address,
// gateway, the refusal by static_wan_refused, then DNS.
Outcome static_wan(const Caller& caller, const WanForm& form) {
  const std::string address(text::strip(form.address));
  const std::string gateway(text::strip(form.gateway));
  if (address.empty() || gateway.empty()) return error("static_missing");
  // nmcli takes a prefix length only: a mask is handed on as the prefix it stands for.
  const std::optional<std::string> cidr = ipv4_forms::normalise_cidr(address);
  if (!cidr) return error("invalid_address");
  if (!ipv4_forms::is_valid_ipv4(gateway)) return error("invalid_gateway");
  if (std::optional<Outcome> refused = networks::static_wan_refused(*cidr, gateway)) {
    return *refused;
  }
  std::vector<std::string> dns;
  for (const std::string& piece : text::split(form.dns, ',')) {
    const std::string_view entry = text::strip(piece);
    if (!entry.empty()) dns.emplace_back(entry);
  }
  for (const std::string& entry : dns) {
    if (!ipv4_forms::is_valid_ipv4(entry)) return error("invalid_dns");
  }
  // The audit record holds the normalised address, not the text that was typed.
  return wan_applied(caller, nm::apply_static(*cidr, gateway, dns), "apply_static", "static",
                     {{"address", *cidr}, {"gateway", gateway}, {"dns", dns}});
}

Outcome pppoe_wan(const Caller& caller, const WanForm& form) {
  const std::string username(text::strip(form.username));
  // The password is taken exactly as typed: blanks may be part of it.
  if (username.empty() || form.password.empty()) return error("pppoe_missing");
  // The details name only the username; the password goes to apply_pppoe and must stay out of the
  // record.
  return wan_applied(caller, nm::apply_pppoe(username, form.password), "apply_pppoe", "pppoe",
                     {{"username", username}});
}

}  // namespace

// The mode is matched after stripping and lower-casing, so " DHCP " works; an empty or unknown
// mode changes nothing.
Outcome set_wan_mode(const Caller& caller, const WanForm& form) {
  const std::string mode = text::lower(text::strip(form.mode));
  if (mode == "dhcp") return wan_applied(caller, nm::apply_dhcp(), "apply_dhcp", "dhcp", {});
  if (mode == "static") return static_wan(caller, form);
  if (mode == "pppoe") return pppoe_wan(caller, form);
  return error("invalid_mode");
}

// --- timezone ---

Outcome set_timezone(const Caller& caller, std::string_view raw) {
  std::string zone;
  try {
    zone = settings_store::validate_timezone(std::string(text::strip(raw)));
  } catch (const settings_store::ValidationError&) {
    return error("timezone_invalid");
  }
  const std::string previous = current_timezone();
  // Choosing the zone already in force ends here, which spares the customers a restart of the
  // session and portal services.
  if (zone == previous) return flash("timezone_unchanged");

  // The host's clock settings change first: if timedatectl fails, neither the file nor the setting
  // has been touched and no service restarts.
  const command::Result r =
      command::run({"timedatectl", "set-timezone", zone}, {TIMEDATECTL_TIMEOUT, {}});
  if (r.timed_out || r.not_found) {
    logger()->warn("timedatectl invocation failed: {}", r.error);
    return error("timezone_apply_failed");
  }
  if (r.exit_code != 0) {
    logger()->warn("timedatectl set-timezone {} failed rc={}: {}", zone, r.exit_code,
                   text::strip(r.err));
    return error("timezone_apply_failed");
  }
  // The host runs in the new zone now; the file and the setting follow it, and neither of
  // them failing undoes the change.
  try {
    atomic_file::write(TIMEZONE_FILE, zone + "\n", 0644);
  } catch (const std::exception& e) {
    logger()->warn("write /etc/timezone failed (non-fatal): {}", e.what());
  }
  try {
    settings_store::set_value("system_timezone", zone);
  } catch (const std::exception& e) {
    logger()->warn("persist system_timezone failed (non-fatal): {}", e.what());
  }
  // previous was read before the change; asking for the current zone at this point could no longer
  // supply the old one.
  record(caller, "system.timezone", "timezone", zone, {{"previous", previous}});
  // Every long-running service picks the zone up at its start; the admin goes last.
  return restart_later(flash("timezone_applied"), "taluvex-session taluvex-portal", true);
}

// --- remote-admin switches ---

namespace {

// What differs between the two remote-admin switches, so that flip can serve both. key_prefix
// begins the flash and error keys, log_prefix the log lines, and target_on and target_off are what
// the audit record names.
struct Switch {
  const char* setting;
  const char* log_prefix;  // "wan-admin", "sub-vendo-admin"
  const char* key_prefix;  // "wan_admin", "sv_admin"
  const char* action;
  const char* target_on;
  const char* target_off;
  bool restarts_admin;  // after the portal
};

constexpr Switch WAN_ADMIN{
    "wan_admin_enabled", "wan-admin", "wan_admin", "system.wan-admin", "on", "off", true};
constexpr Switch SUB_VENDO_ADMIN{"sub_vendo_admin_access",
                                 "sub-vendo-admin",
                                 "sv_admin",
                                 "system.sub-vendo-admin",
                                 "allow",
                                 "block",
                                 false};

// For WAN_ADMIN and "save_failed" this gives "wan_admin_save_failed"; the page texts must exist
// under the joined keys.
std::string key_of(const Switch& s, const char* suffix) {
  return std::string(s.key_prefix) + "_" + suffix;
}

// Turns an exception into a failed result, so that flip has a single failure path and put_back
// runs in both cases.
nft_ruleset::Result reload_ruleset(const Switch& s) {
  try {
    return nft_ruleset::write_and_reload();
  } catch (const std::exception& e) {
    logger()->warn("{}: nft regen failed: {}", s.log_prefix, e.what());
    return {false, e.what()};
  }
}

// The live ruleset refused the new value: the setting and the file go back to what is live.
void put_back(const Switch& s, bool previous) {
  // The setting goes back before the file is rewritten. A failure of either step is logged and not
  // thrown, so the file is still attempted after the setting fails, and flip still gives its own
  // error.
  try {
    settings_store::set_value(s.setting, previous);
  } catch (const std::exception& e) {
    logger()->error("{}: restoring {} failed: {}", s.log_prefix, s.setting, e.what());
  }
  const nft_ruleset::Result rewritten = nft_ruleset::write_only();
  if (!rewritten.ok) {
    logger()->error("{}: rewriting the ruleset file failed: {}", s.log_prefix, rewritten.message);
  }
}

// The switch set to enabled, the ruleset loaded from it, and the services restarted.
Outcome flip(const Caller& caller, const Switch& s, std::string_view enabled) {
  const bool want = settings_store::validate_bool(std::string(enabled));
  // The old value must be known before anything is stored, because put_back needs it; a setting
  // that cannot be read therefore ends the attempt.
  const std::optional<bool> current = settings_store::read_flag(s.setting);
  if (!current) {
    logger()->warn("{}: persist failed: {} could not be read", s.log_prefix, s.setting);
    return error(key_of(s, "save_failed"));
  }
  // A repeated post of the same value stops here, with no reload, audit record or restart.
  if (want == *current) return flash(key_of(s, "unchanged"));
  try {
    settings_store::set_value(s.setting, want);
  } catch (const std::exception& e) {
    logger()->warn("{}: persist failed: {}", s.log_prefix, e.what());
    return error(key_of(s, "save_failed"));
  }
  // The new value is stored before the reload since the ruleset is built from the setting;
  // swapping the two would load the old state.
  const nft_ruleset::Result loaded = reload_ruleset(s);
  if (!loaded.ok) {
    logger()->warn("{}: ruleset not loaded, {} left as it was: {}", s.log_prefix, s.setting,
                   loaded.message);
    put_back(s, *current);
    return error(key_of(s, "apply_failed"));
  }
  record(caller, s.action, "security", want ? s.target_on : s.target_off);
  // The reload kept the customers; the portal rebinds and rebuilds its shaping at its start.
  return restart_later(flash(key_of(s, want ? "on" : "off")), "taluvex-portal", s.restarts_admin);
}

}  // namespace

// flip does the work; this only changes the message afterwards. The comparison relies on key_of
// joining "wan_admin" and "on", so a new key_prefix must be changed here too. Replacing just the
// key keeps restarts_admin as flip set it.
Outcome set_wan_admin(const Caller& caller, std::string_view enabled) {
  Outcome outcome = flip(caller, WAN_ADMIN, enabled);
  // Switched on: the gate opens only to a private WAN network.
  if (outcome.kind == Outcome::Kind::flash && outcome.key == "wan_admin_on" &&
      !nm::wan_admin_open().active) {
    outcome.key = "wan_admin_on_blocked";
  }
  return outcome;
}

Outcome set_sub_vendo_admin(const Caller& caller, std::string_view enabled) {
  return flip(caller, SUB_VENDO_ADMIN, enabled);
}

// --- customer DNS upstream ---

Outcome set_dns_upstream(const Caller& caller, std::string_view preset_field,
                         std::string_view custom_ips) {
  const std::string preset = text::lower(text::strip(preset_field));
  std::string upstream;
  if (preset == "custom") {
    upstream = text::strip(custom_ips);
    if (upstream.empty()) return error("dns_invalid_ips");
  } else {
    // A preset name is looked up in DNS_PRESETS and replaced by its upstream, so custom_ips is
    // ignored unless the preset is "custom".
    const auto& presets = lan::DNS_PRESETS();
    const auto found = std::find_if(presets.begin(), presets.end(),
                                    [&](const auto& entry) { return entry.first == preset; });
    if (found == presets.end()) return error("dns_invalid_preset");
    upstream = found->second;
  }
  std::string stored;
  try {
    // set_value hands back the value as stored, and that one is audited rather than the raw input.
    // A value it refuses is the user's to correct and gets dns_invalid_ips; other failures get
    // dns_apply_failed.
    stored = std::get<std::string>(settings_store::set_value("lan_dns_upstream", upstream));
  } catch (const settings_store::ValidationError& e) {
    logger()->info("DNS upstream save rejected: {}", e.what());
    return error("dns_invalid_ips");
  } catch (const std::exception& e) {
    logger()->error("DNS upstream save failed: {}", e.what());
    return error("dns_apply_failed");
  }
  // dnsmasq is rewritten only after the setting is stored, and the change is audited only once the
  // reload has worked.
  const dnsmasq_apply::Result applied = dnsmasq_apply::write_and_reload();
  if (!applied.ok) {
    logger()->error("dnsmasq config rewrite/reload failed: {}", applied.message);
    return error("dns_apply_failed");
  }
  record(caller, "system.dns-upstream", "network", {}, {{"preset", preset}, {"value", stored}});
  return flash("dns_applied");
}

}  // namespace taluvex::admin::system
