// How the benchmarks that place many clients spread them: customer i sits on interface
// i % 21 (eth1, then the 20 segments on VLANs 11 to 30), host .2 and up. Past 5,250 customers
// the second octet counts on: a neighbour entry needs no address of the interface's subnet.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/lan/remote_vendos.hpp"

namespace taluvex::bench {

inline constexpr int SEGMENTS = 20;

inline std::optional<std::int64_t> vlan_of(int i) {
  const int k = i % (SEGMENTS + 1);
  return k == 0 ? std::nullopt : std::optional<std::int64_t>(10 + k);
}
inline std::string iface_of(int i) {
  const std::optional<std::int64_t> vlan = vlan_of(i);
  return vlan ? remote_vendos::vlan_iface(*vlan) : "eth1";
}
inline std::string ip_of(int i) {
  const int host = i / (SEGMENTS + 1);
  return fmt::format("10.{}.{}.{}", host / 250, 10 + i % (SEGMENTS + 1), 2 + host % 250);
}
inline std::string mac_of(int i) {
  return fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", i >> 16, (i >> 8) & 255, i & 255);
}

}  // namespace taluvex::bench
