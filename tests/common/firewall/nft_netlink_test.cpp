// The neighbour message as the kernel's bytes may come: every attribute bounded by the message
// that holds it, whatever its length fields claim. Each message is handed over in a buffer of
// exactly its length, so a read past its end is the sanitizer's error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/firewall/nft/netlink.hpp"

namespace {

namespace internal = taluvex::nft::internal;

using Bytes = std::vector<unsigned char>;

const Bytes ADDRESS_5 = {10, 0, 10, 5};
const Bytes ADDRESS_6 = {10, 0, 10, 6};
const Bytes MAC_5 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};

// A neighbour message laid out as the kernel does, with ways to make its lengths lie.
class Message {
 public:
  // Starts at 28 bytes, the 16-byte netlink header and the 12-byte ndmsg, zero-filled by the
  // vector. The total length stays 0 until parsed() fills it in.
  explicit Message(std::uint16_t type = RTM_NEWNEIGH, std::uint8_t family = AF_INET)
      : bytes_(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg))) {
    header().nlmsg_type = type;
    ndmsg neighbour{};
    neighbour.ndm_family = family;
    neighbour.ndm_ifindex = 3;
    neighbour.ndm_state = NUD_REACHABLE;
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, &neighbour, sizeof neighbour);
  }

  // The length field counts the 4-byte head and the payload but not the padding: a 6-byte MAC
  // claims 10 and takes 12 bytes, the last two zero.
  Message& attr(std::uint16_t type, const Bytes& payload) {
    // Kept as an offset, since the resize below may move the buffer.
    last_ = bytes_.size();
    const nlattr head{static_cast<std::uint16_t>(NLA_HDRLEN + payload.size()), type};
    bytes_.resize(bytes_.size() + NLA_ALIGN(NLA_HDRLEN + payload.size()));
    std::memcpy(bytes_.data() + last_, &head, sizeof head);
    std::memcpy(bytes_.data() + last_ + NLA_HDRLEN, payload.data(), payload.size());
    return *this;
  }
  // The last attribute claims this length.
  Message& claim(std::uint16_t length) {
    // The length is the first field of nlattr, so these two bytes replace it and leave the type
    // alone. An attr() has to come first: until then last_ is 0, the message's own header.
    std::memcpy(bytes_.data() + last_, &length, sizeof length);
    return *this;
  }
  // The message ends this many bytes early.
  Message& cut(std::size_t bytes) {
    bytes_.resize(bytes_.size() - bytes);
    return *this;
  }

  std::optional<internal::KernelNeighbour> parsed() {
    // Set last, so the header tells the true size even after cut(); only attribute lengths can
    // lie.
    header().nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    // After growing or shrinking, bytes_ may own spare capacity, where an overrun could go
    // unnoticed.
    const Bytes exact = bytes_;
    return internal::neighbour_of(reinterpret_cast<const nlmsghdr*>(exact.data()));
  }

 private:
  nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }

  Bytes bytes_;
  std::size_t last_ = 0;
};

// An entry without a MAC shows as "[]", which keeps it apart from "none", no entry at all.
std::string shown(const std::optional<internal::KernelNeighbour>& entry) {
  if (!entry) return "none";
  return std::to_string(entry->ifindex) + " " + entry->ip + " [" + entry->mac + "] " +
         std::to_string(entry->state);
}

TEST(NeighbourMessage, ReadsOnlyWhatFitsTheMessage) {
  const std::string reachable = std::to_string(NUD_REACHABLE);
  struct Case {
    const char* name;
    Message message;
    std::string expected;
  };
  // Claiming 200 for a MAC at offset 36 of a 48-byte message leaves only 12 bytes to back it. A
  // destination read before it still counts; one placed after it is not reached. With cut(2) the
  // destination claims 8 bytes where 6 remain, and cut(4) leaves 8 of the ndmsg's 12.
  Case cases[] = {
      {"an entry", Message().attr(NDA_DST, ADDRESS_5).attr(NDA_LLADDR, MAC_5),
       "3 10.0.10.5 [02:00:00:00:00:05] " + reachable},
      {"no link-layer address", Message().attr(NDA_DST, ADDRESS_5),
       "3 10.0.10.5 [] " + reachable},
      {"no destination", Message().attr(NDA_LLADDR, MAC_5), "none"},
      {"an IPv6-sized destination", Message().attr(NDA_DST, Bytes(16, 1)), "none"},
      {"another message", Message(RTM_DELNEIGH).attr(NDA_DST, ADDRESS_5), "none"},
      {"another family", Message(RTM_NEWNEIGH, AF_INET6).attr(NDA_DST, ADDRESS_5), "none"},
      {"the destination twice: the last counts",
       Message().attr(NDA_DST, ADDRESS_5).attr(NDA_DST, ADDRESS_6), "3 10.0.10.6 [] " + reachable},
      {"a type past the known ones",
       Message().attr(NDA_MAX + 40, ADDRESS_6).attr(NDA_DST, ADDRESS_5),
       "3 10.0.10.5 [] " + reachable},
      {"a link-layer address longer than the message",
       Message().attr(NDA_DST, ADDRESS_5).attr(NDA_LLADDR, MAC_5).claim(200),
       "3 10.0.10.5 [] " + reachable},
      {"an attribute longer than the message before the destination",
       Message().attr(NDA_LLADDR, MAC_5).claim(200).attr(NDA_DST, ADDRESS_5), "none"},
      {"an attribute shorter than its own head",
       Message().attr(NDA_LLADDR, MAC_5).claim(2).attr(NDA_DST, ADDRESS_5), "none"},
      {"the message ending inside the destination", Message().attr(NDA_DST, ADDRESS_5).cut(2),
       "none"},
      {"the message ending inside its header", Message().cut(4), "none"},
  };
  // Not const, because parsed() writes the length into the message.
  for (Case& c : cases) EXPECT_EQ(shown(c.message.parsed()), c.expected) << c.name;
}

}  // namespace
