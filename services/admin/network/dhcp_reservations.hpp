// The primary LAN's DHCP pool, the operator's address reservations and the release of a
// device's lease. Every change is made live at once: the managed dnsmasq file is written again
// and dnsmasq restarted before the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "admin/frame/network_outcome.hpp"
#include "common/lan/address_reservations.hpp"

namespace taluvex::admin::network {

// POST /system/dhcp-pool: the pool and the lease time checked together, then stored together.
Outcome dhcp_pool(const Caller& caller, std::string_view pool_start, std::string_view pool_end,
                  std::string_view lease_hours);

// POST /network/reservation/add, /pin (an address inside a pool allowed), /{id}/edit,
// /{id}/delete.
Outcome reservation_add(const Caller& caller, std::string_view mac, std::string_view ip,
                        std::string_view label);
Outcome reservation_pin(const Caller& caller, std::string_view mac, std::string_view ip,
                        std::string_view label);
Outcome reservation_edit(const Caller& caller, std::int64_t res_id, std::string_view mac,
                         std::string_view ip, std::string_view label);
Outcome reservation_delete(const Caller& caller, std::int64_t res_id);

// POST /network/lease/release.
Outcome lease_release(const Caller& caller, std::string_view mac);

// The page's error key for a refusal of the reservation store. A database failure is
// "server": nothing was saved, which res_apply_failed's text would claim.
std::string map_reservation_error(const address_reservations::ReservationError& e);

}  // namespace taluvex::admin::network
