// The kernel's IPv4 neighbour table read over rtnetlink; one element of a set looked up, the
// rules of a chain listed and rules deleted over nfnetlink: the only file that speaks netlink.
// A read costs a socket and a few system calls, where a run of `ip` or `nft` cost a process
// on every portal request that needed the client's MAC or whether it is let through; and nft
// reads and prints the whole ruleset to list or delete one rule of a chain of thousands.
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
#include <map>
#include <system_error>

#include "common/firewall/netlink_socket.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft::internal {

namespace {

// A dump that an update interrupted is asked again, this many times at most.
constexpr int DUMP_TRIES = 3;

using firewall_netlink::fail;
using firewall_netlink::RECEIVE_BUFFER;

// The kernel answers at once; the limit only keeps a caller from waiting for ever.
class Socket : public firewall_netlink::Socket {
 public:
  explicit Socket(int bus) : firewall_netlink::Socket(bus, NEIGH_TIMEOUT) {}
};

std::string mac_text(const nlattr* attr) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(mnl_attr_get_payload(attr));
  std::string out;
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

int on_attribute(const nlattr* attr, void* data) {
  auto* found = static_cast<std::map<int, const nlattr*>*>(data);
  if (mnl_attr_type_valid(attr, NDA_MAX) >= 0) (*found)[mnl_attr_get_type(attr)] = attr;
  return MNL_CB_OK;
}

int on_neighbour(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != RTM_NEWNEIGH) return MNL_CB_OK;
  const auto* header = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
  if (header->ndm_family != AF_INET) return MNL_CB_OK;
  std::map<int, const nlattr*> attrs;
  if (mnl_attr_parse(message, sizeof(ndmsg), on_attribute, &attrs) < 0) return MNL_CB_ERROR;
  const auto dst = attrs.find(NDA_DST);
  if (dst == attrs.end() || mnl_attr_get_payload_len(dst->second) != sizeof(in_addr)) {
    return MNL_CB_OK;
  }
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, mnl_attr_get_payload(dst->second), address, sizeof address);
  const auto lladdr = attrs.find(NDA_LLADDR);
  static_cast<Reply*>(data)->entries.push_back(
      {header->ndm_ifindex, address, lladdr == attrs.end() ? "" : mac_text(lladdr->second),
       header->ndm_state});
  return MNL_CB_OK;
}

nlmsghdr* request(std::vector<char>& buffer, std::uint16_t flags, int ifindex) {
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = RTM_GETNEIGH;
  message->nlmsg_flags = NLM_F_REQUEST | flags;
  message->nlmsg_seq = 1;
  auto* header = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ndmsg)));
  header->ndm_family = AF_INET;
  header->ndm_ifindex = ifindex;
  return message;
}

int on_set_element(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM)) {
    *static_cast<bool*>(data) = true;
  }
  return MNL_CB_OK;
}


nfgenmsg* put_nft_header(nlmsghdr* message, std::uint8_t family, std::uint16_t res_id) {
  auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
  header->nfgen_family = family;
  header->version = NFNETLINK_V0;
  header->res_id = htons(res_id);
  return header;
}

template <int Max>
int on_nft_attribute(const nlattr* attr, void* data) {
  auto* found = static_cast<std::map<int, const nlattr*>*>(data);
  if (mnl_attr_type_valid(attr, Max) >= 0) (*found)[mnl_attr_get_type(attr)] = attr;
  return MNL_CB_OK;
}

template <int Max>
std::map<int, const nlattr*> nested_attributes(const nlattr* nest) {
  std::map<int, const nlattr*> found;
  mnl_attr_parse_nested(nest, on_nft_attribute<Max>, &found);
  return found;
}

std::uint32_t be32_of(const std::map<int, const nlattr*>& attrs, int type) {
  const auto it = attrs.find(type);
  if (it == attrs.end() || mnl_attr_get_payload_len(it->second) != sizeof(std::uint32_t)) {
    return UINT32_MAX;
  }
  return ntohl(mnl_attr_get_u32(it->second));
}

// The address an expression list compares the IPv4 source with: a load of the network
// header's bytes 12–15 into a register, then an equality test of that register.
std::string source_address(const nlattr* expressions) {
  std::vector<const nlattr*> list;
  mnl_attr_parse_nested(
      expressions,
      [](const nlattr* attr, void* data) {
        static_cast<std::vector<const nlattr*>*>(data)->push_back(attr);
        return MNL_CB_OK;
      },
      &list);
  std::uint32_t source_register = UINT32_MAX;
  for (const nlattr* expression : list) {
    const auto parts = nested_attributes<NFTA_EXPR_MAX>(expression);
    const auto name = parts.find(NFTA_EXPR_NAME);
    const auto data = parts.find(NFTA_EXPR_DATA);
    if (name == parts.end() || data == parts.end()) continue;
    const std::string_view kind = mnl_attr_get_str(name->second);
    if (kind == "payload") {
      const auto load = nested_attributes<NFTA_PAYLOAD_MAX>(data->second);
      const bool source = be32_of(load, NFTA_PAYLOAD_BASE) == NFT_PAYLOAD_NETWORK_HEADER &&
                          be32_of(load, NFTA_PAYLOAD_OFFSET) == 12 &&
                          be32_of(load, NFTA_PAYLOAD_LEN) == sizeof(in_addr);
      source_register = source ? be32_of(load, NFTA_PAYLOAD_DREG) : UINT32_MAX;
    } else if (kind == "cmp" && source_register != UINT32_MAX) {
      const auto test = nested_attributes<NFTA_CMP_MAX>(data->second);
      const auto value = test.find(NFTA_CMP_DATA);
      if (be32_of(test, NFTA_CMP_SREG) != source_register ||
          be32_of(test, NFTA_CMP_OP) != NFT_CMP_EQ || value == test.end()) {
        continue;
      }
      const auto bytes = nested_attributes<NFTA_DATA_MAX>(value->second);
      const auto address = bytes.find(NFTA_DATA_VALUE);
      if (address == bytes.end() || mnl_attr_get_payload_len(address->second) != sizeof(in_addr)) {
        continue;
      }
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, mnl_attr_get_payload(address->second), text, sizeof text);
      return text;
    }
  }
  return "";
}

// nft keeps a rule's comment in its user data, as a record of type 0 (a type byte, a length
// byte, then the text and its terminating zero).
std::string comment_of(const nlattr* user_data) {
  const auto* bytes = static_cast<const unsigned char*>(mnl_attr_get_payload(user_data));
  const std::size_t size = mnl_attr_get_payload_len(user_data);
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t length = bytes[at + 1];
    if (at + 2 + length > size) break;
    if (bytes[at] == 0) {
      const auto* text = reinterpret_cast<const char*>(bytes + at + 2);
      return {text, strnlen(text, length)};
    }
    at += 2 + length;
  }
  return "";
}

int on_rule(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE)) return MNL_CB_OK;
  std::map<int, const nlattr*> attrs;
  if (mnl_attr_parse(message, sizeof(nfgenmsg), on_nft_attribute<NFTA_RULE_MAX>, &attrs) < 0) {
    return MNL_CB_ERROR;
  }
  const auto handle = attrs.find(NFTA_RULE_HANDLE);
  if (handle == attrs.end() || mnl_attr_get_payload_len(handle->second) != sizeof(std::uint64_t)) {
    return MNL_CB_OK;
  }
  KernelRule rule{be64toh(mnl_attr_get_u64(handle->second)), "", ""};
  if (const auto it = attrs.find(NFTA_RULE_EXPRESSIONS); it != attrs.end()) {
    rule.saddr = source_address(it->second);
  }
  if (const auto it = attrs.find(NFTA_RULE_USERDATA); it != attrs.end()) {
    rule.comment = comment_of(it->second);
  }
  static_cast<std::vector<KernelRule>*>(data)->push_back(std::move(rule));
  return MNL_CB_OK;
}

// Room for one rule deletion: its headers, the table and chain names and the handle.
constexpr std::size_t DELETION_SIZE = std::size_t{2} * MNL_ALIGN(sizeof(nlmsghdr)) + 192;

}  // namespace

std::vector<KernelNeighbour> dump_ipv4_neighbours() {
  Socket socket(NETLINK_ROUTE);
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  const nlmsghdr* message = request(buffer, NLM_F_DUMP, 0);
  for (int attempt = 1;; ++attempt) {
    Reply reply;
    try {
      socket.exchange(message, on_neighbour, &reply);
      return std::move(reply.entries);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::interrupted || attempt == DUMP_TRIES) throw;
    }
  }
}

std::optional<KernelNeighbour> get_ipv4_neighbour(std::string_view iface, std::string_view ip) {
  const int ifindex = iface_index(iface);
  if (ifindex == 0) fail("no interface", ENODEV);
  in_addr address{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &address) != 1) fail("address", EINVAL);
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  // The acknowledgement closes the answer, which is one message.
  nlmsghdr* message = request(buffer, NLM_F_ACK, ifindex);
  mnl_attr_put(message, NDA_DST, sizeof address, &address);
  Reply reply;
  try {
    Socket(NETLINK_ROUTE).exchange(message, on_neighbour, &reply);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
  if (reply.entries.empty()) return std::nullopt;
  return std::move(reply.entries.front());
}

bool inet_set_has(std::string_view table, std::string_view set,
                  const std::vector<unsigned char>& key) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
  // The acknowledgement closes the answer: the element, or the kernel's ENOENT.
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  message->nlmsg_seq = 1;
  auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
  header->nfgen_family = NFPROTO_INET;
  header->version = NFNETLINK_V0;
  header->res_id = htons(0);
  mnl_attr_put_strz(message, NFTA_SET_ELEM_LIST_TABLE, std::string(table).c_str());
  mnl_attr_put_strz(message, NFTA_SET_ELEM_LIST_SET, std::string(set).c_str());
  nlattr* elements = mnl_attr_nest_start(message, NFTA_SET_ELEM_LIST_ELEMENTS);
  nlattr* element = mnl_attr_nest_start(message, NFTA_LIST_ELEM);
  nlattr* element_key = mnl_attr_nest_start(message, NFTA_SET_ELEM_KEY);
  mnl_attr_put(message, NFTA_DATA_VALUE, key.size(), key.data());
  mnl_attr_nest_end(message, element_key);
  mnl_attr_nest_end(message, element);
  mnl_attr_nest_end(message, elements);
  bool found = false;
  try {
    Socket(NETLINK_NETFILTER).exchange(message, on_set_element, &found);
  } catch (const std::system_error& e) {
    // The kernel's answer for an element that is not there, or has timed out.
    if (e.code() == std::errc::no_such_file_or_directory) return false;
    throw;
  }
  return found;
}

std::vector<KernelRule> dump_inet_chain_rules(std::string_view table, std::string_view chain) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETRULE;
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message->nlmsg_seq = 1;
  put_nft_header(message, NFPROTO_INET, 0);
  // The kernel walks only this chain of this table.
  mnl_attr_put_strz(message, NFTA_RULE_TABLE, std::string(table).c_str());
  mnl_attr_put_strz(message, NFTA_RULE_CHAIN, std::string(chain).c_str());
  Socket socket(NETLINK_NETFILTER);
  for (int attempt = 1;; ++attempt) {
    std::vector<KernelRule> rules;
    try {
      socket.exchange(message, on_rule, &rules);
      return rules;
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::no_such_file_or_directory) return {};
      if (e.code() != std::errc::interrupted || attempt == DUMP_TRIES) throw;
    }
  }
}

// The kernel reports a refused message of a batch even unasked, and acknowledges nothing
// else; a request sent after the batch then marks the end of its answer. Acknowledging every
// deletion would queue thousands of answers, more than the socket's buffer holds.
void delete_inet_rules(std::string_view table, const std::vector<RuleRef>& rules) {
  if (rules.empty()) return;
  std::vector<char> batch(DELETION_SIZE * (rules.size() + 2));
  std::size_t used = 0;
  std::uint32_t seq = 1;
  const auto next = [&](std::uint16_t type, std::uint8_t family, std::uint16_t res_id) {
    nlmsghdr* message = mnl_nlmsg_put_header(batch.data() + used);
    message->nlmsg_type = type;
    message->nlmsg_flags = NLM_F_REQUEST;
    message->nlmsg_seq = seq++;
    put_nft_header(message, family, res_id);
    return message;
  };
  const auto close = [&](const nlmsghdr* message) { used += MNL_ALIGN(message->nlmsg_len); };
  close(next(NFNL_MSG_BATCH_BEGIN, AF_UNSPEC, NFNL_SUBSYS_NFTABLES));
  const std::string table_name(table);
  for (const RuleRef& rule : rules) {
    nlmsghdr* message = next((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELRULE, NFPROTO_INET, 0);
    mnl_attr_put_strz(message, NFTA_RULE_TABLE, table_name.c_str());
    mnl_attr_put_strz(message, NFTA_RULE_CHAIN, rule.chain);
    mnl_attr_put_u64(message, NFTA_RULE_HANDLE, htobe64(rule.handle));
    close(message);
  }
  close(next(NFNL_MSG_BATCH_END, AF_UNSPEC, NFNL_SUBSYS_NFTABLES));
  std::vector<char> marker_buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* marker = mnl_nlmsg_put_header(marker_buffer.data());
  marker->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  marker->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  marker->nlmsg_seq = seq;
  put_nft_header(marker, AF_UNSPEC, 0);

  Socket socket(NETLINK_NETFILTER);
  socket.send(batch.data(), used);
  socket.send(marker, marker->nlmsg_len);
  std::vector<char> buffer(RECEIVE_BUFFER);
  int refusal = 0;
  while (true) {
    const std::size_t got = socket.receive(buffer);
    auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
    int left = static_cast<int>(got);
    while (mnl_nlmsg_ok(message, left)) {
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
        if (message->nlmsg_seq == seq) {
          if (refusal != 0) fail("nfnetlink delete rules", refusal);
          if (answer->error != 0) fail("nfnetlink", -answer->error);
          return;
        }
        if (answer->error != 0 && refusal == 0) refusal = -answer->error;
      }
      message = mnl_nlmsg_next(message, &left);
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
