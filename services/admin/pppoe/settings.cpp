/*
 * Saves the PPPoE settings in two steps. store_config checks the VLAN id and subnet against their
 * other owners and then writes all five settings in one call; apply_config brings the service to
 * the stored state, records the audit row and picks the message. The caller must stop when refused
 * is set, and otherwise hand the same Stored to apply_config, which compares its two flags.
 */
#include "admin/pppoe/settings.hpp"

#include <exception>
#include <string_view>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/network/overlap.hpp"
#include "admin/network/vlan_ownership.hpp"
#include "admin/pppoe/unit.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::admin::pppoe {

namespace {

using network::error;
using network::flash;

// The failing step's line goes to the page through the redirect's query: one line is enough.
constexpr std::size_t DETAIL_LIMIT = 300;

// The setting's own validator: its normal form, or ValidationError.
settings_store::Value validated(std::string_view key, const std::string& raw) {
  // Lets store_config check the subnet in its normal form before anything is written.
  for (const settings_store::Setting& row : settings_store::SETTINGS()) {
    if (row.key == key) return row.validator(raw);
  }
  throw settings_store::UnknownSettingError(std::string(key));
}

}  // namespace

Stored store_config(const ConfigForm& form) {
  Stored stored;
  const std::optional<std::int64_t> vlan = text::parse_int(form.vlan_id);
  if (!vlan) return {error("config_invalid")};
  try {
    // The true leaves out the PPPoE segment itself; otherwise saving with an unchanged VLAN id
    // would collide with its own stored value.
    if (vlans::vlan_conflict_label(*vlan, true)) return {error("vlan_taken")};
  } catch (const vlans::OwnershipReadError& e) {
    logger()->error("pppoe config: VLAN {} owners unreadable: {}", *vlan, e.what());
    return {error("server")};
  }
  // Has to be read before set_values overwrites it, or apply_config could not tell a switch from a
  // plain save.
  const std::optional<bool> was = settings_store::read_flag("pppoe_enabled");
  if (!was) return {error("server")};
  stored.was_enabled = *was;

  try {
    const auto subnet = ipv4::parse_network(std::get<std::string>(validated("pppoe_subnet", form.subnet)));
    if (!subnet) return {error("config_invalid")};
    const networks::Check overlap = networks::first_overlap(*subnet, networks::Owner::pppoe);
    // Tested before the collision, so an unreadable owner refuses the save instead of passing for
    // a free subnet.
    if (!overlap.readable) return {error("server")};
    if (overlap.collision) return {error("subnet_taken", overlap.collision->label)};

    const std::vector<settings_store::Value> values = settings_store::set_values(
        {{"pppoe_vlan_id", form.vlan_id},
         {"pppoe_subnet", form.subnet},
         {"pppoe_max_sessions", form.max_sessions},
         {"pppoe_dns", form.dns},
         {"pppoe_enabled", form.enabled}});
    // The values come back in the order given, so pppoe_enabled must stay last in the list above.
    stored.enabled = std::get<bool>(values.back());
  } catch (const settings_store::ValidationError&) {
    return {error("config_invalid")};
  } catch (const std::exception& e) {
    logger()->error("pppoe config save failed: {}", e.what());
    return {error("server")};
  }
  return stored;
}

Outcome apply_config(const Caller& caller, const ConfigForm& form, const Stored& stored) {
  CommandResult applied;
  // Another save may have landed while this one waited for its turn, so the state applied is the
  // one stored now, not stored.enabled.
  const std::optional<bool> now_enabled = settings_store::read_flag("pppoe_enabled");
  if (now_enabled) {
    applied = apply_state(*now_enabled);
  } else {
    applied = {false, "pppoe_enabled could not be read"};
  }
  // Recorded before the result is looked at, since the settings are already stored even when
  // applying them fails.
  network::record(caller, "pppoe.config", "pppoe", {},
                  {{"enabled", stored.enabled},
                   {"vlan", form.vlan_id},
                   {"subnet", form.subnet},
                   {"max_sessions", form.max_sessions}});
  if (!applied.ok) {
    logger()->error("pppoe apply failed: {}", applied.error);
    return error("apply_failed", text::cut(text::first_line(applied.error), DETAIL_LIMIT));
  }
  // Off to on gives "enabled", on to off "disabled", and an unchanged switch "config_saved".
  if (stored.enabled == stored.was_enabled) return flash("config_saved");
  return flash(stored.enabled ? "enabled" : "disabled");
}

}  // namespace taluvex::admin::pppoe
