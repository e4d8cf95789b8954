// The kernel's IPv4 neighbour table read over rtnetlink; one element of a set looked up and the
// elements of a set or map listed over nfnetlink: the only file that speaks netlink. A read
// costs a socket and a few system calls, where a run of `ip` or `nft` cost a process on every
// portal request that needed the client's MAC or whether it is let through; and nft reads every
// set of the table to list one of them.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <endian.h>

#include <cerrno>
#include <cstring>
#include <array>
#include <map>
#include <span>
#include <system_error>

#include "common/firewall/netlink_socket.hpp"
#include "common/firewall/nft/internal.hpp"
#include "common/firewall/nft/netlink.hpp"

namespace taluvex::nft::internal {

namespace {

using firewall_netlink::fail;

// The kernel answers at once; the limit only keeps a caller from waiting for ever.
class Socket : public firewall_netlink::Socket {
 public:
  explicit Socket(int bus) : firewall_netlink::Socket(bus, NEIGH_TIMEOUT) {}
};

// A neighbour's question: its header, the family's and the address (36 bytes).
constexpr std::size_t NEIGHBOUR_REQUEST_BYTES = 64;

void ask(int bus, nlmsghdr* message, mnl_cb_t on_message, void* data) {
  firewall_netlink::ask(bus, NEIGH_TIMEOUT, message, on_message, data);
}

// Interfaces' indexes by name as this thread last found them (a page asks on the LAN's
// interface, or on a segment's). A kept index can be stale: its interface gone (the kernel
// answers ENODEV) or renamed and another made under the old name (the renamed one answers,
// without the entry). Either answer has the name looked up again.
int known_index(std::string_view name, bool fresh) {
  thread_local std::map<std::string, int, std::less<>> known;
  const auto found = known.find(name);
  if (!fresh && found != known.end()) return found->second;
  const int index = iface_index(name);
  if (index == 0) {
    if (found != known.end()) known.erase(found);
  } else if (found != known.end()) {
    found->second = index;
  } else {
    known.emplace(name, index);
  }
  return index;
}

// The attributes of a message or of a nest by type, up to Max; none where absent. A message
// is read on every portal request that needs the client's MAC, so this is a fixed table on the
// stack, not a map of its own.
template <int Max>
using Attributes = std::array<const nlattr*, Max + 1>;

template <int Max>
struct Walk {
  Attributes<Max> found{};
  const char* end;  // where the bytes that hold the attributes end
};

// libmnl's walk stops at the first attribute whose length does not fit what holds it, but it
// bounds a message by its length rounded up to 4 bytes: the padding past the end is not the
// message's, and an attribute reaching into it ends the walk too. A type above Max is passed
// over, and of a type given twice the last counts.
template <int Max>
int keep_attribute(const nlattr* attr, void* data) {
  auto* walk = static_cast<Walk<Max>*>(data);
  if (attr->nla_len > walk->end - reinterpret_cast<const char*>(attr)) return MNL_CB_STOP;
  if (mnl_attr_type_valid(attr, Max) >= 0) walk->found[mnl_attr_get_type(attr)] = attr;
  return MNL_CB_OK;
}

template <int Max>
Attributes<Max> message_attributes(const nlmsghdr* message, std::size_t header) {
  Walk<Max> walk{.end = reinterpret_cast<const char*>(message) + message->nlmsg_len};
  mnl_attr_parse(message, static_cast<unsigned>(header), keep_attribute<Max>, &walk);
  return walk.found;
}

template <int Max>
Attributes<Max> nested_attributes(const nlattr* nest) {
  Walk<Max> walk{.end = static_cast<const char*>(mnl_attr_get_payload(nest)) +
                        mnl_attr_get_payload_len(nest)};
  mnl_attr_parse_nested(nest, keep_attribute<Max>, &walk);
  return walk.found;
}

std::string mac_text(const nlattr* attr) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(mnl_attr_get_payload(attr));
  std::string out;
  out.reserve(std::size_t{3} * mnl_attr_get_payload_len(attr));
  for (std::uint16_t i = 0; i < mnl_attr_get_payload_len(attr); ++i) {
    if (i > 0) out += ':';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xf];
  }
  return out;
}

struct Reply {
  std::vector<KernelNeighbour> entries;
};

int on_neighbour(const nlmsghdr* message, void* data) {
  if (std::optional<KernelNeighbour> entry = neighbour_of(message)) {
    static_cast<Reply*>(data)->entries.push_back(std::move(*entry));
  }
  return MNL_CB_OK;
}

nlmsghdr* request(std::span<char> buffer, std::uint16_t flags, int ifindex) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = RTM_GETNEIGH;
  message->nlmsg_flags = NLM_F_REQUEST | flags;
  message->nlmsg_seq = 1;
  auto* header = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ndmsg)));
  header->ndm_family = AF_INET;
  header->ndm_ifindex = ifindex;
  return message;
}

// The answer to a route's question: the interface it leaves by, and whether a gateway is on
// the way.
struct Route {
  int oif = 0;
  bool via_gateway = false;
};

int on_route_attribute(const nlattr* attr, void* data) {
  auto* route = static_cast<Route*>(data);
  if (mnl_attr_type_valid(attr, RTA_MAX) < 0) return MNL_CB_OK;
  if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
    route->oif = static_cast<int>(mnl_attr_get_u32(attr));
  }
  if (mnl_attr_get_type(attr) == RTA_GATEWAY) route->via_gateway = true;
  return MNL_CB_OK;
}

int on_route(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg)) {
    return MNL_CB_OK;
  }
  const auto* header = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  // A local or broadcast address is no device on a link.
  if (header->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  return mnl_attr_parse(message, sizeof(rtmsg), on_route_attribute, data) < 0 ? MNL_CB_ERROR
                                                                              : MNL_CB_OK;
}

int on_set_element(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM)) {
    *static_cast<bool*>(data) = true;
  }
  return MNL_CB_OK;
}

// The attributes of a nested list, in order.
std::vector<const nlattr*> nested_list(const nlattr* nest) {
  std::vector<const nlattr*> list;
  mnl_attr_parse_nested(
      nest,
      [](const nlattr* attr, void* data) {
        static_cast<std::vector<const nlattr*>*>(data)->push_back(attr);
        return MNL_CB_OK;
      },
      &list);
  return list;
}

// The bytes of a data attribute (NFTA_DATA_VALUE inside it); none when it holds none.
std::vector<unsigned char> data_value(const nlattr* data) {
  const nlattr* value = nested_attributes<NFTA_DATA_MAX>(data)[NFTA_DATA_VALUE];
  if (value == nullptr) return {};
  const auto* bytes = static_cast<const unsigned char*>(mnl_attr_get_payload(value));
  return {bytes, bytes + mnl_attr_get_payload_len(value)};
}

// The packets of a counter expression; none for any other expression.
std::optional<std::uint64_t> counted_packets(const nlattr* expression) {
  const auto parts = nested_attributes<NFTA_EXPR_MAX>(expression);
  const nlattr* name = parts[NFTA_EXPR_NAME];
  const nlattr* data = parts[NFTA_EXPR_DATA];
  if (name == nullptr || data == nullptr ||
      std::string_view(mnl_attr_get_str(name)) != "counter") {
    return std::nullopt;
  }
  const nlattr* packets = nested_attributes<NFTA_COUNTER_MAX>(data)[NFTA_COUNTER_PACKETS];
  if (packets == nullptr || mnl_attr_get_payload_len(packets) != sizeof(std::uint64_t)) {
    return std::nullopt;
  }
  return be64toh(mnl_attr_get_u64(packets));
}

KernelSetElement element_of(const nlattr* element) {
  const auto parts = nested_attributes<NFTA_SET_ELEM_MAX>(element);
  KernelSetElement out;
  if (const nlattr* key = parts[NFTA_SET_ELEM_KEY]) out.key = data_value(key);
  if (const nlattr* data = parts[NFTA_SET_ELEM_DATA]) {
    const std::vector<unsigned char> value = data_value(data);
    if (value.size() == sizeof(std::uint32_t)) {
      std::uint32_t mark = 0;
      std::memcpy(&mark, value.data(), sizeof mark);  // a mark is kept in host order
      out.data = mark;
    }
  }
  // One expression comes alone, several as a list.
  if (const nlattr* expr = parts[NFTA_SET_ELEM_EXPR]) out.packets = counted_packets(expr);
  if (const nlattr* list = parts[NFTA_SET_ELEM_EXPRESSIONS]) {
    for (const nlattr* expression : nested_list(list)) {
      if (!out.packets) out.packets = counted_packets(expression);
    }
  }
  return out;
}

struct SetDump {
  std::vector<KernelSetElement> elements;
  const DumpInterrupted& interrupted;
};

int on_set_elements(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM)) {
    return MNL_CB_OK;
  }
  auto* dump = static_cast<SetDump*>(data);
  const auto attrs = message_attributes<NFTA_SET_ELEM_LIST_MAX>(message, sizeof(nfgenmsg));
  if (const nlattr* list = attrs[NFTA_SET_ELEM_LIST_ELEMENTS]) {
    for (const nlattr* element : nested_list(list)) {
      dump->elements.push_back(element_of(element));
    }
  }
  if (dump->interrupted && dump->interrupted()) {
    errno = EINTR;
    return MNL_CB_ERROR;
  }
  return MNL_CB_OK;
}

// A request about the elements of the inet table's set.
nlmsghdr* set_element_request(std::vector<char>& buffer, std::uint16_t flags,
                              std::string_view table, std::string_view set) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
  message->nlmsg_flags = NLM_F_REQUEST | flags;
  message->nlmsg_seq = 1;
  auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
  header->nfgen_family = NFPROTO_INET;
  header->version = NFNETLINK_V0;
  header->res_id = htons(0);
  mnl_attr_put_strz(message, NFTA_SET_ELEM_LIST_TABLE, std::string(table).c_str());
  mnl_attr_put_strz(message, NFTA_SET_ELEM_LIST_SET, std::string(set).c_str());
  return message;
}

}  // namespace

std::optional<KernelNeighbour> neighbour_of(const nlmsghdr* message) {
  if (message->nlmsg_type != RTM_NEWNEIGH || mnl_nlmsg_get_payload_len(message) < sizeof(ndmsg)) {
    return std::nullopt;
  }
  const auto* header = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
  if (header->ndm_family != AF_INET) return std::nullopt;
  const auto attrs = message_attributes<NDA_MAX>(message, sizeof(ndmsg));
  const nlattr* dst = attrs[NDA_DST];
  if (dst == nullptr || mnl_attr_get_payload_len(dst) != sizeof(in_addr)) return std::nullopt;
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, mnl_attr_get_payload(dst), address, sizeof address);
  const nlattr* lladdr = attrs[NDA_LLADDR];
  return KernelNeighbour{header->ndm_ifindex, address, lladdr == nullptr ? "" : mac_text(lladdr),
                         header->ndm_state};
}

// An interrupted dump stops being read at its first flagged message, so the rest of its answer
// is still queued on the socket: each try asks on a socket of its own, with a sequence number
// of its own, and the interrupted one goes with its socket.
std::vector<KernelNeighbour> dump_ipv4_neighbours() {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* message = request(buffer, NLM_F_DUMP, 0);
  for (int attempt = 1;; ++attempt) {
    message->nlmsg_seq = static_cast<std::uint32_t>(attempt);
    Reply reply;
    try {
      Socket(NETLINK_ROUTE).exchange(message, on_neighbour, &reply);
      return std::move(reply.entries);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::interrupted || attempt == DUMP_TRIES) throw;
    }
  }
}

std::optional<KernelNeighbour> get_ipv4_neighbour(std::string_view iface, std::string_view ip) {
  in_addr address{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &address) != 1) fail("address", EINVAL);
  int ifindex = known_index(iface, false);
  for (bool fresh = false;; fresh = true) {
    if (ifindex == 0) fail("no interface", ENODEV);
    alignas(nlmsghdr) std::array<char, NEIGHBOUR_REQUEST_BYTES> buffer{};
    // The acknowledgement closes the answer, which is one message.
    nlmsghdr* message = request(buffer, NLM_F_ACK, ifindex);
    mnl_attr_put(message, NDA_DST, sizeof address, &address);
    Reply reply;
    try {
      ask(NETLINK_ROUTE, message, on_neighbour, &reply);
    } catch (const std::system_error& e) {
      const bool absent = e.code() == std::errc::no_such_file_or_directory;
      if (!absent && e.code() != std::errc::no_such_device) throw;
      if (!fresh) {
        const int now = known_index(iface, true);
        if (now != ifindex) {
          ifindex = now;
          continue;
        }
      }
      if (absent) return std::nullopt;
      throw;
    }
    if (reply.entries.empty()) return std::nullopt;
    return std::move(reply.entries.front());
  }
}

std::optional<KernelNeighbour> get_on_link_neighbour(std::string_view ip) {
  in_addr address{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &address) != 1) fail("address", EINVAL);
  // The kernel's answers that mean there is nothing to find: no route to the address, no
  // entry for it, or its interface gone meanwhile.
  const auto answered = [](nlmsghdr* question, mnl_cb_t on_message, void* data) {
    try {
      ask(NETLINK_ROUTE, question, on_message, data);
      return true;
    } catch (const std::system_error& e) {
      for (const std::errc nothing :
           {std::errc::network_unreachable, std::errc::host_unreachable,
            std::errc::no_such_file_or_directory, std::errc::no_such_device}) {
        if (e.code() == nothing) return false;
      }
      throw;
    }
  };
  alignas(nlmsghdr) std::array<char, NEIGHBOUR_REQUEST_BYTES> buffer{};
  nlmsghdr* question = mnl_nlmsg_put_header(buffer.data());
  question->nlmsg_type = RTM_GETROUTE;
  question->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(question, sizeof(rtmsg)));
  header->rtm_family = AF_INET;
  header->rtm_dst_len = 32;
  mnl_attr_put(question, RTA_DST, sizeof address, &address);
  Route route;
  if (!answered(question, on_route, &route) || route.oif == 0 || route.via_gateway) {
    return std::nullopt;
  }
  buffer.fill(0);
  question = request(buffer, NLM_F_ACK, route.oif);
  mnl_attr_put(question, NDA_DST, sizeof address, &address);
  Reply reply;
  if (!answered(question, on_neighbour, &reply) || reply.entries.empty()) return std::nullopt;
  return std::move(reply.entries.front());
}

bool inet_set_has(std::string_view table, std::string_view set,
                  const std::vector<unsigned char>& key) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  // The acknowledgement closes the answer: the element, or the kernel's ENOENT.
  nlmsghdr* message = set_element_request(buffer, NLM_F_ACK, table, set);
  nlattr* elements = mnl_attr_nest_start(message, NFTA_SET_ELEM_LIST_ELEMENTS);
  nlattr* element = mnl_attr_nest_start(message, NFTA_LIST_ELEM);
  nlattr* element_key = mnl_attr_nest_start(message, NFTA_SET_ELEM_KEY);
  mnl_attr_put(message, NFTA_DATA_VALUE, key.size(), key.data());
  mnl_attr_nest_end(message, element_key);
  mnl_attr_nest_end(message, element);
  mnl_attr_nest_end(message, elements);
  bool found = false;
  try {
    ask(NETLINK_NETFILTER, message, on_set_element, &found);
  } catch (const std::system_error& e) {
    // The kernel's answer for an element that is not there, or has timed out.
    if (e.code() == std::errc::no_such_file_or_directory) return false;
    throw;
  }
  return found;
}

std::vector<KernelSetElement> dump_inet_set_elements(std::string_view table, std::string_view set,
                                                     const DumpInterrupted& interrupted) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* message = set_element_request(buffer, NLM_F_DUMP, table, set);
  for (int attempt = 1;; ++attempt) {
    message->nlmsg_seq = static_cast<std::uint32_t>(attempt);
    SetDump dump{{}, interrupted};
    try {
      Socket(NETLINK_NETFILTER).exchange(message, on_set_elements, &dump);
      return std::move(dump.elements);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::interrupted || attempt == DUMP_TRIES) throw;
    }
  }
}

std::string iface_name(int ifindex) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) return "";
  return name;
}

int iface_index(std::string_view name) { return firewall_netlink::iface_index(name); }

}  // namespace taluvex::nft::internal
