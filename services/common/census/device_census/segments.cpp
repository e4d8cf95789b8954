// The segments the box serves customers on, rebuilt from the configuration on every call.
#include <exception>
#include <stdexcept>

#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census.hpp"
#include "common/census/device_census/internal.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::device_census {

namespace internal {

// The static is set up on the first call and then shared by every device_census source that logs.
std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.device_census");
  return l;
}

std::string clean(std::string_view s) { return text::drop_invalid_utf8(s); }

std::optional<Segment> make_segment(
    std::string iface, std::string label, std::string_view subnet, std::string_view gateway,
    const std::optional<std::pair<std::string, std::string>>& pool) {
  const std::optional<ipv4::Network> network = ipv4::parse_network(subnet, false);
  if (!network) return std::nullopt;
  // The last three members, the two pool bounds and the VLAN, start absent.
  Segment segment{
      std::move(iface), std::move(label), *network,    std::string(text::strip(gateway)),
      std::nullopt,     std::nullopt,     std::nullopt};
  if (pool) {
    const auto first = ipv4::parse_address(pool->first);
    const auto last = ipv4::parse_address(pool->second);
    // The bounds are set together or not at all. validate_reservation_ip depends on this: it tests
    // only pool_start before it dereferences pool_end.
    if (first && last) {
      segment.pool_start = first;
      segment.pool_end = last;
    }
  }
  return segment;
}

// The result points into the caller's vector, which must outlive it and stay unmodified while it
// is used. Where networks overlap the earlier segment wins, and build_segments puts the primary
// LAN first.
const Segment* segment_for_ip(std::optional<std::string_view> ip,
                              const std::vector<Segment>& segments) {
  const auto address = ipv4::parse_address(text::strip(ip.value_or("")));
  if (!address) return nullptr;
  for (const Segment& segment : segments) {
    if (segment.network.contains(*address)) return &segment;
  }
  return nullptr;
}

}  // namespace internal

namespace {

// What the segments are built from.
struct SegmentInputs {
  std::string lan_iface;  // configured, as stored
  std::string lan_subnet;
  std::string pool_start;
  std::string pool_end;
  std::vector<remote_vendos::Segment> rows;
};

// A pool setting as stored, or the bound that far into the primary LAN.
std::string pool_bound(std::string_view stored, const ipv4::Network& lan, std::uint32_t offset,
                       const char* fixed) {
  // A stored value is returned without being parsed; if it is no address, make_segment leaves the
  // pool absent.
  std::string value(text::strip(stored));
  if (!value.empty()) return value;
  const std::uint64_t address = std::uint64_t{lan.address} + offset;
  return address > 0xFFFFFFFFu ? fixed : ipv4::format(static_cast<std::uint32_t>(address));
}

std::vector<Segment> build_segments(const SegmentInputs& in) {
  std::vector<Segment> segments;
  const ipv4::Network lan = lan_layout::network_or_fallback(in.lan_subnet);
  // The interface the LAN is served on right now: with the configured port missing the box
  // serves on the management VLAN, and that is where its devices are seen.
  if (auto primary =
          internal::make_segment(lan_layout::effective_iface_for(in.lan_iface), "Server vendo",
                                 lan.to_string(), lan_layout::sbc_ip_in(lan),
                                 std::pair{pool_bound(in.pool_start, lan, 100, "10.0.10.100"),
                                           pool_bound(in.pool_end, lan, 250, "10.0.10.250")})) {
    segments.push_back(std::move(*primary));
  }
  // An exception while going through the rows ends the enumeration but keeps the segments built so
  // far, so the primary LAN is still returned.
  try {
    for (const remote_vendos::Segment& row : in.rows) {
      const std::int64_t vlan = row.vlan;
      auto segment = internal::make_segment(
          remote_vendos::vlan_iface(vlan), "Vendo " + std::to_string(vlan),
          remote_vendos::subnet_for_vlan(vlan), remote_vendos::gateway_for_vlan(vlan),
          remote_vendos::pool_for_vlan(row));
      // A row whose subnet does not parse is skipped alone; the rows after it are still built.
      if (!segment) continue;
      // Set only for these rows, so an absent vlan marks the primary LAN.
      segment->vlan = vlan;
      segments.push_back(std::move(*segment));
    }
  } catch (const std::exception& e) {
    internal::logger()->debug("sub-vendo segment enumeration failed: {}", e.what());
  }
  return segments;
}

// Turns an unreadable setting into an exception that names its key. An empty value counts as read
// and passes through.
std::string read_setting(const char* key) {
  std::optional<std::string> value = settings_store::read_text(key);
  if (!value) throw std::runtime_error(std::string(key) + " unreadable");
  return std::move(*value);
}

}  // namespace

std::vector<Segment> lan_segments() {
  return build_segments({settings_store::text("lan_iface"), settings_store::text("lan_subnet"),
                         settings_store::text("lan_dhcp_pool_start"),
                         settings_store::text("lan_dhcp_pool_end"), remote_vendos::list_all()});
}

// The strict counterpart of lan_segments: a setting that cannot be read throws here, before any
// segment is built. A caller that must not act on a wrong picture of the network can tell failure
// from a real configuration.
std::vector<Segment> read_lan_segments() {
  SegmentInputs in{read_setting("lan_iface"),
                   read_setting("lan_subnet"),
                   read_setting("lan_dhcp_pool_start"),
                   read_setting("lan_dhcp_pool_end"),
                   {}};
  // Called outside the try block in build_segments, so an exception from reading the rows reaches
  // the caller instead of shortening the list.
  in.rows = remote_vendos::read_all();
  return build_segments(in);
}

}  // namespace taluvex::device_census
