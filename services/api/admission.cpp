/*
 * Works out which vlan a connection belongs to from the local address it came in on, and whether
 * it arrived on the interface that serves that vlan. The address alone does not settle this,
 * because Linux by default accepts packets for a local address on other interfaces too.
 */
#include "api/admission.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "api/logger.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::api {

namespace {

constexpr const char* LOOPBACK_IP = "127.0.0.1";
constexpr const char* LOOPBACK_IFACE = "lo";

}  // namespace

std::optional<std::int64_t> resolve_vlan(const std::string& local_ip) {
  if (local_ip.empty()) return std::nullopt;
  if (local_ip == LOOPBACK_IP) {
    logger()->info("api: loopback connection -> server vendo (vlan {})", VLAN_SERVER);
    return VLAN_SERVER;
  }
  if (local_ip == lan_layout::sbc_ip()) return VLAN_SERVER;
  return remote_vendos::vlan_for_ip(local_ip);
}

std::optional<std::string> arrival_iface(int fd) {
  // Aligned for cmsghdr, because the CMSG macros read headers straight out of the buffer;
  // getsockopt() then sets len to the bytes filled, which bounds the walk below.
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(in_pktinfo)) * 4];
  socklen_t len = sizeof buf;
  if (getsockopt(fd, IPPROTO_IP, IP_PKTOPTIONS, buf, &len) != 0) return std::nullopt;
  msghdr msg{};
  msg.msg_control = buf;
  msg.msg_controllen = len;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    char name[IF_NAMESIZE] = {};
    if (info.ipi_ifindex <= 0 ||
        if_indextoname(static_cast<unsigned>(info.ipi_ifindex), name) == nullptr) {
      return std::nullopt;
    }
    return std::string(name);
  }
  return std::nullopt;
}

bool arrived_where_served(std::int64_t vlan, const std::string& local_ip,
                          const std::optional<std::string>& iface) {
  if (!iface) return false;
  // Must come before the VLAN_SERVER case: resolve_vlan() gives loopback that vlan too, and it
  // would be compared with the LAN interface.
  if (local_ip == LOOPBACK_IP) return *iface == LOOPBACK_IFACE;
  if (vlan == VLAN_SERVER) return *iface == lan_layout::effective_lan_iface();
  return *iface == remote_vendos::vlan_iface(vlan);
}

}  // namespace taluvex::api
