// Hotspot users of a segment that centralizes vouchers: rows of the box's vouchers table with
// source "esp" and the minting segment in source_vlan, shown to the board exactly like
// grants. Their item ids are "*V" and the upper-case hex row id, which no grant id can be.
//
// A central voucher belongs to the whole pool for look-ups, but only the minting segment and
// segments that centralize now may change it, and only the minting segment may remove it.
// None of these operations throws: failures are answered as traps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/users.hpp"
#include "api/wire.hpp"

namespace taluvex::api {

inline constexpr const char* VOUCHER_ID_PREFIX = "*V";

struct VoucherSummary {
  std::int64_t rowid = 0;
  std::string code;
  std::string mac;
  std::int64_t minutes_total = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t paid_coins = 0;
};

Reply user_add_centralized(std::int64_t vlan, const Attrs& attrs);
// vlan is the asking connection's segment.
Reply user_set_centralized(std::int64_t vlan, std::int64_t rowid, const Attrs& attrs);
Reply user_remove_centralized(std::int64_t vlan, std::int64_t rowid);

// Every status; empty on any error.
std::vector<VoucherSummary> voucher_list_for_vlan(std::int64_t vlan);
// The code trimmed and upper-cased as the portal does with typed codes, searched over the
// whole pool; none on any error.
std::optional<VoucherSummary> voucher_lookup_by_name(std::string_view name);

std::string voucher_ros_id(std::int64_t rowid);
// "*V" followed by hex digits only, at most a 64-bit row id; none otherwise.
std::optional<std::int64_t> voucher_rowid_from_ros_id(std::string_view ros_id);
Sentence voucher_row_to_re(const VoucherSummary& row, const Proplist& proplist);
// The board's sale comment rebuilt from the row: "90m|5||180m"; empty without a validity.
std::string voucher_comment(const VoucherSummary& row);

// The code as the portal looks it up.
std::string voucher_code(std::string_view name);

}  // namespace taluvex::api
