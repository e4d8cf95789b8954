// Switching the WAN between DHCP, static and PPPoE. At start-up NetworkManager may settle on
// any WAN profile that matches eth0's state (a stale DHCP lease, say) before autoconnect runs,
// so after a successful switch the other modes' profiles are deleted: with one profile left
// there is nothing to choose between.
//
// Every switch runs under one file lock: two switches at once (the setup wizard's and the
// system page's, or another process's) would interleave their nmcli sequences, each deleting
// the other's profile. The PPPoE password never becomes an nmcli argument, where any process
// could read it: the profile goes to NetworkManager as a keyfile that only root can read. The
// PPPoE session runs over eth0 on an interface of its own name (WAN_PPP_IFACE), which the
// packet filter's WAN rules name beside eth0.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base/atomic_file.hpp"
#include "common/base/file_lock.hpp"
#include "common/base/text.hpp"
#include "common/netconf/nm.hpp"
#include "common/netconf/nm/internal.hpp"

namespace taluvex::nm {

namespace {

using internal::logger;
using Args = std::vector<std::string>;

constexpr std::chrono::seconds UP_TIMEOUT{30};
constexpr std::chrono::seconds PPPOE_UP_TIMEOUT{45};

// Updates the profile in place when it exists, else creates it bound to eth0.
Result ensure_profile(const char* profile, const char* type, const Args& update,
                      const Args& create) {
  Args args;
  if (profile_exists(profile)) {
    args = {"connection", "modify", profile};
    args.insert(args.end(), update.begin(), update.end());
  } else {
    args = {"connection", "add", "type", type, "con-name", profile, "ifname", WAN_IFACE};
    args.insert(args.end(), create.begin(), create.end());
  }
  const CommandResult r = nmcli(args);
  return {r.exit_status == 0, r.err};
}

void set_autoconnect_for(std::string_view active_profile) {
  for (const char* name : WAN_PROFILES) {
    if (!profile_exists(name)) continue;
    nmcli({"connection", "modify", name, "connection.autoconnect",
           name == active_profile ? "yes" : "no"});
  }
}

std::chrono::seconds up_timeout_of(std::string_view profile) {
  return profile == WAN_PROFILE_PPPOE ? PPPOE_UP_TIMEOUT : UP_TIMEOUT;
}

// The WAN as it worked before a switch: the profile up on it, and the automatic-connection
// flag of each WAN profile there was. A flag that cannot be read is taken as the one a
// switch to the active profile would have left: "yes" for it, "no" for the others.
struct WanBefore {
  std::optional<std::string> active;
  std::vector<std::pair<std::string, std::string>> flags;  // profile, "yes" or "no"
};

WanBefore remember_wan() {
  WanBefore before;
  before.active = active_eth0_profile();
  for (const char* name : WAN_PROFILES) {
    if (!profile_exists(name)) continue;
    const CommandResult r = nmcli({"-g", "connection.autoconnect", "connection", "show", name});
    std::string flag(text::strip(r.out));
    if (r.exit_status != 0 || (flag != "yes" && flag != "no")) {
      flag = name == before.active ? "yes" : "no";
    }
    before.flags.emplace_back(name, flag);
  }
  return before;
}

// After a switch whose profile did not come up: the flags as they were (a profile the switch
// created never connects by itself), and the profile that was up brought up again.
std::optional<bool> restore_wan(const WanBefore& before, std::string_view failed) {
  const bool existed = std::any_of(before.flags.begin(), before.flags.end(),
                                   [&](const auto& flag) { return flag.first == failed; });
  if (!existed) {
    nmcli({"connection", "modify", std::string(failed), "connection.autoconnect", "no"});
  }
  for (const auto& [name, flag] : before.flags) {
    nmcli({"connection", "modify", name, "connection.autoconnect", flag});
  }
  if (!before.active) return std::nullopt;
  const CommandResult up =
      nmcli({"connection", "up", *before.active}, up_timeout_of(*before.active));
  if (up.exit_status != 0) {
    logger()->error("WAN switch to {} failed, and {} did not come back: {}", failed,
                    *before.active, up.err);
    return false;
  }
  logger()->warn("WAN switch to {} failed; {} is back", failed, *before.active);
  return true;
}

SwitchResult switch_to(const char* profile, const WanBefore& before, const Result& written) {
  if (!written.ok) return {written, std::nullopt};
  set_autoconnect_for(profile);
  const CommandResult up = nmcli({"connection", "up", profile}, up_timeout_of(profile));
  if (up.exit_status != 0) return {{false, up.err}, restore_wan(before, profile)};
  delete_inactive_wan(profile);
  return {{true, up.err}, std::nullopt};
}

// A value of a keyfile as GLib's key files escape it: backslash, the line ends and the tab
// escaped, and every blank as \s, since the reader drops blanks around a value.
std::string keyfile_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == ' ') {
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}


// An existing profile keeps its identity, so that loading the keyfile replaces it rather than
// adding a second profile of the same name.
std::optional<std::string> pppoe_uuid(std::string& error) {
  if (!profile_exists(WAN_PROFILE_PPPOE)) return internal::random_uuid();
  const CommandResult r = nmcli({"-g", "connection.uuid", "connection", "show", WAN_PROFILE_PPPOE});
  const std::string uuid(text::strip(r.out));
  if (r.exit_status != 0) {
    error = r.err;
    return std::nullopt;
  }
  return uuid.empty() ? internal::random_uuid() : uuid;
}

Result write_pppoe_keyfile(const std::string& username, const std::string& password) {
  std::string error;
  const std::optional<std::string> uuid = pppoe_uuid(error);
  if (!uuid) return {false, error};
  const std::string content = fmt::format(
      "[connection]\nid={}\nuuid={}\ntype=pppoe\nautoconnect=false\ninterface-name={}\n\n"
      "[ethernet]\n\n[ppp]\n\n[pppoe]\nparent={}\npassword={}\nusername={}\n\n"
      "[ipv4]\nmethod=auto\n\n[ipv6]\nmethod=auto\n",
      WAN_PROFILE_PPPOE, *uuid, WAN_PPP_IFACE, WAN_IFACE, keyfile_value(password),
      keyfile_value(username));
  const std::filesystem::path path =
      std::filesystem::path(KEYFILE_DIR) / (std::string(WAN_PROFILE_PPPOE) + ".nmconnection");
  try {
    std::filesystem::create_directories(KEYFILE_DIR);
    atomic_file::write(path, content, 0600);
  } catch (const std::exception& e) {
    logger()->warn("PPPoE keyfile write failed: {}", e.what());
    return {false, e.what()};
  }
  // NetworkManager may quote a refused value back, as written or as typed.
  const CommandResult r = nmcli({"connection", "load", path.string()}, LOAD_TIMEOUT,
                                {password, keyfile_value(password)});
  return {r.exit_status == 0, r.err};
}

// The one switch at a time: (false, why) when the lock cannot be had.
SwitchResult locked(const std::function<SwitchResult()>& apply) {
  const file_lock::Exclusive lock(WAN_LOCK);
  if (!lock.held()) {
    logger()->warn("WAN switch lock: {}", lock.error());
    return {{false, lock.error()}, std::nullopt};
  }
  return apply();
}

}  // namespace

bool wan_held_by_ifupdown(const std::filesystem::path& etc) {
  const std::filesystem::path network = etc / "network";
  std::vector<std::filesystem::path> files{network / "interfaces"};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(network / "interfaces.d", ec)) {
    files.push_back(entry.path());
  }
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> words = text::split_space(line.substr(0, line.find('#')));
      if (words.empty()) continue;
      const std::string& stanza = words.front();
      if (stanza != "iface" && stanza != "auto" && stanza != "mapping" &&
          !stanza.starts_with("allow-")) {
        continue;
      }
      if (std::find(words.begin() + 1, words.end(), WAN_IFACE) != words.end()) return true;
    }
  }
  return false;
}

SwitchResult apply_dhcp() {
  return locked([] {
    const WanBefore before = remember_wan();
    // An update returns the profile to automatic addressing and clears any static values.
    const Result written =
        ensure_profile(WAN_PROFILE_DHCP, "ethernet",
                       {"ipv4.method", "auto", "ipv4.addresses", "", "ipv4.gateway", "", "ipv4.dns",
                        "", "connection.autoconnect", "yes"},
                       {"ipv4.method", "auto", "connection.autoconnect", "yes"});
    return switch_to(WAN_PROFILE_DHCP, before, written);
  });
}

SwitchResult apply_static(const std::string& address, const std::string& gateway,
                          const std::vector<std::string>& dns_list) {
  return locked([&] {
    const WanBefore before = remember_wan();
    const std::string dns_csv = text::join(dns_list, ",");
    const Args settings = {
        "ipv4.method", "manual", "ipv4.addresses",         address, "ipv4.gateway", gateway,
        "ipv4.dns",    dns_csv,  "connection.autoconnect", "no"};
    const Result written = ensure_profile(WAN_PROFILE_STATIC, "ethernet", settings, settings);
    return switch_to(WAN_PROFILE_STATIC, before, written);
  });
}

SwitchResult apply_pppoe(const std::string& username, const std::string& password) {
  return locked([&] {
    const WanBefore before = remember_wan();
    return switch_to(WAN_PROFILE_PPPOE, before, write_pppoe_keyfile(username, password));
  });
}

void delete_inactive_wan(std::string_view keep) {
  for (const char* name : WAN_PROFILES) {
    if (name == keep || !profile_exists(name)) continue;
    const CommandResult r = nmcli({"connection", "delete", name});
    if (r.exit_status != 0) {
      logger()->warn("delete inactive {} failed: {}", name, r.err);
    } else {
      logger()->info("deleted inactive WAN profile {}", name);
    }
  }
}

namespace internal {

std::string random_uuid() {
  std::random_device source;
  std::array<std::uint8_t, 16> b{};
  for (std::uint8_t& byte : b) byte = static_cast<std::uint8_t>(source());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace internal

}  // namespace taluvex::nm
