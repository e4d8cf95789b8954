// Interfaces of the sandbox's network namespace, made and removed by name: veth pairs stand in
// for every kind of link (eth1, eth0.10, ...), since names are all the code looks at.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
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

// The bash text that makes the veth from inside a fake command (NetworkManager bringing a
// VLAN profile up creates its interface).
inline std::string add_link_script(const std::string& name) {
  return "ip link add " + name + " type veth peer name " + name + "p 2>/dev/null || true";
}

}  // namespace taluvex::testing
