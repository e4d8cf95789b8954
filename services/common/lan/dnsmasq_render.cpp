#include "common/lan/dnsmasq_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"

namespace taluvex::dnsmasq_render {

namespace {

const std::vector<std::string> FALLBACK_DNS = {"8.8.8.8", "8.8.4.4"};
constexpr std::int64_t MIN_LEASE_HOURS = 1;
constexpr std::int64_t MAX_LEASE_HOURS = 168;
constexpr std::size_t HOSTNAME_MAX = 63;
// dnsmasq adds a walled-garden address to the firewall's set only when the answer comes from
// upstream, never when it answers from its cache, and adding an address the set holds already
// leaves its time there as it was: what keeps an address in use is the firewall's own renewal
// at each connection to it. Answers kept and handed out for at most this long make every
// client ask again, and dnsmasq ask upstream, within minutes: an address that lapsed unused,
// or a site's new address, is back in the set by then.
constexpr std::int64_t WALLED_GARDEN_ANSWER_TTL_S = 300;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.dnsmasq_render");
  return l;
}

// --- reading the inputs ---

template <typename T>
T required(std::optional<T> value, const char* key) {
  if (!value) throw std::runtime_error(fmt::format("setting {} could not be read", key));
  return std::move(*value);
}

std::string text_setting(const char* key) { return required(settings_store::read_text(key), key); }

// A list the file is built from, or the reason it could not be read.
template <typename Read>
auto required_rows(Read read, const char* what) {
  try {
    return read();
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{} read failed: {}", what, e.what()));
  }
}

// --- the groups of the file ---

std::vector<std::string> dns_upstreams(std::string_view stored) {
  std::vector<std::string> servers;
  for (const std::string& piece : text::split(text::strip(stored), ',')) {
    const std::string_view server = text::strip(piece);
    if (!server.empty()) servers.emplace_back(server);
  }
  return servers.empty() ? FALLBACK_DNS : servers;
}

// A pool bound outside the current LAN (an unusable stored value reads back as the default of
// 10.0.10.0/24, which is wrong once the LAN has moved) would give dnsmasq a range on no
// interface and stop DHCP on the primary LAN, so the bound falls back inside the LAN's /24.
std::string pool_bound(std::string_view key, std::string_view stored, std::int64_t fallback_octet,
                       const ipv4::Network& lan) {
  std::string value(text::strip(stored));
  const std::optional<std::uint32_t> address = ipv4::parse_address(value);
  if (address && lan.contains(*address)) return value;
  std::string fallback = ipv4::format(lan.address + static_cast<std::uint32_t>(fallback_octet));
  if (!value.empty()) {
    logger()->warn("dnsmasq render: {} {} is not an address in {}; using {}", key,
                   text::repr(value), lan.to_string(), fallback);
  }
  return fallback;
}

std::string lease_time(std::int64_t hours) {
  if (hours >= MIN_LEASE_HOURS && hours <= MAX_LEASE_HOURS) return fmt::format("{}h", hours);
  return LAN_DHCP_LEASE;
}

std::vector<std::string> walled_garden_domains(const Inputs& in) {
  std::vector<std::string> domains;
  if (!in.walled_garden_enabled) return domains;
  for (const std::string& piece : text::split_commas_and_space(in.walled_garden_domains)) {
    std::string domain = settings_store::normalised_domain(piece);
    if (domain.empty() || !settings_store::is_domain_name(domain)) continue;
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) {
      domains.push_back(std::move(domain));
    }
  }
  return domains;
}

// dnsmasq tells the fields of dhcp-host apart by their content: digits with at most one time
// unit after them are a lease time, "infinite" too, and "ignore" refuses the device DHCP.
bool reads_as_dhcp_host_keyword(std::string_view name) {
  if (name == "infinite" || name == "ignore") return true;
  if (name.size() > 1 &&
      std::string_view("wWdDhHmMsS").find(name.back()) != std::string_view::npos) {
    name.remove_suffix(1);
  }
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hostname_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// dnsmasq refuses to start on a host name with characters a host name cannot hold, which
// would stop DHCP and DNS on every LAN for one label: every other run of characters becomes
// one "-". An empty answer means the line carries no name.
std::string safe_dhcp_hostname(std::string_view label) {
  std::string name;
  for (const char c : text::strip(label)) {
    if (is_hostname_char(c)) {
      name.push_back(c);
    } else if (name.empty() || name.back() != '-') {
      name.push_back('-');
    }
  }
  const std::size_t first = name.find_first_not_of('-');
  if (first == std::string::npos) return {};
  name = name.substr(first, name.find_last_not_of('-') + 1 - first).substr(0, HOSTNAME_MAX);
  return reads_as_dhcp_host_keyword(name) ? std::string() : name;
}

// Rows written before the store checked its input may hold any text; such a row would put
// a line dnsmasq refuses (or reads differently) into the file.
bool is_canonical(const address_reservations::Reservation& r) {
  return ipv4::is_valid(r.ip) && mac::is_canonical(r.mac);
}

std::vector<std::string> reservation_lines(
    const std::vector<address_reservations::Reservation>& reservations) {
  std::vector<std::string> lines;
  for (const address_reservations::Reservation& r : reservations) {
    if (!is_canonical(r)) {
      logger()->warn(
          "dnsmasq render: reservation id={} skipped: MAC {} or address {} is "
          "not in canonical form",
          r.id, text::repr(r.mac), text::repr(r.ip));
      continue;
    }
    const std::string name = safe_dhcp_hostname(r.label);
    lines.push_back(name.empty() ? fmt::format("dhcp-host={},{}", r.mac, r.ip)
                                 : fmt::format("dhcp-host={},{},{}", r.mac, r.ip, name));
  }
  return lines;
}

struct SegmentStanzas {
  std::string text;
  std::size_t count = 0;
};

void append_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

SegmentStanzas segment_stanzas(const std::vector<remote_vendos::Segment>& segments,
                               const std::string& lease) {
  SegmentStanzas stanzas;
  try {
    for (const remote_vendos::Segment& row : segments) {
      const std::string iface = remote_vendos::vlan_iface(row.vlan);
      const std::string gateway = remote_vendos::gateway_for_vlan(row.vlan);
      const std::string subnet = remote_vendos::subnet_for_vlan(row.vlan);
      const auto [pool_start, pool_end] = remote_vendos::pool_for_vlan(row);
      const std::string tag = fmt::format("lan{}", row.vlan);
      std::string& out = stanzas.text;
      append_line(out, "");
      append_line(out, fmt::format("# Sub-vendo VLAN {} ({}) — {}", row.vlan, iface, subnet));
      append_line(out, "interface=" + iface);
      append_line(out, fmt::format("dhcp-range=set:{},{},{},{}", tag, pool_start, pool_end, lease));
      append_line(out, fmt::format("dhcp-option=tag:{},option:router,{}", tag, gateway));
      append_line(out, fmt::format("dhcp-option=tag:{},option:dns-server,{}", tag, gateway));
      ++stanzas.count;
    }
  } catch (const std::exception& e) {
    logger()->warn("dnsmasq render: sub-vendo read failed (continuing with none): {}", e.what());
    return {};
  }
  return stanzas;
}

std::string local_time_stamp(std::int64_t unix_seconds) {
  const auto moment = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&moment, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local);
  return std::string(buf, n);
}

}  // namespace

Inputs read_inputs() {
  Inputs in;
  in.rendered_at = clock::now_unix();
  in.dns_upstream = text_setting("lan_dns_upstream");
  in.lan = lan_layout::network_or_fallback(text_setting("lan_subnet"));
  in.lan_iface = lan_layout::effective_iface_for(text_setting("lan_iface"));
  in.pool_start = text_setting("lan_dhcp_pool_start");
  in.pool_end = text_setting("lan_dhcp_pool_end");
  in.lease_hours =
      required(settings_store::read_integer("lan_dhcp_lease_hours"), "lan_dhcp_lease_hours");
  in.walled_garden_enabled =
      required(settings_store::read_flag("walled_garden_enabled"), "walled_garden_enabled");
  in.walled_garden_domains = text_setting("walled_garden_domains");
  in.reservations = required_rows(address_reservations::read_all, "reservation");
  in.segments = required_rows(remote_vendos::read_all, "sub-vendo");
  return in;
}

std::string render(const Inputs& in) {
  const std::vector<std::string> upstreams = dns_upstreams(in.dns_upstream);
  const std::string box = lan_layout::sbc_ip_in(in.lan);
  const std::string pool_start =
      pool_bound("lan_dhcp_pool_start", in.pool_start, remote_vendos::POOL_FIRST_OCTET, in.lan);
  const std::string pool_end =
      pool_bound("lan_dhcp_pool_end", in.pool_end, remote_vendos::POOL_LAST_OCTET, in.lan);
  // One lease time for every range of the file.
  const std::string lease = lease_time(in.lease_hours);

  std::string out;
  append_line(out, "# Taluvex SBC — dnsmasq config (managed by taluvex-admin)");
  append_line(out, "#");
  append_line(out, "# DO NOT EDIT BY HAND — this file is regenerated whenever the operator");
  append_line(out, "# changes LAN-side settings from the admin /system page. Any manual");
  append_line(out, "# edits will be lost on the next save.");
  append_line(out, "#");
  append_line(out, fmt::format("# Rendered by SBC v{} at {}", version::SBC_VERSION,
                               local_time_stamp(in.rendered_at)));
  append_line(out, "");
  append_line(out, "interface=" + in.lan_iface);
  append_line(out, "bind-dynamic");
  append_line(out, "");
  append_line(out,
              "# DHCP pool — operator-configurable on the admin /system page, under DHCP Pool.");
  append_line(out, "# class_minor_for_ip() in services/common/tc derives a per-client");
  append_line(out, "# tc class minor from the last octet, so the pool range bounds the");
  append_line(out, "# tc class ID space.");
  append_line(out, fmt::format("dhcp-range={},{},{}", pool_start, pool_end, lease));
  append_line(out, "");
  append_line(out, "# DHCP options handed to customers via their lease.");
  append_line(out, "dhcp-option=option:router," + box);
  append_line(out, "dhcp-option=option:dns-server," + box);
  append_line(out, "");
  append_line(out, "# Upstream DNS forwarders — operator-configurable on the admin /system page.");
  append_line(out, "# dnsmasq caches replies so this doubles as a local resolver cache.");
  append_line(out, "no-resolv");
  for (const std::string& server : upstreams) append_line(out, "server=" + server);

  const std::vector<std::string> domains = walled_garden_domains(in);
  if (!domains.empty()) {
    append_line(out, "");
    append_line(out, fmt::format("# Walled garden — {} domains reachable without a voucher.",
                                 domains.size()));
    for (const std::string& domain : domains) {
      append_line(out, fmt::format("nftset=/{}/4#inet#taluvex#walled_garden", domain));
    }
    append_line(out, fmt::format("max-cache-ttl={}", WALLED_GARDEN_ANSWER_TTL_S));
    append_line(out, fmt::format("max-ttl={}", WALLED_GARDEN_ANSWER_TTL_S));
  }

  const std::vector<std::string> reservations = reservation_lines(in.reservations);
  if (!reservations.empty()) {
    append_line(out, "");
    append_line(out,
                fmt::format("# Static DHCP reservations ({} configured).", reservations.size()));
    for (const std::string& line : reservations) append_line(out, line);
  }

  const SegmentStanzas segments = segment_stanzas(in.segments, lease);
  if (segments.count > 0) {
    append_line(out, "");
    append_line(out, fmt::format("# === Sub-vendo customer VLANs ({} configured) — multi-vendo "
                                 "layout, one tagged VLAN per sub-vendo on the eth0 trunk ===",
                                 segments.count));
    out += segments.text;
  }

  append_line(out, "");
  append_line(out, "# Log dnsmasq via journald (its default).");
  append_line(out, "log-async");
  return out;
}

}  // namespace taluvex::dnsmasq_render
