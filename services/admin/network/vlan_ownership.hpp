// Who holds a VLAN id on the eth0 trunk: the primary LAN when it runs on a VLAN, the reserved
// management VLAN of its fallback, the sub-vendo segments and the PPPoE segment. Two of them
// on one id would fight over the tag and the NetworkManager profile, so every route that
// claims an id asks here first. Only reads, and only reads that report failure: an unreadable
// segment table or setting must not pass for a free id.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace taluvex::admin::vlans {

inline constexpr const char* MANAGEMENT_LAN = "the management LAN";
inline constexpr const char* RESERVED_MANAGEMENT =
    "the reserved management VLAN (the LAN fallback needs it)";
inline constexpr const char* PPPOE_SEGMENT = "the PPPoE segment";

// An owner could not be read; what() says which.
class OwnershipReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The VLAN id of the interface the primary LAN is served on now; none when it is untagged or
// the part after the last "." is no number. Throws OwnershipReadError when lan_iface cannot
// be read.
std::optional<std::int64_t> mgmt_vlan_id();

// The owner of vid as the operator reads it ("sub-vendo 12", ...), none when it is free; the
// checks run in this order: the primary LAN (the VLAN it is served on, and both ends of a
// pending port change), the reserved management VLAN, the sub-vendo
// segments (unless ignore_subs), the PPPoE segment (unless ignore_pppoe). Throws
// OwnershipReadError when an owner could not be read.
std::optional<std::string> vlan_conflict_label(std::int64_t vid, bool ignore_pppoe = false,
                                               bool ignore_subs = false);

}  // namespace taluvex::admin::vlans
