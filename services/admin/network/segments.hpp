// The sub-vendo segments of the network page: the table's rows, and the posts that add and
// remove a segment and set its pool, its bandwidth caps and its voucher centralization. A
// change that reaches the data plane is followed by the network rebuild (VLAN profiles,
// dnsmasq, the ruleset) and a restart of the captive portal, both waited for: the answer
// means the network is settled again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/frame/kbps_display.hpp"
#include "admin/frame/network_outcome.hpp"
#include "common/base/json.hpp"

namespace taluvex::admin::network {

struct CapView {
  bool custom = false;                       // the segment stores its own value
  KbpsDisplay effective;                     // what shaping applies
  std::optional<KbpsDisplay> override_kbps;  // the stored value, none when it inherits
};

// A device refused as the segment's board, as the page lists it.
struct RefusedView {
  std::string ip;
  std::string mac;
  std::int64_t at = 0;    // when it last tried
  bool takeable = false;  // the operator may take it as the board
};

// A segment's VLAN interface as the kernel shows it now.
enum class IfaceState { up, down, missing };

struct SegmentRow {
  std::int64_t vlan = 0;
  std::string subnet;
  std::string gateway;
  std::string iface;
  IfaceState iface_state = IfaceState::missing;
  std::string pool_start;
  std::string pool_end;
  std::int64_t pool_start_octet = 0;
  std::int64_t pool_end_octet = 0;
  std::int64_t online = 0;
  // per_client_down_kbps, per_client_up_kbps, total_down_kbps, total_up_kbps
  std::array<CapView, 4> bw;
  bool centralize_vouchers = false;
  std::optional<std::string> board;        // the recorded board's address
  std::optional<std::string> board_mac;    // and its MAC, once it logged in with one
  std::optional<std::int64_t> board_seen;  // when it was last seen
  std::optional<std::int64_t> board_forgotten;  // when the operator forgot it, while no
                                                // device has been taken since
  std::vector<RefusedView> refused;             // the latest first
  // Every place of the list is held by a device still trying: no other one, the board
  // included, is listed while they go on.
  bool refused_full = false;
};

// The four cap keys in form and table order.
inline constexpr std::array<const char*, 4> BW_KEYS = {"per_client_down_kbps", "per_client_up_kbps",
                                                       "total_down_kbps", "total_up_kbps"};

// One row per stored segment, ascending VLAN: one read of the segments, one of their refused
// devices and one device scan whatever the number of segments, and no scan at all without
// segments. None when the store cannot be read (the page shows the table as unreadable, not
// as empty).
std::optional<std::vector<SegmentRow>> segment_rows();
nlohmann::json to_json(const SegmentRow& row);

// POST /network/segment/add and /network/segment/{vlan_id}/delete.
Outcome segment_add(const Caller& caller, std::string_view vlan_id);
Outcome segment_delete(const Caller& caller, std::int64_t vlan);

// POST /network/segment/{vlan_id}/pool: the last octets of the pool's bounds.
Outcome segment_pool(const Caller& caller, std::int64_t vlan, std::string_view start_octet,
                     std::string_view end_octet);

// One cap of the bandwidth form: its value and unit fields.
struct CapField {
  std::string_view value;
  std::string_view unit;
};
// POST /network/segment/{vlan_id}/bandwidth, the caps in BW_KEYS order.
Outcome segment_bandwidth(const Caller& caller, std::int64_t vlan,
                          const std::array<CapField, 4>& caps);

// The device a board form names: the address and the MAC the page showed (the MAC empty for
// a board recorded before MACs were kept).
struct ShownDevice {
  std::string_view ip;
  std::string_view mac;
};
// POST /network/segment/{vlan_id}/board/take: the refused device the page showed (refused_ip,
// refused_mac) becomes the segment's board.
Outcome segment_board_take(const Caller& caller, std::int64_t vlan, const ShownDevice& device);
// POST /network/segment/{vlan_id}/board/forget: the segment's board the page showed
// (board_ip, board_mac) is forgotten; no device is taken as the board until the operator
// takes one.
Outcome segment_board_forget(const Caller& caller, std::int64_t vlan, const ShownDevice& device);

// POST /network/segment/{vlan_id}/centralize-vouchers.
Outcome segment_centralize(const Caller& caller, std::int64_t vlan, std::string_view enabled);

struct ParsedCap {
  std::optional<std::int64_t> kbps;  // none: inherit the global cap
  std::optional<std::string> error;  // "seg_bw_invalid" or "seg_bw_range"
  bool operator==(const ParsedCap&) const = default;
};
// A cap of the form: blank or 0 inherits; a whole number (a sign allowed), times 1000 when
// the unit is "mbps" in any case (the unit is not trimmed), within 64..10,000,000 kbps.
ParsedCap parse_cap(std::string_view value, std::string_view unit);

}  // namespace taluvex::admin::network
