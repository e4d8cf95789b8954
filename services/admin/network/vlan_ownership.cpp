#include "admin/network/vlan_ownership.hpp"

#include <exception>

#include "admin/network/lan_summaries.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_guard.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::admin::vlans {

namespace {

// The VLAN id a port name puts the primary LAN on, none for an untagged port.
std::optional<std::int64_t> vlan_of(const std::string& port) {
  const std::size_t dot = port.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return text::parse_int(std::string_view(port).substr(dot + 1));
}

}  // namespace

std::optional<std::int64_t> mgmt_vlan_id() {
  const std::optional<std::string> port = lan::read_port();
  if (!port) throw OwnershipReadError("lan_iface unreadable");
  return vlan_of(lan_layout::effective_iface_for(*port));
}

namespace {

// Whether the primary LAN holds vid: the VLAN it is served on now and, while a port change is
// pending, both of its ends, since a revert (or the move going live) puts the LAN there.
bool held_by_lan(std::int64_t vid) {
  if (mgmt_vlan_id() == vid) return true;
  std::optional<lan_guard::PendingLanChange> pending;
  if (!lan::read_pending(pending)) throw OwnershipReadError("the pending LAN change unreadable");
  if (!pending || pending->kind != lan_guard::KIND_IFACE) return false;
  return vlan_of(pending->old_value) == vid || vlan_of(pending->new_value) == vid;
}

}  // namespace

std::optional<std::string> vlan_conflict_label(std::int64_t vid, bool ignore_pppoe,
                                               bool ignore_subs) {
  if (held_by_lan(vid)) return MANAGEMENT_LAN;
  if (vid == lan_layout::MGMT_VLAN_ID) return RESERVED_MANAGEMENT;
  if (!ignore_subs) {
    std::optional<remote_vendos::Segment> segment;
    try {
      segment = remote_vendos::find(vid);
    } catch (const std::exception& e) {
      throw OwnershipReadError(std::string("sub-vendo segments unreadable: ") + e.what());
    }
    if (segment) return "sub-vendo " + std::to_string(vid);
  }
  if (!ignore_pppoe) {
    const std::optional<std::int64_t> pppoe = settings_store::read_integer("pppoe_vlan_id");
    if (!pppoe) throw OwnershipReadError("pppoe_vlan_id unreadable");
    if (*pppoe == vid) return PPPOE_SEGMENT;
  }
  return std::nullopt;
}

}  // namespace taluvex::admin::vlans
