// The clients' download filters listed and their filters and classes deleted over rtnetlink:
// the only tc file that speaks netlink. An expiry pass of a thousand clients ran a tc process
// per download interface to print its whole filter listing as JSON, and two more that parsed
// thousands of deletion lines; the kernel takes the same requests straight from a socket.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <map>

#include "common/firewall/netlink_socket.hpp"
#include "common/firewall/tc/internal.hpp"

namespace taluvex::tc::internal {

std::function<void(const std::string& iface)> before_listing_filters;
std::function<void(const std::vector<Deletion>& deletions)> before_deleting_objects;

namespace {

// The root qdisc's handle, 1:, which the download filters hang from.
constexpr std::uint32_t ROOT = 0x10000;
// The acknowledgements of one send wait in the socket's receive buffer until read: a few
// hundred fit the default buffer, so a send holds well fewer deletions than that.
constexpr std::size_t DELETIONS_PER_SEND = 64;
// Room for one deletion: its headers and its kind.
constexpr std::size_t DELETION_SIZE = MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof(tcmsg)) + 16;

// pref 1, protocol ip, as a filter's tcm_info carries them.
std::uint32_t pref1_ip() { return TC_H_MAKE(1U << 16, htons(ETH_P_IP)); }

int on_attribute(const nlattr* attr, void* data) {
  static_cast<std::map<int, const nlattr*>*>(data)->emplace(mnl_attr_get_type(attr), attr);
  return MNL_CB_OK;
}

std::optional<DownloadFilter> download_filter(const nlmsghdr* message) {
  const auto* header = static_cast<const tcmsg*>(mnl_nlmsg_get_payload(message));
  if (header->tcm_info != pref1_ip()) return std::nullopt;
  std::map<int, const nlattr*> attrs;
  if (mnl_attr_parse(message, sizeof(tcmsg), on_attribute, &attrs) < 0) return std::nullopt;
  const auto kind = attrs.find(TCA_KIND);
  const auto options = attrs.find(TCA_OPTIONS);
  if (kind == attrs.end() || options == attrs.end() ||
      mnl_attr_validate(kind->second, MNL_TYPE_NUL_STRING) < 0 ||
      std::strcmp(mnl_attr_get_str(kind->second), "u32") != 0) {
    return std::nullopt;
  }
  if (const auto chain = attrs.find(TCA_CHAIN);
      chain != attrs.end() && (mnl_attr_validate(chain->second, MNL_TYPE_U32) < 0 ||
                               mnl_attr_get_u32(chain->second) != 0)) {
    return std::nullopt;
  }
  std::map<int, const nlattr*> u32;
  mnl_attr_parse_nested(options->second, on_attribute, &u32);
  const auto selector = u32.find(TCA_U32_SEL);
  const auto classid = u32.find(TCA_U32_CLASSID);
  if (selector == u32.end() || classid == u32.end() ||
      mnl_attr_validate(classid->second, MNL_TYPE_U32) < 0 ||
      mnl_attr_get_payload_len(selector->second) < sizeof(tc_u32_sel) + sizeof(tc_u32_key)) {
    return std::nullopt;
  }
  // The selector's fixed part, then its keys (read by offset: its key array has no size).
  const auto* payload = static_cast<const unsigned char*>(mnl_attr_get_payload(selector->second));
  if (payload[offsetof(tc_u32_sel, nkeys)] != 1) return std::nullopt;
  tc_u32_key key{};
  std::memcpy(&key, payload + sizeof(tc_u32_sel), sizeof key);
  if (key.off != 16 || key.mask != 0xffffffffU) return std::nullopt;
  return DownloadFilter{header->tcm_handle, ntohl(key.val), mnl_attr_get_u32(classid->second)};
}

int on_filter(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != RTM_NEWTFILTER) return MNL_CB_OK;
  if (std::optional<DownloadFilter> filter = download_filter(message)) {
    static_cast<std::vector<DownloadFilter>*>(data)->push_back(*filter);
  }
  return MNL_CB_OK;
}

tcmsg* put_tc_header(nlmsghdr* message, int ifindex) {
  auto* header = static_cast<tcmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(tcmsg)));
  header->tcm_family = AF_UNSPEC;
  header->tcm_ifindex = ifindex;
  return header;
}

void put_deletion(nlmsghdr* message, const Deletion& deletion) {
  message->nlmsg_type = deletion.kind == Deletion::Kind::htb_class ? RTM_DELTCLASS : RTM_DELTFILTER;
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  tcmsg* header = put_tc_header(message, deletion.ifindex);
  header->tcm_handle = deletion.handle;
  if (deletion.kind == Deletion::Kind::htb_class) return;
  header->tcm_parent = ROOT;
  header->tcm_info = pref1_ip();
  mnl_attr_put_strz(message, TCA_KIND, deletion.kind == Deletion::Kind::u32_filter ? "u32" : "fw");
}

// The refusal an acknowledgement carries, with the kernel's own words when it gave any.
std::optional<Refusal> refusal_of(const nlmsghdr* message) {
  const auto* answer = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
  if (answer->error == 0) return std::nullopt;
  Refusal refusal{-answer->error, ""};
  if ((message->nlmsg_flags & NLM_F_ACK_TLVS) != 0) {
    std::size_t offset = sizeof(nlmsgerr);
    if ((message->nlmsg_flags & NLM_F_CAPPED) == 0) {
      offset += answer->msg.nlmsg_len - sizeof(nlmsghdr);
    }
    std::map<int, const nlattr*> attrs;
    if (MNL_ALIGN(offset) < mnl_nlmsg_get_payload_len(message) &&
        mnl_attr_parse(message, static_cast<unsigned>(MNL_ALIGN(offset)), on_attribute, &attrs) >=
            0) {
      const auto text = attrs.find(NLMSGERR_ATTR_MSG);
      if (text != attrs.end() && mnl_attr_validate(text->second, MNL_TYPE_NUL_STRING) >= 0) {
        refusal.text = mnl_attr_get_str(text->second);
      }
    }
  }
  if (refusal.text.empty()) {
    refusal.text = "RTNETLINK answers: " + std::string(std::strerror(refusal.error));
  } else {
    refusal.text = "Error: " + refusal.text + (refusal.text.ends_with('.') ? "" : ".");
  }
  return refusal;
}

std::string u32_handle_text(std::uint32_t handle) {
  const auto part = [](std::uint32_t value) {
    return value == 0 ? std::string() : fmt::format("{:x}", value);
  };
  return fmt::format("{}:{}:{}", part(handle >> 20), part((handle >> 12) & 0xff),
                     part(handle & 0xfff));
}

}  // namespace

std::vector<DownloadFilter> dump_download_filters(firewall_netlink::Socket& socket,
                                                  int ifindex) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = RTM_GETTFILTER;
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message->nlmsg_seq = 1;
  put_tc_header(message, ifindex)->tcm_parent = ROOT;
  std::vector<DownloadFilter> filters;
  socket.exchange(message, on_filter, &filters);
  return filters;
}

std::vector<std::optional<Refusal>> delete_objects(firewall_netlink::Socket& socket,
                                                   const std::vector<Deletion>& deletions) {
  std::vector<std::optional<Refusal>> refusals(deletions.size());
  // Acknowledgements carry the kernel's words but not the request again.
  socket.set_option(NETLINK_CAP_ACK, 1);
  socket.set_option(NETLINK_EXT_ACK, 1);
  std::vector<char> batch(DELETION_SIZE * DELETIONS_PER_SEND);
  std::vector<char> buffer(firewall_netlink::RECEIVE_BUFFER);
  for (std::size_t first = 0; first < deletions.size(); first += DELETIONS_PER_SEND) {
    const std::size_t count = std::min(DELETIONS_PER_SEND, deletions.size() - first);
    // A message's sequence number is its deletion's place, counted from 1.
    std::size_t used = 0;
    for (std::size_t i = first; i < first + count; ++i) {
      nlmsghdr* message = mnl_nlmsg_put_header(batch.data() + used);
      message->nlmsg_seq = static_cast<std::uint32_t>(i + 1);
      put_deletion(message, deletions[i]);
      used += MNL_ALIGN(message->nlmsg_len);
    }
    socket.send(batch.data(), used);
    for (std::size_t answered = 0; answered < count;) {
      const std::size_t got = socket.receive(buffer);
      const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
      int left = static_cast<int>(got);
      for (; mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
        if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_seq <= first ||
            message->nlmsg_seq > first + count) {
          continue;
        }
        refusals[message->nlmsg_seq - 1] = refusal_of(message);
        ++answered;
      }
    }
  }
  return refusals;
}

std::string describe(const Deletion& deletion, const std::string& iface) {
  switch (deletion.kind) {
    case Deletion::Kind::u32_filter:
      return fmt::format("filter del dev {} parent 1: protocol ip prio 1 handle {} u32", iface,
                         u32_handle_text(deletion.handle));
    case Deletion::Kind::fw_filter:
      return fmt::format("filter del dev {} parent 1: protocol ip prio 1 handle {} fw", iface,
                         deletion.handle);
    case Deletion::Kind::htb_class:
      break;
  }
  return fmt::format("class del dev {} classid {:x}:{:x}", iface, deletion.handle >> 16,
                     deletion.handle & 0xffff);
}

}  // namespace taluvex::tc::internal
