// What NetworkManager reports about the WAN, for the admin's system page, the setup wizard
// and the WAN-admin gate. A failed read gives its empty form; the runner's warning is its
// trace.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/netconf/nm.hpp"
#include "common/netconf/nm/internal.hpp"

namespace taluvex::nm {

namespace {

using internal::logger;

std::vector<std::string> lines_of(std::string_view out) { return text::split(out, '\n'); }

// A line of the terse listing by position, trimmed; "" when the output is shorter.
std::string nth_line(const std::vector<std::string>& lines, std::size_t n) {
  return n < lines.size() ? std::string(text::strip(lines[n])) : std::string();
}

// Terse output escapes a colon inside a value as "\:".
std::string unescape_colons(std::string_view s) {
  // A backslash that stands before anything but a colon is copied as it is, and so is one at the
  // very end, where the length test keeps the look-ahead inside the text. For example, `Home\:1`
  // comes out as `Home:1`.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == ':') {
      out.push_back(':');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<Ipv4Interface> parse_interface(std::string_view token) {
  const std::size_t slash = token.find('/');
  const std::optional<std::uint32_t> address = ipv4::parse_address(token.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return Ipv4Interface{*address, 32};
  const std::string_view prefix = token.substr(slash + 1);
  // These tests come before std::stoi, which throws on text without a number and would accept a
  // sign or trailing letters. Two digits at most also rule out an overflow, leaving 33 to 99 for
  // the check below.
  if (prefix.empty() || prefix.size() > 2 ||
      prefix.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int bits = std::stoi(std::string(prefix));
  if (bits > 32) return std::nullopt;
  return Ipv4Interface{*address, bits};
}

}  // namespace

// The first active connection listed on either WAN interface wins. The answer is nullopt both when
// nmcli fails and when no profile is up there, so a caller cannot tell the two apart.
std::optional<std::string> active_eth0_profile() {
  const CommandResult r = nmcli({"-t", "-f", "NAME,DEVICE", "connection", "show", "--active"});
  if (r.exit_status != 0) return std::nullopt;
  for (const std::string& raw : lines_of(r.out)) {
    const std::string_view line = text::strip(raw);
    if (line.empty()) continue;
    // The device is the last field, so the last colon is the separator even when the name holds
    // escaped ones: `Home\:1:eth0` splits into `Home\:1` and `eth0`.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view device = line.substr(colon + 1);
    if (device == WAN_IFACE || device == WAN_PPP_IFACE) {
      return unescape_colons(line.substr(0, colon));
    }
  }
  return std::nullopt;
}

// Without a profile this asks NetworkManager for the active one. A name outside the three WAN
// profiles, or none at all, is "unknown".
std::string wan_mode(const std::optional<std::string>& profile) {
  static const std::map<std::string, std::string, std::less<>> mode_from_profile = {
      {WAN_PROFILE_DHCP, "dhcp"}, {WAN_PROFILE_STATIC, "static"}, {WAN_PROFILE_PPPOE, "pppoe"}};
  const std::optional<std::string> name = profile ? profile : active_eth0_profile();
  const auto it = name ? mode_from_profile.find(*name) : mode_from_profile.end();
  return it == mode_from_profile.end() ? "unknown" : it->second;
}

WanState wan_state() {
  WanState state;
  state.profile = active_eth0_profile();
  // An absent profile is settled here, since wan_mode would take it as a request to run the same
  // nmcli query again.
  state.mode = state.profile ? wan_mode(state.profile) : "unknown";
  // A PPPoE session's address, gateway and state are its own interface's, not eth0's.
  const char* device = state.mode == "pppoe" ? WAN_PPP_IFACE : WAN_IFACE;

  // The answer is read by position, so the order of the fields here must match the line numbers 0,
  // 1 and 2 used below.
  const CommandResult ip =
      nmcli({"-g", "IP4.ADDRESS,IP4.GATEWAY,IP4.DNS", "device", "show", device});
  if (ip.exit_status == 0) {
    const std::vector<std::string> lines = lines_of(ip.out);
    if (std::string address = nth_line(lines, 0); !address.empty()) state.address = address;
    if (std::string gateway = nth_line(lines, 1); !gateway.empty()) state.gateway = gateway;
    for (const std::string& server : text::split(nth_line(lines, 2), '|')) {
      const std::string_view trimmed = text::strip(server);
      if (!trimmed.empty()) state.dns.emplace_back(trimmed);
    }
  }

  const CommandResult link = nmcli({"-g", "GENERAL.STATE", "device", "show", device});
  if (link.exit_status == 0) {
    const std::string_view general = text::strip(link.out);
    state.link_state = general.empty() ? "unknown" : std::string(general);
    // The opening parenthesis matters: "30 (disconnected)" contains "connected)" but not
    // "(connected)".
    state.link_up = general.find("(connected)") != std::string_view::npos;
  }
  return state;
}

namespace {

// Every IPv4 address in nmcli's terse listing of a device's IP4.ADDRESS, in its order.
std::vector<Ipv4Interface> interfaces_in(std::string listing) {
  std::vector<Ipv4Interface> found;
  std::replace(listing.begin(), listing.end(), '|', '\n');
  for (const std::string& raw : lines_of(listing)) {
    const std::string_view token = text::strip(raw);
    if (token.empty()) continue;
    // A token that does not parse is skipped, and the other addresses still count.
    if (auto parsed = parse_interface(token)) found.push_back(*parsed);
  }
  return found;
}

}  // namespace

// Asks eth0 alone, and a failed read looks the same as no address. A caller that must tell them
// apart needs read_wan_ipv4_interfaces.
std::vector<Ipv4Interface> wan_ipv4_interfaces() {
  const CommandResult r = nmcli({"-g", "IP4.ADDRESS", "device", "show", WAN_IFACE});
  return r.exit_status == 0 ? interfaces_in(r.out) : std::vector<Ipv4Interface>{};
}

// An empty list means that the WAN has no address, nullopt that it could not be learned. A failure
// on the PPP interface discards eth0's addresses too, so a partial list is never returned as
// complete.
std::optional<std::vector<Ipv4Interface>> read_wan_ipv4_interfaces() {
  const CommandResult r = nmcli({"-g", "IP4.ADDRESS", "device", "show", WAN_IFACE});
  if (r.exit_status != 0) return std::nullopt;
  std::vector<Ipv4Interface> found = interfaces_in(r.out);
  // In PPPoE mode the WAN's address is the PPP interface's; outside it NetworkManager has no
  // such device (exit 10), which is no failure.
  const CommandResult ppp =
      nmcli_reported({"-g", "IP4.ADDRESS", "device", "show", WAN_PPP_IFACE});
  if (ppp.exit_status == 10) return found;
  if (ppp.exit_status != 0) {
    logger()->warn("the addresses of {} unreadable: {}", WAN_PPP_IFACE, ppp.err);
    return std::nullopt;
  }
  for (const Ipv4Interface& address : interfaces_in(ppp.out)) found.push_back(address);
  return found;
}

Reachability internet_reachable(int timeout_s) {
  // The runner's limit is one second longer than ping's own wait, so an unanswered ping normally
  // ends by itself with a failing status: with 3, ping waits 3 seconds and is cut off at 4.
  const command::Result r =
      command::run({"ping", "-c", "1", "-W", std::to_string(timeout_s), "1.1.1.1"},
                   {.timeout = std::chrono::seconds(timeout_s + 1), .input = {}});
  if (r.not_found) {
    logger()->warn("internet_reachable check failed: {}", r.error);
    return {false, r.error};
  }
  // Only a ping that could not be found hands its error text to the caller; a timeout is logged
  // but reported as plain unreachable.
  if (r.timed_out) {
    logger()->warn("internet_reachable check failed: {}", r.error);
    return {false, {}};
  }
  return {r.ok(), {}};
}

std::optional<StaticProfile> static_profile_details() {
  if (!profile_exists(WAN_PROFILE_STATIC)) return std::nullopt;
  const CommandResult r = nmcli(
      {"-g", "ipv4.addresses,ipv4.gateway,ipv4.dns", "connection", "show", WAN_PROFILE_STATIC});
  if (r.exit_status != 0) return std::nullopt;
  const std::vector<std::string> lines = lines_of(r.out);
  // The indexes follow the field order of the query above; a field without a value becomes "".
  return StaticProfile{nth_line(lines, 0), nth_line(lines, 1), nth_line(lines, 2)};
}

std::optional<PppoeProfile> pppoe_profile_details() {
  if (!profile_exists(WAN_PROFILE_PPPOE)) return std::nullopt;
  // Only the username is requested, so the password does not pass through this read.
  const CommandResult r = nmcli({"-g", "pppoe.username", "connection", "show", WAN_PROFILE_PPPOE});
  if (r.exit_status != 0) return std::nullopt;
  return PppoeProfile{std::string(text::strip(r.out))};
}

}  // namespace taluvex::nm
