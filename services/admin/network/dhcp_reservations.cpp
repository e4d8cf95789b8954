/*
 * Carries out changes to the DHCP pool, the address reservations and single leases, and turns each
 * result into an error or flash key. A change to the pool or a reservation runs in a fixed order:
 * check the input, write the store, have dnsmasq rewritten and reloaded, then record the action.
 * An early return skips all later steps, so the audit record exists only for changes that went
 * live. Add, pin and edit share one sequence; releasing a lease asks dnsmasq directly and writes
 * no setting or reservation here.
 */
#include "admin/network/dhcp_reservations.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/network/lan_summaries.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/dnsmasq_apply.hpp"

namespace taluvex::admin::network {

namespace {

constexpr const char* LEASE_HOURS_KEY = "lan_dhcp_lease_hours";

// The lease time through its setting's own validator, before anything is stored.
bool lease_hours_accepted(const std::string& hours) {
  for (const settings_store::Setting& row : settings_store::SETTINGS()) {
    // The key picks the row, so the rule for the hours stays in the settings table and is not
    // repeated here.
    if (row.key != LEASE_HOURS_KEY) continue;
    try {
      row.validator(hours);
      return true;
    } catch (const settings_store::ValidationError&) {
      return false;
    }
  }
  // With no row for the key there is no validator to ask, so the hours are refused.
  return false;
}

// The value selects the store call, the pool exception for a pin, the verb in logs and audit
// records, and the closing flash key.
enum class Write { add, pin, edit };

const char* verb_of(Write write) {
  switch (write) {
    case Write::add:
      return "add";
    case Write::pin:
      return "pin";
    case Write::edit:
      return "edit";
  }
  return "";
}

// The shared sequence of add, pin and edit: the MAC, the address against the segments the
// box serves, the store, then dnsmasq.
Outcome write_reservation(const Caller& caller, Write write, std::int64_t res_id,
                          std::string_view mac, std::string_view ip, std::string_view label) {
  const std::optional<std::string> canonical = mac::canonical(mac);
  // A group address names no one device: dnsmasq would hand the address to none or to many.
  if (!canonical || mac::is_group(*canonical)) return error("res_invalid_mac");
  std::vector<device_census::Segment> segments;
  try {
    segments = device_census::read_lan_segments();
  } catch (const std::exception& e) {
    logger()->error("reservation {}: LAN segments unreadable: {}", verb_of(write), e.what());
    return error("server");
  }
  const device_census::ReservationCheck check =
      device_census::validate_reservation_ip(ip, segments, write == Write::pin);
  if (!check.accepted) return error(check.key);

  // The address is stripped once for both the store and the audit record. The cut label is for the
  // record alone; the store is handed the label as it came.
  const std::string address(text::strip(ip));
  const std::string stored_label = text::cut(text::strip(label), address_reservations::LABEL_MAX);
  // An edit keeps the caller's id. Add and pin come in with 0 and take the new row's id from the
  // store, so the audit record names the real row.
  std::int64_t id = res_id;
  try {
    if (write == Write::edit) {
      address_reservations::update(res_id, mac, address, label);
    } else {
      id = address_reservations::add(mac, address, label);
    }
  } catch (const address_reservations::ReservationError& e) {
    return error(map_reservation_error(e));
  } catch (const std::invalid_argument&) {
    return error("res_invalid_mac");
  }
  // The row is stored by now. A failed reload does not take it back; it only changes the answer
  // and leaves out the audit record.
  const dnsmasq_apply::Result applied = dnsmasq_apply::write_and_reload();
  if (!applied.ok) {
    logger()->error("dnsmasq reload after reservation {} failed: {}", verb_of(write),
                    applied.message);
    return error("res_apply_failed");
  }
  record(caller, std::string("system.dhcp-reservation.") + verb_of(write), "reservation", id,
         {{"mac", *canonical}, {"ip", address}, {"label", stored_label}});
  switch (write) {
    case Write::add:
      return flash("res_added");
    case Write::pin:
      return flash("res_pinned");
    case Write::edit:
      break;
  }
  return flash("res_updated");
}

}  // namespace

// The reason is lowered first, so its letter case does not matter. A reason not listed here
// becomes "server".
std::string map_reservation_error(const address_reservations::ReservationError& e) {
  const std::string reason = text::lower(e.reason());
  if (reason == "mac_taken") return "res_mac_taken";
  if (reason == "ip_taken") return "res_ip_taken";
  if (reason == "not_found") return "res_not_found";
  if (reason == "ip_invalid") return "res_invalid_ip";
  return "server";
}

Outcome dhcp_pool(const Caller& caller, std::string_view pool_start, std::string_view pool_end,
                  std::string_view lease_hours) {
  const std::optional<ipv4::Network> network = lan::read_network();
  if (!network) return error("server");
  const ipv4::ParseResult first = ipv4::parse(text::strip(pool_start));
  const ipv4::ParseResult last = ipv4::parse(text::strip(pool_end));
  if (!first.address || !last.address) {
    logger()->info("DHCP pool save rejected (syntax): {}",
                   first.address ? last.error : first.error);
    return error("dhcp_pool_invalid");
  }
  const std::uint32_t s = *first.address;
  const std::uint32_t e = *last.address;
  if (!network->contains(s) || !network->contains(e)) return error("dhcp_pool_invalid");
  if (e < s) return error("dhcp_pool_reversed");
  const std::optional<std::uint32_t> box = ipv4::parse_address(lan::box_address(*network));
  if (box && s <= *box && *box <= e) return error("dhcp_pool_includes_sbc");
  // The network and broadcast addresses are no host's to lease.
  const std::uint32_t broadcast = network->address | ~network->mask();
  for (const std::uint32_t bound : {s, e}) {
    if (bound == network->address || bound == broadcast) return error("dhcp_pool_invalid");
  }
  const std::string hours(text::strip(lease_hours));
  // Checked apart from the store call, so that bad hours get their own key; a validation error
  // from set_values below is answered as a bad pool.
  if (!lease_hours_accepted(hours)) return error("dhcp_lease_invalid");

  std::vector<settings_store::Value> stored;
  try {
    // The order of this list matters: the audit record reads the stored values back by position, 0
    // and 1 as text and 2 as an integer.
    stored = settings_store::set_values({{"lan_dhcp_pool_start", ipv4::format(s)},
                                         {"lan_dhcp_pool_end", ipv4::format(e)},
                                         {LEASE_HOURS_KEY, hours}});
  } catch (const settings_store::ValidationError&) {
    return error("dhcp_pool_invalid");
  } catch (const std::exception& ex) {
    logger()->error("DHCP pool save failed: {}", ex.what());
    return error("server");
  }
  const dnsmasq_apply::Result applied = dnsmasq_apply::write_and_reload();
  if (!applied.ok) {
    logger()->error("dnsmasq rewrite/reload after DHCP pool change failed: {}", applied.message);
    return error("dhcp_pool_apply_failed");
  }
  // The size counts both ends, so .100 to .199 gives 100. Both bounds are widened to 64 bits
  // before the subtraction.
  record(caller, "system.dhcp-pool", "network", {},
         {{"pool_start", std::get<std::string>(stored.at(0))},
          {"pool_end", std::get<std::string>(stored.at(1))},
          {"size", std::int64_t{e} - std::int64_t{s} + 1},
          {"lease_hours", std::get<std::int64_t>(stored.at(2))}});
  return flash("dhcp_pool_applied");
}

Outcome reservation_add(const Caller& caller, std::string_view mac, std::string_view ip,
                        std::string_view label) {
  // The 0 is a placeholder; the new row's id replaces it.
  return write_reservation(caller, Write::add, 0, mac, ip, label);
}

Outcome reservation_pin(const Caller& caller, std::string_view mac, std::string_view ip,
                        std::string_view label) {
  return write_reservation(caller, Write::pin, 0, mac, ip, label);
}

Outcome reservation_edit(const Caller& caller, std::int64_t res_id, std::string_view mac,
                         std::string_view ip, std::string_view label) {
  return write_reservation(caller, Write::edit, res_id, mac, ip, label);
}

Outcome reservation_delete(const Caller& caller, std::int64_t res_id) {
  // The row is read before it is removed, because the audit record needs its MAC, address and
  // label afterwards. A row that vanishes between the two calls is also answered as not found.
  const std::optional<address_reservations::Reservation> row = address_reservations::get(res_id);
  if (!row || !address_reservations::remove(res_id)) return error("res_not_found");
  const dnsmasq_apply::Result applied = dnsmasq_apply::write_and_reload();
  if (!applied.ok) {
    logger()->error("dnsmasq reload after reservation delete failed: {}", applied.message);
    return error("res_apply_failed");
  }
  record(caller, "system.dhcp-reservation.delete", "reservation", res_id,
         {{"mac", row->mac}, {"ip", row->ip}, {"label", row->label}});
  return flash("res_deleted");
}

Outcome lease_release(const Caller& caller, std::string_view mac) {
  const std::optional<std::string> canonical = mac::canonical(mac);
  if (!canonical) return error("lease_invalid_mac");
  const dnsmasq_apply::Result released = dnsmasq_apply::release_lease(*canonical);
  if (!released.ok) {
    logger()->error("lease release for {} failed: {}", *canonical, released.message);
    return error("lease_release_failed");
  }
  // A successful result can still mean that there was no lease to release; that gets its own flash
  // and no audit record.
  if (released.message == "none") return flash("lease_none");
  record(caller, "system.dhcp-lease.release", "lease", *canonical, {{"mac", *canonical}});
  return flash("lease_released");
}

}  // namespace taluvex::admin::network
