// What the device_census source files share and nothing outside them uses.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/access/guest_grants.hpp"
#include "common/base/fmt.hpp"
#include "common/base/json.hpp"
#include "common/census/device_census.hpp"
#include "common/lan/dnsmasq_render.hpp"

namespace taluvex::device_census::internal {

std::shared_ptr<spdlog::logger> logger();

// Text from a customer's device, a board or the database as it may be returned: bytes that
// are not UTF-8 dropped.
std::string clean(std::string_view s);

// --- segments ---

// The subnet read non-strictly (host bits cleared); absent when it is no network. A pool
// bound that is no address leaves both bounds absent. vlan is left absent.
std::optional<Segment> make_segment(std::string iface, std::string label, std::string_view subnet,
                                    std::string_view gateway,
                                    const std::optional<std::pair<std::string, std::string>>& pool);

// The first segment whose network holds the trimmed strict dotted quad (network and
// broadcast addresses included); null for anything else.
const Segment* segment_for_ip(std::optional<std::string_view> ip,
                              const std::vector<Segment>& segments);

// --- device sources ---

inline constexpr const char* LEASE_FILE = dnsmasq_render::LEASE_FILE;

struct Lease {
  std::string mac;
  std::string ip;
  std::string hostname;
  std::int64_t expiry = 0;

  bool operator==(const Lease&) const = default;
};
// In file order; a MAC may hold several lines. Malformed lines are skipped silently.
std::vector<Lease> parse_leases(const std::filesystem::path& path = LEASE_FILE);

struct Neighbour {
  std::string mac;
  std::string state;

  bool operator==(const Neighbour&) const = default;
};
// Neighbours of one interface by address, in the order addresses first appeared; a later
// entry for an address replaces the earlier one in place.
class NeighbourTable {
 public:
  void put(const std::string& address, Neighbour n);
  const std::vector<std::pair<std::string, Neighbour>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Neighbour>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};
// Present neighbours (state not FAILED, INCOMPLETE or NOARP) of every interface, filed by
// their "dev", from one read of the whole table.
std::unordered_map<std::string, NeighbourTable> neighbours_by_dev();

struct VoucherRef {
  std::string code;
  std::string status;
};
std::unordered_map<std::string, VoucherRef> voucher_by_mac();  // active and paused, bound

struct GrantMinutes {
  std::int64_t used = 0;
  std::int64_t remaining = 0;  // 0 without an uptime limit
};
GrantMinutes grant_minutes(const guest_grants::Grant& g);

struct GrantRef {
  std::string code;
  std::int64_t vlan = 0;
  GrantMinutes minutes;
};
std::unordered_map<std::string, GrantRef> active_grant_by_mac();

// Segment rank (class, number) then the address as a number.
struct SortKey {
  int rank_class = 0;
  std::int64_t rank_number = 0;
  std::uint32_t address = 0;

  bool operator==(const SortKey&) const = default;
  friend bool operator<(const SortKey& a, const SortKey& b) {
    return std::tie(a.rank_class, a.rank_number, a.address) <
           std::tie(b.rank_class, b.rank_number, b.address);
  }
};
SortKey sort_key(const Device& d);

// --- sub-vendo boards ---

// The board address to ask, when the recorded text is a host of 10.0.<vlan>.0/24 other than
// the network, the box (.1) and the broadcast address.
std::optional<std::uint32_t> board_address(std::int64_t vlan, std::string_view esp_ip);

inline constexpr std::size_t ESP_STATUS_MAX_BYTES = std::size_t{64} * 1024;
inline constexpr int ESP_STATUS_TOTAL_S = 5;
// GET /api/status on ESP_API_PORT; the decoded answer (an empty body is {}), or absent when
// there is no connection, a time-out, a status other than 2xx, a body over
// ESP_STATUS_MAX_BYTES or not read within ESP_STATUS_TOTAL_S, or no JSON.
std::optional<nlohmann::json> esp_status(std::uint32_t address);

AnnotatedGrant annotate_grant(const guest_grants::Grant& g, std::int64_t now);

}  // namespace taluvex::device_census::internal
