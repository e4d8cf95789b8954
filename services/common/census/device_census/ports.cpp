// The box's physical ports with what each does right now. The USB flag and the driver are
// shown because the USB Ethernet adapter is the part that fails or gets unplugged in the field.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <system_error>

#include "common/base/command.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/census/device_census.hpp"
#include "common/census/device_census/internal.hpp"
#include "common/lan/lan_layout.hpp"

namespace taluvex::device_census {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* SYS_NET = "/sys/class/net";
// Matched as leading text, so "br-" takes in a bridge such as br-lan but not br0. VLAN interfaces
// such as eth0.10 are not caught here; list_interfaces leaves them out by the dot in their name.
constexpr std::string_view VIRTUAL_PREFIXES[] = {"lo",  "ppp", "ifb", "docker", "veth",
                                                 "br-", "tun", "tap", "dummy"};
// Bounds the one external command that a port listing waits for.
constexpr std::chrono::seconds ADDR_TIMEOUT{5};

bool is_virtual(std::string_view name) {
  return std::any_of(std::begin(VIRTUAL_PREFIXES), std::end(VIRTUAL_PREFIXES),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// An attribute file as ASCII text, trimmed; "" when it cannot be read.
std::string sys_read(const fs::path& iface_dir, const char* attribute) {
  // A failed read is ordinary here: the kernel refuses to give carrier for an interface that is
  // administratively down. The empty string then becomes "unknown" in carrier_of and 0 in
  // speed_of.
  try {
    const std::string content = files::read_all(iface_dir / attribute);
    // One byte with the high bit set rejects the whole value, so what leaves here is plain ASCII.
    if (std::any_of(content.begin(), content.end(), [](char c) { return c & 0x80; })) return "";
    return std::string(text::strip(content));
  } catch (const std::exception&) {
    return "";
  }
}

// In sysfs device/driver is a symlink to the driver's directory, and the last component of its
// target is the driver's name: a link ending in drivers/r8152 gives "r8152". An interface with no
// such link gives "".
std::string iface_driver(const fs::path& iface_dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(iface_dir / "device" / "driver", ec);
  return ec ? "" : target.filename().string();
}

// The device link has to be resolved first: only the real path under /sys/devices names the bus,
// with a component such as usb1.
bool is_usb(const fs::path& iface_dir) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(iface_dir / "device", ec);
  return !ec && resolved.string().find("/usb") != std::string::npos;
}

std::string carrier_of(const fs::path& iface_dir) {
  const std::string carrier = sys_read(iface_dir, "carrier");
  if (carrier == "1") return "up";
  if (carrier == "0") return "down";
  return "unknown";
}

// The kernel may report -1 or refuse the read when there is no link; both give 0, which stands for
// no known speed.
std::int64_t speed_of(const fs::path& iface_dir) {
  const std::optional<std::int64_t> speed = text::parse_int(sys_read(iface_dir, "speed"));
  return speed && *speed > 0 ? *speed : 0;
}

struct Role {
  std::string role;
  std::string detail;
};

// The order of the tests decides the role. The trunk interface is "wan" even if the LAN is also
// served on it. The effective port comes before the configured one, so "lan-intent" is reached
// only when the two differ: with eth1 configured and eth2 serving, eth2 becomes "lan" with the
// fallback text and a present eth1 becomes "lan-intent".
Role role_of(const std::string& name, const std::string& effective, const std::string& intent) {
  if (name == lan_layout::TRUNK_IFACE) return {"wan", "internet uplink + VLAN trunk"};
  if (name == effective) {
    if (!intent.empty() && intent != effective) {
      return {"lan", fmt::format("primary LAN \u2014 fallback for missing {}", intent)};
    }
    return {"lan", "primary LAN (customers)"};
  }
  if (name == intent) return {"lan-intent", "configured LAN port (not currently serving)"};
  return {"unassigned", "not in use"};
}

}  // namespace

// Addresses by interface name, each written as address/prefix. An absent result means that ip
// failed or its answer could not be read, while an empty map means that it reported no interface
// with address data.
std::optional<std::map<std::string, std::vector<std::string>>> ipv4_addresses() {
  const command::Result r =
      command::run({"ip", "-j", "-4", "addr", "show"}, {.timeout = ADDR_TIMEOUT, .input = ""});
  if (!r.ok()) {
    internal::logger()->warn("ipv4_addresses: ip failed: {}", r.message());
    return std::nullopt;
  }
  std::map<std::string, std::vector<std::string>> addresses;
  try {
    const std::string_view out = text::strip(r.out);
    // No output at all is read as an empty list, because json::parse would throw on empty text.
    const json data = json::parse(out.empty() ? std::string_view("[]") : out);
    for (const json& link : data) {
      const auto info = link.find("addr_info");
      if (info == link.end()) continue;
      // This creates the entry before any address is known, so an interface can be present with an
      // empty list; first_ipv4 checks for that before it calls front().
      std::vector<std::string>& list = addresses[link.value("ifname", "")];
      for (const json& entry : *info) {
        if (entry.value("family", "") != "inet") continue;
        const std::string local = entry.value("local", "");
        if (!local.empty())
          list.push_back(fmt::format("{}/{}", local, entry.value("prefixlen", 24)));
      }
    }
  } catch (const std::exception& e) {
    // A field of an unexpected JSON type throws as well and ends here. What was gathered up to
    // then is dropped, so callers never get a partial map.
    internal::logger()->warn("ipv4_addresses: unreadable answer: {}", e.what());
    return std::nullopt;
  }
  return addresses;
}

std::vector<Port> list_interfaces(const fs::path& root) {
  const fs::path sys_net = files::under(root, SYS_NET);
  std::vector<std::string> names;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(sys_net)) {
      names.push_back(entry.path().filename().string());
    }
  } catch (const fs::filesystem_error& e) {
    internal::logger()->warn("list_interfaces: cannot read {}: {}", sys_net.string(),
                             e.code().message());
    return {};
  }
  // Directory iteration has no defined order; the sort makes the result repeatable.
  std::sort(names.begin(), names.end());

  std::string effective;
  std::string intent;
  // If either lookup throws, both names are cleared, so that roles are never worked out from one
  // without the other. The ports are still listed, but none gets a LAN role and no missing port is
  // added.
  try {
    effective = lan_layout::effective_lan_iface();
    intent = lan_layout::lan_iface();
  } catch (const std::exception&) {
    effective.clear();
    intent.clear();
  }

  std::map<std::string, std::vector<std::string>> children;
  for (const std::string& name : names) {
    // Filed under the text before the first dot: eth0.10 and eth0.20 both become children of eth0.
    if (const auto dot = name.find('.'); dot != std::string::npos) {
      children[name.substr(0, dot)].push_back(name);  // names are sorted, so are the lists
    }
  }

  // One ip run for every port's address.
  const auto addresses =
      ipv4_addresses().value_or(std::map<std::string, std::vector<std::string>>{});
  const auto first_ipv4 = [&](const std::string& name) {
    const auto it = addresses.find(name);
    return it == addresses.end() || it->second.empty() ? std::string() : it->second.front();
  };
  std::vector<Port> ports;
  for (const std::string& name : names) {
    // Dotted names are left out as ports because they already appear among the children of their
    // parent.
    if (name.find('.') != std::string::npos || is_virtual(name)) continue;
    const fs::path dir = sys_net / name;
    Role role = role_of(name, effective, intent);
    const auto kids = children.find(name);
    ports.push_back(Port{name, sys_read(dir, "address"), carrier_of(dir), speed_of(dir),
                         iface_driver(dir), is_usb(dir), first_ipv4(name), std::move(role.role),
                         std::move(role.detail),
                         kids == children.end() ? std::vector<std::string>{} : kids->second});
  }

  // A configured port that is not there (the USB adapter unplugged) still shows, so the
  // operator sees why the LAN runs on the fallback. A VLAN interface has no port to miss.
  const bool listed =
      std::any_of(ports.begin(), ports.end(), [&](const Port& p) { return p.name == intent; });
  if (!intent.empty() && intent != effective && intent.find('.') == std::string::npos && !listed) {
    ports.push_back(Port{intent,
                         "",
                         "missing",
                         0,
                         "",
                         false,
                         "",
                         "lan-intent",
                         "configured LAN port \u2014 NOT DETECTED",
                         {}});
  }

  // false sorts before true, so the "wan" port leads and the rest follow by name. This also moves
  // the missing port, appended last, to its place in the alphabet.
  std::stable_sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
    return std::pair(a.role != "wan", a.name) < std::pair(b.role != "wan", b.name);
  });
  return ports;
}

}  // namespace taluvex::device_census
