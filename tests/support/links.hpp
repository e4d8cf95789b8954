// Interfaces of the sandbox's network namespace, made and removed by name: veth pairs stand in
// for every kind of link (eth1, eth0.10, ...), since names are all the code looks at.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/base/command.hpp"

namespace taluvex::testing {

inline bool link_exists(const std::string& name) {
  return std::filesystem::exists("/sys/class/net/" + name);
}

// A veth named `name` (its peer `name` + "p"), unless one is there already.
inline void add_link(const std::string& name) {
  if (link_exists(name)) return;
  const command::Result r =
      command::run({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"});
  ASSERT_TRUE(r.ok()) << "ip link add " << name << ": " << r.message();
}

inline void remove_link(const std::string& name) {
  if (!link_exists(name)) return;
  const command::Result r = command::run({"ip", "link", "del", name});
  ASSERT_TRUE(r.ok()) << "ip link del " << name << ": " << r.message();
}

// A veth named name with its peer, up, with IPv6 off on both ends (so nothing of its own is
// sent), the address and a neighbour that never answers: its counters move only with what a
// test sends. The peer's name is the caller's, so that it never passes for a child of name.
inline void add_quiet_link(const std::string& name, const std::string& peer,
                           const std::string& address, const std::string& neighbour) {
  ASSERT_TRUE(
      command::run({"ip", "link", "add", name, "type", "veth", "peer", "name", peer}).ok());
  for (const std::string& dev : {name, peer}) {
    std::ofstream("/proc/sys/net/ipv6/conf/" + dev + "/disable_ipv6") << "1";
    ASSERT_TRUE(command::run({"ip", "link", "set", dev, "up"}).ok());
  }
  ASSERT_TRUE(command::run({"ip", "addr", "add", address, "dev", name}).ok());
  ASSERT_TRUE(command::run({"ip", "neigh", "add", neighbour, "lladdr", "02:00:00:00:00:99", "dev",
                            name, "nud", "permanent"})
                  .ok());
}

// count UDP datagrams of payload_bytes to the address, out of the link that reaches it.
inline void send_datagrams(const char* to, int count, std::size_t payload_bytes = 200) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9);
  inet_pton(AF_INET, to, &addr.sin_addr);
  const std::string payload(payload_bytes, 'x');
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                     sizeof addr),
              static_cast<ssize_t>(payload.size()));
  }
  close(fd);
}

// The bash text that makes the veth from inside a fake command (NetworkManager bringing a
// VLAN profile up creates its interface).
inline std::string add_link_script(const std::string& name) {
  return "ip link add " + name + " type veth peer name " + name + "p 2>/dev/null || true";
}

}  // namespace taluvex::testing
