// What netlink.cpp reads out of the kernel's messages, apart from the sockets that carry them:
// the kernel's bytes are taken as untrusted, and a message is tried here as it arrives.
#pragma once

#include <linux/netlink.h>

#include <optional>

#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft::internal {

// The entry of a neighbour message (RTM_NEWNEIGH) with a 4-byte destination; none for any other
// message, another family, a message too short for its header, or no such destination among
// the attributes that fit the message. A missing link-layer address is an empty MAC.
std::optional<KernelNeighbour> neighbour_of(const nlmsghdr* message);

}  // namespace taluvex::nft::internal
