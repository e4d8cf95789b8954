// The clients' download filters listed, their filters deleted, their classes read and parked
// over rtnetlink: the only tc file that speaks netlink. An expiry pass of a thousand clients
// ran a tc process per download interface to print its whole filter listing as JSON, and two
// more that parsed thousands of deletion lines; the kernel takes the same requests straight
// from a socket.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/gen_stats.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <sstream>
#include <system_error>

#include "common/base/files.hpp"
#include "common/firewall/netlink_socket.hpp"
#include "common/firewall/tc/internal.hpp"

namespace taluvex::tc::internal {

seams::Slot<Seams> installed_seams;

namespace {

// The root qdisc's handle, 1:, which the download filters hang from.
constexpr std::uint32_t ROOT = 0x10000;
// The answers of one send wait in the socket's receive buffer until read: a class read back
// (its record and its acknowledgement) takes a couple of kilobytes of the default 208 KiB, so
// a send holds well fewer requests than fill it.
constexpr std::size_t REQUESTS_PER_SEND = 32;
// Room for the largest request, a class's change: headers, its kind and its HTB parameters.
constexpr std::size_t REQUEST_SIZE = MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof(tcmsg)) +
                                     3 * MNL_ATTR_HDRLEN + MNL_ALIGN(sizeof("htb")) +
                                     MNL_ALIGN(sizeof(tc_htb_opt));
// tc's own MTU for an HTB class's bursts.
constexpr std::uint64_t HTB_MTU = 1600;

// pref 1, protocol ip, as a filter's tcm_info carries them.
std::uint32_t pref1_ip() { return TC_H_MAKE(1U << 16, htons(ETH_P_IP)); }

int on_attribute(const nlattr* attr, void* data) {
  static_cast<std::map<int, const nlattr*>*>(data)->emplace(mnl_attr_get_type(attr), attr);
  return MNL_CB_OK;
}

// A tc object's record: its attributes, and its options when it is of the kind asked for.
struct Record {
  std::map<int, const nlattr*> attrs;
  const nlattr* options = nullptr;
};

Record record_of(const nlmsghdr* message, const char* wanted_kind) {
  Record record;
  if (mnl_attr_parse(message, sizeof(tcmsg), on_attribute, &record.attrs) < 0) return record;
  const auto kind = record.attrs.find(TCA_KIND);
  const auto options = record.attrs.find(TCA_OPTIONS);
  if (kind != record.attrs.end() && options != record.attrs.end() &&
      mnl_attr_validate(kind->second, MNL_TYPE_NUL_STRING) >= 0 &&
      std::strcmp(mnl_attr_get_str(kind->second), wanted_kind) == 0) {
    record.options = options->second;
  }
  return record;
}

std::optional<DownloadFilter> download_filter(const nlmsghdr* message) {
  const auto* header = static_cast<const tcmsg*>(mnl_nlmsg_get_payload(message));
  if (header->tcm_info != pref1_ip()) return std::nullopt;
  const Record record = record_of(message, "u32");
  if (record.options == nullptr) return std::nullopt;
  if (const auto chain = record.attrs.find(TCA_CHAIN);
      chain != record.attrs.end() && (mnl_attr_validate(chain->second, MNL_TYPE_U32) < 0 ||
                                      mnl_attr_get_u32(chain->second) != 0)) {
    return std::nullopt;
  }
  std::map<int, const nlattr*> u32;
  mnl_attr_parse_nested(record.options, on_attribute, &u32);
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

// The kernel's clock as tc reads it from /proc/net/psched: ticks per microsecond, and the
// HZ that sizes an HTB class's bursts.
struct Psched {
  double ticks_per_usec = 0;
  std::uint64_t hz = 0;
};

Psched read_psched() {
  std::istringstream in(files::read_all("/proc/net/psched"));
  std::uint32_t t2us = 0, us2t = 0, clock_res = 0, hz = 0;
  in >> std::hex >> t2us >> us2t >> clock_res >> hz;
  if (!in || us2t == 0)
    throw std::system_error(EINVAL, std::generic_category(), "/proc/net/psched");
  // tc's reading of a nanosecond clock, which advertises a multiplier of 1000 to old tc.
  if (clock_res == 1000000000) t2us = us2t;
  return {static_cast<double>(t2us) / us2t * clock_res / 1e6,
          clock_res == 1000000 && hz != 0 ? hz : 100};
}

// A rate of `bytes_per_s` with tc's defaults: ethernet link layer, no overhead, the cell size
// tc picks for its MTU.
tc_ratespec rate_spec(std::uint64_t bytes_per_s) {
  tc_ratespec spec{};
  while ((HTB_MTU >> spec.cell_log) > 255) ++spec.cell_log;
  spec.cell_align = -1;
  spec.linklayer = TC_LINKLAYER_ETHERNET;
  spec.rate = static_cast<std::uint32_t>(bytes_per_s);
  return spec;
}

// How long `size` bytes take at the rate, in ticks, rounded down at each step as tc does.
std::uint32_t transmit_ticks(const Psched& clock, std::uint64_t bytes_per_s, std::uint64_t size) {
  const auto usec = static_cast<std::uint32_t>(1e6 * static_cast<double>(size) /
                                               static_cast<double>(bytes_per_s));
  return static_cast<std::uint32_t>(usec * clock.ticks_per_usec);
}

// The HTB parameters `tc class change ... htb rate R ceil C prio P` sends. The link layer
// being set, the kernel needs no rate tables.
tc_htb_opt htb_parameters(std::uint64_t rate_bits, std::uint64_t ceil_bits, std::uint32_t prio) {
  const Psched clock = read_psched();
  const std::uint64_t rate = rate_bits / 8, ceil = ceil_bits / 8;
  tc_htb_opt opt{};
  opt.rate = rate_spec(rate);
  opt.ceil = rate_spec(ceil);
  opt.buffer = transmit_ticks(clock, rate, rate / clock.hz + HTB_MTU);
  opt.cbuffer = transmit_ticks(clock, ceil, ceil / clock.hz + HTB_MTU);
  opt.prio = prio;
  return opt;
}

void put_deletion(nlmsghdr* message, const Deletion& deletion, const tc_htb_opt& parked) {
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  tcmsg* header = put_tc_header(message, deletion.ifindex);
  header->tcm_handle = deletion.handle;
  if (deletion.kind == Deletion::Kind::htb_class) {
    // A change, not a creation: a class already gone stays gone.
    message->nlmsg_type = RTM_NEWTCLASS;
    mnl_attr_put_strz(message, TCA_KIND, "htb");
    nlattr* options = mnl_attr_nest_start(message, TCA_OPTIONS);
    mnl_attr_put(message, TCA_HTB_PARMS, sizeof parked, &parked);
    mnl_attr_nest_end(message, options);
    return;
  }
  message->nlmsg_type = RTM_DELTFILTER;
  header->tcm_parent = ROOT;
  header->tcm_info = pref1_ip();
  mnl_attr_put_strz(message, TCA_KIND, deletion.kind == Deletion::Kind::u32_filter ? "u32" : "fw");
}

// The state of an HTB class from its record: parked when its priority is the parked one.
ClassState class_state(const nlmsghdr* message) {
  const Record record = record_of(message, "htb");
  if (record.options == nullptr) return ClassState::live;
  std::map<int, const nlattr*> htb;
  mnl_attr_parse_nested(record.options, on_attribute, &htb);
  const auto parms = htb.find(TCA_HTB_PARMS);
  if (parms == htb.end() || mnl_attr_get_payload_len(parms->second) < sizeof(tc_htb_opt)) {
    return ClassState::live;
  }
  tc_htb_opt opt{};
  std::memcpy(&opt, mnl_attr_get_payload(parms->second), sizeof opt);
  return opt.prio == PARKED_PRIO ? ClassState::parked : ClassState::live;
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

std::vector<DownloadFilter> dump_download_filters(firewall_netlink::Socket& socket, int ifindex) {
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

namespace {

// Sends a request per item, many to a send, each acknowledged: the refusal of each, absent
// when it went. Any other answer to an item's request is handed to on_answer with its place.
std::vector<std::optional<Refusal>> request_each(
    firewall_netlink::Socket& socket, std::size_t count,
    const std::function<void(nlmsghdr*, std::size_t)>& put,
    const std::function<void(const nlmsghdr*, std::size_t)>& on_answer) {
  std::vector<std::optional<Refusal>> refusals(count);
  // Acknowledgements carry the kernel's words but not the request again.
  socket.set_option(NETLINK_CAP_ACK, 1);
  socket.set_option(NETLINK_EXT_ACK, 1);
  std::vector<char> batch(REQUEST_SIZE * REQUESTS_PER_SEND);
  std::vector<char> buffer(firewall_netlink::RECEIVE_BUFFER);
  for (std::size_t first = 0; first < count; first += REQUESTS_PER_SEND) {
    const std::size_t sent = std::min(REQUESTS_PER_SEND, count - first);
    // A message's sequence number is its item's place, counted from 1.
    std::size_t used = 0;
    for (std::size_t i = first; i < first + sent; ++i) {
      nlmsghdr* message = mnl_nlmsg_put_header(batch.data() + used);
      message->nlmsg_seq = static_cast<std::uint32_t>(i + 1);
      put(message, i);
      used += MNL_ALIGN(message->nlmsg_len);
    }
    socket.send(batch.data(), used);
    for (std::size_t answered = 0; answered < sent;) {
      const std::size_t got = socket.receive(buffer);
      const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
      int left = static_cast<int>(got);
      for (; mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
        if (message->nlmsg_seq <= first || message->nlmsg_seq > first + sent) continue;
        if (message->nlmsg_type != NLMSG_ERROR) {
          if (on_answer) on_answer(message, message->nlmsg_seq - 1);
          continue;
        }
        refusals[message->nlmsg_seq - 1] = refusal_of(message);
        ++answered;
      }
    }
  }
  return refusals;
}

}  // namespace

std::vector<std::optional<Refusal>> delete_objects(firewall_netlink::Socket& socket,
                                                   const std::vector<Deletion>& deletions) {
  const bool parks = std::any_of(deletions.begin(), deletions.end(), [](const Deletion& d) {
    return d.kind == Deletion::Kind::htb_class;
  });
  const tc_htb_opt parked =
      parks ? htb_parameters(PARKED_RATE_BITS, PARKED_CEIL_BITS, PARKED_PRIO) : tc_htb_opt{};
  return request_each(
      socket, deletions.size(),
      [&](nlmsghdr* message, std::size_t i) { put_deletion(message, deletions[i], parked); }, {});
}

std::vector<ClassReading> read_classes(firewall_netlink::Socket& socket,
                                       const std::vector<ClassRef>& classes) {
  std::vector<ClassReading> readings(classes.size());
  const std::vector<std::optional<Refusal>> refusals = request_each(
      socket, classes.size(),
      [&](nlmsghdr* message, std::size_t i) {
        message->nlmsg_type = RTM_GETTCLASS;
        // The kernel answers a class's reading to its reader only when asked to echo it.
        message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO;
        put_tc_header(message, classes[i].ifindex)->tcm_handle = classes[i].classid;
      },
      [&](const nlmsghdr* message, std::size_t i) {
        if (message->nlmsg_type == RTM_NEWTCLASS) readings[i].state = class_state(message);
      });
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (refusals[i] && refusals[i]->error != ENOENT) readings[i].refusal = refusals[i];
    // Nothing there, whatever was echoed before the refusal.
    if (refusals[i]) readings[i].state = ClassState::absent;
  }
  return readings;
}

namespace {

// The byte counter of a record's basic statistics.
std::optional<std::uint64_t> sent_bytes(const Record& record) {
  const auto stats = record.attrs.find(TCA_STATS2);
  if (stats == record.attrs.end()) return std::nullopt;
  std::map<int, const nlattr*> nested;
  mnl_attr_parse_nested(stats->second, on_attribute, &nested);
  const auto basic = nested.find(TCA_STATS_BASIC);
  if (basic == nested.end() || mnl_attr_get_payload_len(basic->second) < sizeof(std::uint64_t)) {
    return std::nullopt;
  }
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, mnl_attr_get_payload(basic->second), sizeof bytes);
  return bytes;
}

int on_class_bytes(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != RTM_NEWTCLASS) return MNL_CB_OK;
  const auto* header = static_cast<const tcmsg*>(mnl_nlmsg_get_payload(message));
  if (TC_H_MAJ(header->tcm_handle) != ROOT || class_state(message) != ClassState::live) {
    return MNL_CB_OK;
  }
  const std::int64_t minor = TC_H_MIN(header->tcm_handle);
  const Record record = record_of(message, "htb");
  if (!is_client_minor(minor) || record.options == nullptr) return MNL_CB_OK;
  if (const std::optional<std::uint64_t> bytes = sent_bytes(record)) {
    (*static_cast<ClassBytes*>(data))[minor] = static_cast<std::int64_t>(*bytes);
  }
  return MNL_CB_OK;
}

}  // namespace

ClassBytes dump_class_bytes(firewall_netlink::Socket& socket, int ifindex) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = RTM_GETTCLASS;
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message->nlmsg_seq = 1;
  put_tc_header(message, ifindex);
  ClassBytes bytes;
  socket.exchange(message, on_class_bytes, &bytes);
  return bytes;
}

std::vector<std::optional<Refusal>> delete_classes(firewall_netlink::Socket& socket,
                                                   const std::vector<ClassRef>& classes) {
  return request_each(socket, classes.size(),
                      [&](nlmsghdr* message, std::size_t i) {
                        message->nlmsg_type = RTM_DELTCLASS;
                        message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
                        put_tc_header(message, classes[i].ifindex)->tcm_handle = classes[i].classid;
                      },
                      {});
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
  return fmt::format("class change dev {} classid {:x}:{:x} htb rate 8kbit ceil 1gbit prio {}",
                     iface, deletion.handle >> 16, deletion.handle & 0xffff, PARKED_PRIO);
}

}  // namespace taluvex::tc::internal
