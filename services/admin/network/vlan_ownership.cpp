#include "admin/network/vlan_ownership.hpp"

#include <exception>

#include "admin/network/lan_summaries.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::admin::vlans {

std::optional<std::int64_t> mgmt_vlan_id() {
  const std::optional<std::string> port = lan::read_port();
  if (!port) throw OwnershipReadError("lan_iface unreadable");
  const std::string effective = lan_layout::effective_iface_for(*port);
  const std::size_t dot = effective.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return text::parse_int(std::string_view(effective).substr(dot + 1));
}

std::optional<std::string> vlan_conflict_label(std::int64_t vid, bool ignore_pppoe,
                                               bool ignore_subs) {
  if (mgmt_vlan_id() == vid) return MANAGEMENT_LAN;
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
