/*
 * Compares what dnsmasq and the live firewall were set up for with what the LAN state and the
 * WAN-admin gate ask for now, and rebuilds both when they differ. reconcile takes the lock,
 * settles the primary LAN, then consults deployed_primary_iface and wan_admin_drift; when neither
 * shows a difference and force is off, it returns without touching a file or a service. Otherwise
 * regenerate runs the two writers and restart the two units, each logging its own failure so that
 * the steps after it still run.
 */
#include "common/netconf/lan_repair.hpp"

#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/file_lock.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/lan/dnsmasq_render.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nft_ruleset.hpp"

namespace taluvex::lan_repair {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.lan_repair");
  return l;
}

// Logs a failed re-render and goes on: the other file and the restarts still help.
template <typename Write>
void regenerate(std::string_view what, Write write) {
  std::string error;
  try {
    // A writer can fail in two ways, with a result whose ok is unset or with an exception; both
    // leave their text in error and meet at the one log line below.
    const auto written = write();
    if (written.ok) return;
    error = written.message;
  } catch (const std::exception& e) {
    error = e.what();
  }
  logger()->error("lan-repair: {} regen failed: {}", what, error);
}

// The exit status is not looked at: a unit that failed to start is systemd's to report.
void restart(const char* unit, std::string_view done, std::string_view failed_before,
             std::string_view failed_after) {
  // The time limit matters because reconcile still holds its lock here: a hanging systemctl would
  // otherwise block the next run for as long as it hangs.
  const command::Result r =
      command::run({"systemctl", "restart", unit}, {.timeout = RESTART_TIMEOUT, .input = {}});
  if (r.timed_out || r.not_found) {
    logger()->error("lan-repair: {} ({}) — {}", failed_before, r.error, failed_after);
  } else {
    logger()->info("lan-repair: {}", done);
  }
}

}  // namespace

std::optional<std::string> deployed_primary_iface() {
  std::string content;
  try {
    content = files::read_all(dnsmasq_render::MANAGED_PATH);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // The first match decides: "interface=eth1" followed by "interface=eth2" gives "eth1". The
  // prefix is tested on the stripped line, so an indented entry counts, while "except-interface="
  // or a commented-out entry does not.
  for (const std::string& raw : text::split(content, '\n')) {
    const std::string_view line = text::strip(raw);
    if (!line.starts_with("interface=")) continue;
    const std::string_view value = text::strip(line.substr(line.find('=') + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

Drift wan_admin_drift() {
  try {
    const nm::Gate want = nm::wan_admin_open();
    // A closed gate is never drift, whatever the live ruleset holds: no nft process then.
    if (!want.active) return {};
    const nft::WanAdminProbe have = nft::wan_admin_rule_present();
    if (!have.known) return {};
    if (!have.present) {
      return {true, fmt::format("WAN admin is wanted ({}) but the ruleset has no accept rule",
                                want.reason.empty() ? "enabled" : want.reason)};
    }
    // An open gate that names no subnet is compared by the rule's presence alone.
    if (!want.subnet.empty() && want.subnet != have.subnet) {
      return {true, fmt::format("WAN subnet changed {} -> {}", have.subnet, want.subnet)};
    }
  } catch (const std::exception& e) {
    // A failed check counts as no drift, because reporting drift would make reconcile restart the
    // portal on a mere guess.
    logger()->debug("lan-repair: WAN-admin drift check skipped ({})", e.what());
  }
  return {};
}

Result reconcile(bool force) {
  // Taken before the first read and held until return, so that a run that waited compares against
  // the files this one wrote.
  const file_lock::Exclusive lock(LOCK_PATH);
  if (!lock.held()) {
    logger()->warn("lan-repair: lock unavailable ({}) - proceeding unlocked", lock.error());
  }
  nm::LanState state;
  try {
    state = nm::ensure_primary_lan();
  } catch (const std::exception& e) {
    logger()->error("lan-repair: ensure_primary_lan failed: {}", e.what());
    // Nothing has been rendered or restarted yet, so the box goes on with its present rules.
    return {std::nullopt, false, e.what()};
  }
  const std::string effective =
      state.effective.empty() ? lan_layout::effective_lan_iface() : state.effective;
  std::optional<std::string> deployed;
  try {
    deployed = deployed_primary_iface();
  } catch (const std::exception& e) {
    logger()->warn("lan-repair: could not read deployed iface ({}) — forcing", e.what());
  }
  // An unreadable or incomplete file names nothing, and nothing differs from every name.
  const bool lan_moved = deployed != effective;
  const Drift drift = wan_admin_drift();
  if (!lan_moved && !drift.drifted && !force) return {std::move(state), false, std::nullopt};

  if (lan_moved) {
    logger()->warn(
        "lan-repair: primary LAN moved {} -> {} (intent={}, degraded={}) — re-rendering "
        "nftables + dnsmasq",
        deployed.value_or("<unknown>"), effective, state.intent, text::py_bool(state.degraded));
  } else {
    logger()->warn("lan-repair: {} — re-rendering nftables + dnsmasq (primary LAN unchanged on {})",
                   drift.reason, effective);
  }
  // The load carries the paying customers, their marks and counters over; the portal's
  // restart binds it where the LAN is now and rebuilds the shaping trees onto it.
  regenerate("nft", [] { return nft_ruleset::write_and_reload(); });
  regenerate("dnsmasq", [] { return dnsmasq_apply::write_and_reload(); });
  restart("taluvex-portal", "portal restarted (rebinds and rebuilds tc on the LAN)",
          "portal restart failed", "new customers cannot pay until it comes back");
  restart("taluvex-admin", "admin restarted (re-picks its bind address)", "admin restart failed",
          "it may still be bound to the old address");
  // The flag means that the repair steps were carried out, not that each succeeded: their failures
  // are found only in the log.
  return {std::move(state), true, std::nullopt};
}

}  // namespace taluvex::lan_repair
