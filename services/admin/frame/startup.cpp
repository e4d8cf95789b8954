/*
 * Settles what the admin needs before it serves: a valid port and log level, an address to bind
 * and a firewall that guards the port. Bad environment values and a port that can't be guarded are
 * reported to the caller as a refusal, while trouble in choosing the address is logged and
 * replaced by a fallback. The address goes through three steps, LAN check, resolving and widening,
 * and the final consistency check compares that result with the live rules without changing
 * either.
 */
#include "admin/frame/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/admin_port.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::admin::startup {

namespace {

constexpr const char* ALL_ADDRESSES = "0.0.0.0";

// The fallback stands in only for an unset variable; one that is set but empty comes back as "".
// An empty TALUVEX_LOG_LEVEL is therefore refused rather than read as info.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// Catches nothing itself: choose_bind_address runs it through log::keep_going, so a failure here
// does not stop the choice of address.
void ensure_primary_lan() {
  const nm::LanState lan = nm::ensure_primary_lan();
  if (!lan.degraded) return;
  logger()->warn(
      "taluvex-admin: DEGRADED LAN \u2014 configured interface {} is missing; serving on {} "
      "(reason={}). lan_iface is unchanged and will auto-restore when {} returns.",
      lan.intent, lan.effective, lan.reason, lan.intent);
}

std::string resolve_bind(const std::string& preferred) {
  try {
    return nm::resolve_bind_address(preferred);
  } catch (const std::exception& e) {
    logger()->warn("taluvex-admin: bind resolve failed ({}) \u2014 using {}", e.what(), preferred);
    // Returning the preferred address also leaves own_missing false in choose_bind_address, since
    // nothing was replaced by all addresses.
    return preferred;
  }
}

// The firewall, not the listen address, limits who reaches the admin from the WAN: so the
// admin listens everywhere as soon as the gate may open, without waiting for a WAN lease.
std::string widen_for_wan_admin(const std::string& bind) {
  try {
    if (bind == ALL_ADDRESSES || !nm::wan_admin_possible()) return bind;
    const nm::Gate gate = nm::wan_admin_open();
    // The gate's present state changes only the hint in the log. The bind is widened either way,
    // since an address on the WAN may appear after start-up.
    const std::string hint =
        gate.active ? fmt::format("Reachable now at {} (nft limits to {}).", gate.url, gate.subnet)
                    : "No WAN address yet; nft opens it once there is one.";
    logger()->warn(
        "taluvex-admin: WAN admin may open (degraded or enabled) \u2014 binding 0.0.0.0. {}", hint);
    return ALL_ADDRESSES;
  } catch (const std::exception& e) {
    logger()->warn("taluvex-admin: WAN-admin check failed ({}) \u2014 binding {} only", e.what(),
                   bind);
    return bind;
  }
}

}  // namespace

bool log_level_accepted(std::string_view raw) {
  const std::string level = text::lower(raw);
  for (const char* name : {"debug", "info", "warning", "error", "critical"}) {
    // The whole name must match after lowering: "INFO" passes, "warn" does not.
    if (level == name) return true;
  }
  return false;
}

std::optional<int> read_environment() {
  // Kept only to quote the value in the error message; the port itself comes from
  // admin_port::from_environment.
  const std::string raw_port = env_or("TALUVEX_ADMIN_PORT", DEFAULT_PORT);
  const std::optional<int> port = admin_port::from_environment();
  if (!port) {
    std::fprintf(stderr, "invalid TALUVEX_ADMIN_PORT %s (a port number, 1-65535)\n",
                 text::repr(raw_port).c_str());
    return std::nullopt;
  }
  const std::string level = env_or("TALUVEX_LOG_LEVEL", "info");
  if (!log_level_accepted(level)) {
    std::fprintf(stderr,
                 "invalid TALUVEX_LOG_LEVEL %s (use debug, info, warning, error or critical)\n",
                 text::repr(level).c_str());
    return std::nullopt;
  }
  return port;
}

std::string preferred_bind_host() {
  const std::string host = env_or("TALUVEX_ADMIN_HOST", "");
  return host.empty() ? lan_layout::sbc_ip() : host;
}

BindChoice choose_bind_address(const std::string& preferred) {
  log::keep_going(*logger(), "taluvex-admin: LAN resolve failed ({}) \u2014 binding anyway",
                  ensure_primary_lan);
  const std::string resolved = resolve_bind(preferred);
  return {widen_for_wan_admin(resolved), resolved == ALL_ADDRESSES && preferred != ALL_ADDRESSES};
}

bool guard_port(int port) {
  const std::optional<int> guarded = admin_port::recorded();
  if (!guarded) {
    logger()->error("taluvex-admin: the port the firewall guards could not be read");
    return false;
  }
  // An unchanged port returns here without rendering or loading the ruleset.
  if (*guarded == port) return true;
  try {
    // Recorded before the reload because the ruleset is rendered for the recorded port; the other
    // way round, the old port would be guarded again.
    admin_port::record(port);
  } catch (const std::exception& e) {
    logger()->error("taluvex-admin: port {} not recorded for the firewall: {}", port, e.what());
    return false;
  }
  const nft_ruleset::Result loaded = nft_ruleset::write_and_reload();
  if (loaded.ok) {
    logger()->info("taluvex-admin: the firewall now guards port {} (was {})", port, *guarded);
    return true;
  }
  logger()->error("taluvex-admin: the firewall could not be set to guard port {}: {}", port,
                  loaded.message);
  try {
    // Puts the old number back so that the record does not claim a port whose rules failed to
    // load, and the next start with the new port tries again instead of returning early. The
    // result is false whether or not this succeeds.
    admin_port::record(*guarded);
  } catch (const std::exception& e) {
    logger()->error("taluvex-admin: port {} not put back for the firewall: {}", *guarded,
                    e.what());
  }
  return false;
}

void log_wan_admin_consistency(const std::string& bind_host, int port) {
  try {
    const nft::WanAdminProbe rule = nft::wan_admin_rule_present();
    // When the probe can't tell whether the rule exists, nothing is logged, as either verdict
    // would be a guess.
    if (!rule.known) return;
    const bool bound_all = bind_host == ALL_ADDRESSES;
    const nm::Gate gate = nm::wan_admin_open();
    const std::string subnet = rule.subnet.empty() ? "the WAN subnet" : rule.subnet;
    if (rule.present && !bound_all) {
      logger()->warn(
          "taluvex-admin: WAN-ADMIN MISMATCH \u2014 nftables accepts {} from {}, but this "
          "process is bound to {} only, so nothing is listening on the WAN address (connections "
          "will hang or refuse). Cause: the rule was written while WAN admin was warranted, but "
          "it isn't now. Fix: enable it (admin System page, or set wan_admin_enabled=1) and "
          "restart taluvex-admin \u2014 or regenerate nftables to drop the stale rule.",
          port, subnet, bind_host);
    } else if (rule.present) {
      logger()->info(
          "taluvex-admin: WAN admin reachable \u2014 nft accepts {} from {} and we are bound {}.",
          port, subnet, bind_host);
    } else if (gate.active) {
      logger()->warn(
          "taluvex-admin: WAN-ADMIN MISMATCH \u2014 WAN admin is meant to be open ({}) and this "
          "process is bound {}, but nftables has no accept rule for {}, so the firewall will "
          "drop those connections. The ruleset is stale. Fix: regenerate it \u2014 {}",
          gate.reason.empty() ? "enabled" : gate.reason, bind_host, port, RULESET_FIX_COMMAND);
    }
  } catch (const std::exception& e) {
    // Only a diagnostic is lost here, so it is logged at debug level and start-up carries on.
    logger()->debug("taluvex-admin: WAN-admin consistency check skipped ({})", e.what());
  }
}

}  // namespace taluvex::admin::startup
