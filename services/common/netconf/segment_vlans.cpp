/*
 * Keeps NetworkManager profiles in step with the stored segment rows by running nmcli commands one
 * after another. Creating a segment inserts its row before applying the profile, while deleting
 * removes the profile before the row. reconcile replays apply_vlan over the stored rows, so the
 * registry decides which interfaces are brought up, and rebuild_all follows it with the dnsmasq
 * and nft rewrites. A failed nmcli command travels back as a result, whereas a rejected VLAN
 * leaves create_sub and delete_sub as an exception.
 */
#include "common/netconf/segment_vlans.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "common/base/log.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/netconf/nft_ruleset.hpp"

namespace taluvex::remote_vendos {

namespace {

constexpr std::chrono::seconds UP_TIMEOUT{30};
constexpr std::chrono::seconds DOWN_TIMEOUT{15};

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.remote_vendos");
  return l;
}

// The VLAN and parent of a profile never change for its VLAN, so an existing one is only
// reset in its IPv4 and autoconnect settings. Its failure is told by apply_vlan's callers.
nm::Result ensure_vlan_profile(std::int64_t vlan) {
  const std::string name = profile_name(vlan);
  const nm::CommandResult r = nm::nmcli_reported(nm::vlan_profile_args(
      name, TRUNK_IFACE, vlan, gateway_for_vlan(vlan) + "/24", nm::profile_exists(name)));
  return {r.exit_status == 0, r.err};
}

}  // namespace

nm::Result apply_vlan(std::int64_t vlan) {
  nm::Result ensured = ensure_vlan_profile(vlan);
  if (!ensured.ok) return ensured;
  // Changed profile settings reach a live interface only on activation, so this runs even when the
  // connection is already up.
  const nm::CommandResult up =
      nm::nmcli_reported({"connection", "up", profile_name(vlan)}, UP_TIMEOUT);
  if (up.exit_status != 0) return {false, up.err};
  logger()->info("sub-vendo VLAN {} up on {} ({})", vlan, vlan_iface(vlan), gateway_for_vlan(vlan));
  // The message may hold stderr text on success too, so callers must test ok, not an empty
  // message.
  return {true, up.err};
}

nm::Result remove_vlan_profile(std::int64_t vlan) {
  const std::string name = profile_name(vlan);
  if (!nm::profile_exists(name)) return {true, ""};
  // A profile that is not active fails to go down, which is no fault: it is deleted all the
  // same, and the delete's failure is what tells.
  nm::nmcli_reported({"connection", "down", name}, DOWN_TIMEOUT);
  const nm::CommandResult deleted = nm::nmcli({"connection", "delete", name});
  if (deleted.exit_status == 0) logger()->info("removed sub-vendo VLAN {} profile {}", vlan, name);
  return {deleted.exit_status == 0, deleted.err};
}

nm::Result create_sub(const RawValue& vlan) {
  const std::int64_t v = validate_vlan(vlan);
  insert_row(v);
  return apply_vlan(v);
}

nm::Result delete_sub(const RawValue& vlan) {
  const std::int64_t v = validate_vlan(vlan);
  nm::Result removed = remove_vlan_profile(v);
  delete_row(v);
  return removed;
}

void reconcile(std::optional<std::int64_t> reported_down) {
  for (const Segment& row : list_all()) {
    try {
      const nm::Result applied = apply_vlan(row.vlan);
      if (applied.ok) continue;
      // An empty reported_down equals no VLAN, so without it each failure is a warning.
      if (row.vlan == reported_down) {
        logger()->info("remote_vendos.reconcile: VLAN {} still not up: {}", row.vlan,
                       applied.message);
      } else {
        logger()->warn("remote_vendos.reconcile: VLAN {} apply failed: {}", row.vlan,
                       applied.message);
      }
    } catch (const std::exception& e) {
      logger()->warn("remote_vendos.reconcile: VLAN {} failed: {}", row.vlan, e.what());
    }
  }
}

nm::Result rebuild_all(std::optional<std::int64_t> reported_down) {
  reconcile(reported_down);
  const dnsmasq_apply::Result dns = dnsmasq_apply::write_and_reload();
  if (!dns.ok) logger()->warn("rebuild_all: dnsmasq rewrite failed: {}", dns.message);
  const nft_ruleset::Result nft = nft_ruleset::write_and_reload();
  if (!nft.ok) logger()->warn("rebuild_all: nft rewrite failed: {}", nft.message);
  // When both rewrites fail, the nft message is found only in the log. Segments that failed in
  // reconcile don't change this result either.
  if (!dns.ok) return {false, "dnsmasq: " + dns.message};
  if (!nft.ok) return {false, "nft: " + nft.message};
  return {true, ""};
}

}  // namespace taluvex::remote_vendos
