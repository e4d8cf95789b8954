#include "common/firewall/conntrack.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/firewall/netlink_socket.hpp"

namespace taluvex::conntrack {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.conntrack");
  return l;
}

constexpr std::uint16_t message_type(std::uint8_t command) {
  return static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | command);
}

// A connection to delete: the attributes that name it exactly, as the kernel listed them
// (its original tuple, its id, its zone when it has one).
using Names = std::vector<char>;

struct Listing {
  std::set<std::uint32_t> addresses;  // host order
  std::vector<Names> found;
};

using Attributes = std::map<int, const nlattr*>;

int on_attribute(const nlattr* attr, void* data) {
  (*static_cast<Attributes*>(data))[mnl_attr_get_type(attr)] = attr;
  return MNL_CB_OK;
}

Attributes nested(const nlattr* nest) {
  Attributes found;
  mnl_attr_parse_nested(nest, on_attribute, &found);
  return found;
}

bool has_address(const Attributes& ip, int type, const std::set<std::uint32_t>& addresses) {
  const auto it = ip.find(type);
  return it != ip.end() && mnl_attr_get_payload_len(it->second) == sizeof(std::uint32_t) &&
         addresses.contains(ntohl(mnl_attr_get_u32(it->second)));
}

bool has_listed_address(const nlattr* tuple, const std::set<std::uint32_t>& addresses) {
  const Attributes parts = nested(tuple);
  const auto ip = parts.find(CTA_TUPLE_IP);
  if (ip == parts.end()) return false;
  const Attributes ends = nested(ip->second);
  return has_address(ends, CTA_IP_V4_SRC, addresses) || has_address(ends, CTA_IP_V4_DST, addresses);
}

void append(Names& names, const nlattr* attr) {
  const auto* bytes = reinterpret_cast<const char*>(attr);
  names.insert(names.end(), bytes, bytes + MNL_ALIGN(attr->nla_len));
}

int on_connection(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != message_type(IPCTNL_MSG_CT_NEW)) return MNL_CB_OK;
  auto* listing = static_cast<Listing*>(data);
  Attributes attrs;
  if (mnl_attr_parse(message, sizeof(nfgenmsg), on_attribute, &attrs) < 0) return MNL_CB_ERROR;
  const auto tuple = attrs.find(CTA_TUPLE_ORIG);
  if (tuple == attrs.end() || !has_listed_address(tuple->second, listing->addresses)) {
    return MNL_CB_OK;
  }
  Names names;
  for (const int type : {CTA_TUPLE_ORIG, CTA_ID, CTA_ZONE}) {
    if (const auto part = attrs.find(type); part != attrs.end()) append(names, part->second);
  }
  listing->found.push_back(std::move(names));
  return MNL_CB_OK;
}

nlmsghdr* request(std::vector<char>& buffer, std::uint8_t command, std::uint16_t flags,
                  std::uint32_t seq) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = message_type(command);
  message->nlmsg_flags = NLM_F_REQUEST | flags;
  message->nlmsg_seq = seq;
  auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
  header->nfgen_family = AF_INET;
  header->version = NFNETLINK_V0;
  header->res_id = 0;
  return message;
}

std::set<std::uint32_t> checked_addresses(const std::vector<std::string>& ips) {
  std::set<std::uint32_t> addresses;
  for (const std::string& ip : ips) {
    const std::optional<std::uint32_t> address = ipv4::parse_address(ip);
    if (!address) throw std::invalid_argument("invalid IPv4 address: " + text::repr(ip));
    addresses.insert(*address);
  }
  return addresses;
}

}  // namespace

std::size_t end_connections(const std::vector<std::string>& ips) {
  Listing listing{checked_addresses(ips), {}};
  if (listing.addresses.empty()) return 0;
  firewall_netlink::Socket socket(NETLINK_NETFILTER, NETLINK_TIMEOUT, SOCK_CLOEXEC);
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  std::uint32_t seq = 1;
  socket.exchange(request(buffer, IPCTNL_MSG_CT_GET, NLM_F_DUMP, seq), on_connection, &listing);
  std::size_t deleted = 0;
  for (const Names& names : listing.found) {
    nlmsghdr* message = request(buffer, IPCTNL_MSG_CT_DELETE, NLM_F_ACK, ++seq);
    std::memcpy(mnl_nlmsg_get_payload_tail(message), names.data(), names.size());
    message->nlmsg_len += static_cast<std::uint32_t>(names.size());
    try {
      socket.exchange(message, nullptr, nullptr);
      ++deleted;
    } catch (const std::system_error& e) {
      if (e.code().value() != ENOENT) throw;
    }
  }
  return deleted;
}

bool end_connections_logged(const std::vector<std::string>& ips, std::string_view why) {
  try {
    const std::size_t deleted = end_connections(ips);
    logger()->debug("{} connection(s) of {} ended ({})", deleted, text::join(ips, ", "), why);
    return true;
  } catch (const std::exception& e) {
    logger()->warn("connections of {} not ended ({}): {}", text::join(ips, ", "), why, e.what());
    return false;
  }
}

}  // namespace taluvex::conntrack
