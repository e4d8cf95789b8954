// Whether an operator-entered address may be pinned to a device: it must be a host address of
// a segment the box serves, must not be the box itself there, and must stay out of the
// segment's DHCP pool unless the device already holds it from that pool (the make-static
// action).
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census.hpp"
#include "common/census/device_census/internal.hpp"

namespace taluvex::device_census {

namespace {

// The network and broadcast addresses of a segment belong to no device: a reservation of
// either would hand a client an address the segment's own traffic uses.
bool names_the_network(const ipv4::Network& net, std::uint32_t address) {
  constexpr int LAST_PREFIX_WITH_BROADCAST = 30;
  if (net.prefix > LAST_PREFIX_WITH_BROADCAST) return false;
  return address == net.address || address == (net.address | ~net.mask());
}

}  // namespace

ReservationCheck validate_reservation_ip(std::optional<std::string_view> ip, bool allow_in_pool) {
  const std::optional<std::uint32_t> address = ipv4::parse_address(text::strip(ip.value_or("")));
  if (!address) return {false, "res_invalid_ip"};
  const std::vector<Segment> segments = lan_segments();
  const std::string canonical = ipv4::format(*address);
  const Segment* segment = internal::segment_for_ip(canonical, segments);
  if (segment == nullptr || names_the_network(segment->network, *address)) {
    return {false, "res_invalid_ip"};
  }
  if (!segment->gateway.empty() && segment->gateway == canonical) return {false, "res_ip_is_sbc"};
  if (!allow_in_pool && segment->pool_start && *segment->pool_start <= *address &&
      *address <= *segment->pool_end) {
    return {false, "res_ip_in_pool"};
  }
  return {true, ""};
}

}  // namespace taluvex::device_census
