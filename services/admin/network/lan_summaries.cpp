/*
 * Turns stored settings, the guard's pending change and the kernel's live addresses into fresh
 * records for the admin pages, and those records into JSON for the templates. The small reads at
 * the top keep a failed read apart from an empty one, and the builders pass that on through
 * readable and a dash instead of a plausible default. Blank settings are different: they were
 * read, so the builders fill in defaults. Nothing read is cached between calls, so two summaries
 * built one after the other may see different states.
 */
#include "admin/network/lan_summaries.hpp"

#include <algorithm>
#include <exception>

#include "admin/frame/admin.hpp"
#include "admin/frame/words.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/config/admin_port.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"

namespace taluvex::admin::lan {

namespace {

// Held in 64 bits to match the sum in host_at, which is compared before it is narrowed.
constexpr std::uint64_t LAST_ADDRESS = 0xFFFFFFFFu;
constexpr const char* DEFAULT_DNS_UPSTREAM = "8.8.8.8, 8.8.4.4";
constexpr const char* DEFAULT_LEASE_HOURS = "12";

// The address offset into the network; none past 255.255.255.255.
std::optional<std::string> host_at(const ipv4::Network& network, std::uint32_t offset) {
  const std::uint64_t address = std::uint64_t{network.address} + offset;
  if (address > LAST_ADDRESS) return std::nullopt;
  return ipv4::format(static_cast<std::uint32_t>(address));
}

// The non-empty pieces of a comma-separated list, each trimmed.
std::vector<std::string> comma_pieces(std::string_view list) {
  std::vector<std::string> pieces;
  for (const std::string& piece : text::split(list, ',')) {
    const std::string_view trimmed = text::strip(piece);
    if (!trimmed.empty()) pieces.emplace_back(trimmed);
  }
  return pieces;
}

// Takes the key's default from the settings table; fixed answers both for a key without a row and
// for a row whose default is not text.
std::string setting_default_text(std::string_view key, const char* fixed) {
  for (const settings_store::Setting& row : settings_store::SETTINGS()) {
    if (row.key != key) continue;
    if (const auto* text = std::get_if<std::string>(&row.default_value)) return *text;
    break;
  }
  return fixed;
}

}  // namespace

std::optional<ipv4::Network> read_network() { return lan_layout::read_network(); }

std::optional<std::string> read_port() { return lan_layout::read_lan_iface(); }

// True with pending left empty means that no change is waiting, which callers must keep apart from
// false. The failure is logged here, so they need not log it again.
bool read_pending(std::optional<lan_guard::PendingLanChange>& pending) {
  std::string failure;
  if (lan_guard::read_active(pending, failure)) return true;
  logger()->error("pending LAN change unreadable: {}", failure);
  return false;
}

int bind_port() { return admin_port::from_environment().value_or(admin_port::DEFAULT_PORT); }

std::string admin_url(const std::string& ip, const char* page) {
  return "http://" + ip + ":" + std::to_string(bind_port()) + "/" + page;
}

// An interface the kernel lists no addresses for gives an empty list, not none: the read worked
// and found nothing. lan_subnet_summary relies on this to say that the box lacks its address.
std::optional<std::vector<std::string>> live_addresses_on(const std::string& iface) {
  const auto by_iface = device_census::ipv4_addresses();
  if (!by_iface) return std::nullopt;
  std::vector<std::string> live;
  const auto it = by_iface->find(iface);
  if (it == by_iface->end()) return live;
  for (const std::string& cidr : it->second) live.push_back(cidr.substr(0, cidr.find('/')));
  return live;
}

// Looks at the effective interface, not the configured one, because the two can differ (see
// degraded in interfaces_summary).
std::optional<std::vector<std::string>> live_addresses() {
  const std::optional<std::string> port = read_port();
  if (!port) return std::nullopt;
  return live_addresses_on(lan_layout::effective_iface_for(*port));
}

std::string box_address(const ipv4::Network& network) { return lan_layout::sbc_ip_in(network); }

std::int64_t confirm_window_minutes() {
  // The division rounds down: 150 seconds show as 2 minutes, and 30 would show as 0 without the
  // lower bound.
  return std::max<std::int64_t>(1, lan_guard::DEFAULT_CONFIRM_WINDOW_S / 60);
}

// Failures stay separate: an unreadable pending change clears readable but leaves the subnet
// shown, and unreadable live addresses affect only live_ip and sbc_ip_live.
LanSubnetSummary lan_subnet_summary() {
  LanSubnetSummary s;
  const std::optional<ipv4::Network> network = read_network();
  std::optional<lan_guard::PendingLanChange> pending;
  const bool pending_read = read_pending(pending);
  s.readable = network && pending_read;
  s.subnet = network ? network->to_string() : UNREADABLE;
  s.sbc_ip = network ? box_address(*network) : UNREADABLE;
  const std::optional<std::vector<std::string>> live = live_addresses();
  s.live_ip = live && !live->empty() ? text::join(*live, ", ") : UNREADABLE;
  // Unknown is no claim that the box lacks its address.
  if (live && network) {
    s.sbc_ip_live = std::find(live->begin(), live->end(), s.sbc_ip) != live->end();
  }
  s.admin_port = bind_port();
  s.default_subnet = lan_layout::FALLBACK_SUBNET;
  s.confirm_window_minutes = confirm_window_minutes();
  if (pending) {
    // The values follow the field order of PendingSummary; the two empty strings are new_sbc_ip
    // and new_admin_url, filled below only for a new value that is a network.
    PendingSummary p{pending->old_value,         pending->new_value, "",
                     pending->seconds_remaining, pending->expired,   ""};
    if (const auto target = ipv4::parse_network(text::strip(p.new_value), false)) {
      p.new_sbc_ip = host_at(*target, 1).value_or("");
    }
    if (!p.new_sbc_ip.empty()) p.new_admin_url = admin_url(p.new_sbc_ip, "network");
    s.pending = std::move(p);
  }
  return s;
}

// Each text must be written as lan_dns_summary joins its list, with a comma and one space, or the
// preset can never match.
const std::vector<std::pair<std::string, std::string>>& DNS_PRESETS() {
  static const std::vector<std::pair<std::string, std::string>> presets{
      {"google", "8.8.8.8, 8.8.4.4"}};
  return presets;
}

LanDnsSummary lan_dns_summary() {
  LanDnsSummary s;
  const std::optional<std::string> stored = settings_store::read_text("lan_dns_upstream");
  // Not read is handled apart from read but blank, which gets the default below.
  if (!stored) {
    s.readable = false;
    s.value = UNREADABLE;
    s.preset = "custom";
    s.is_custom = true;
    return s;
  }
  std::string raw(text::strip(*stored));
  if (raw.empty()) raw = setting_default_text("lan_dns_upstream", DEFAULT_DNS_UPSTREAM);
  s.ips = comma_pieces(raw);
  s.value = text::join(s.ips, ", ");
  s.preset = "custom";
  for (const auto& [name, upstream] : DNS_PRESETS()) {
    if (upstream == s.value) {
      s.preset = name;
      break;
    }
  }
  s.is_custom = s.preset == "custom";
  return s;
}

LanDhcpSummary lan_dhcp_summary() {
  LanDhcpSummary s;
  const std::optional<ipv4::Network> network = read_network();
  const std::optional<std::string> start = settings_store::read_text("lan_dhcp_pool_start");
  const std::optional<std::string> end = settings_store::read_text("lan_dhcp_pool_end");
  const std::optional<std::string> hours = settings_store::read_text("lan_dhcp_lease_hours");
  // One failed read makes the whole block unreadable, since the default bounds need the network
  // and a half-known pool would mislead. The counts stay 0.
  if (!network || !start || !end || !hours) {
    s.readable = false;
    s.start = s.end = s.lease_hours = UNREADABLE;
    return s;
  }
  s.start = text::strip(*start);
  if (s.start.empty()) s.start = host_at(*network, 100).value_or("10.0.10.100");
  s.end = text::strip(*end);
  if (s.end.empty()) s.end = host_at(*network, 250).value_or("10.0.10.250");
  const std::optional<std::uint32_t> first = ipv4::parse_address(s.start);
  const std::optional<std::uint32_t> last = ipv4::parse_address(s.end);
  if (first && last) {
    // Both ends count, so .100 to .250 is 151 addresses. Signed 64-bit arithmetic lets a reversed
    // pool go negative and be raised to 0 instead of wrapping.
    s.size = std::max<std::int64_t>(0, std::int64_t{*last} - std::int64_t{*first} + 1);
    s.used = count_pool_leases(*first, *last);
  }
  s.lease_hours = hours->empty() ? DEFAULT_LEASE_HOURS : *hours;
  return s;
}

std::int64_t count_pool_leases(std::uint32_t start_int, std::uint32_t end_int,
                               const std::filesystem::path& lease_file) {
  std::string content;
  try {
    content = files::read_all(lease_file);
  } catch (const std::exception&) {
    return 0;
  }
  std::int64_t count = 0;
  for (const std::string& line : text::split(content, '\n')) {
    const std::vector<std::string> fields = text::split_space(line);
    // dnsmasq writes expiry, MAC and IP address first on a lease line; shorter lines, such as the
    // empty piece after the last newline, hold no lease.
    if (fields.size() < 3) continue;
    const std::optional<std::uint32_t> address = ipv4::parse_address(fields[2]);
    if (address && start_int <= *address && *address <= end_int) ++count;
  }
  return count;
}

InterfacesSummary interfaces_summary(const std::filesystem::path& root) {
  InterfacesSummary s;
  try {
    s.list = device_census::list_interfaces(root);
  } catch (const std::exception& e) {
    // A failed enumeration leaves the list empty without clearing readable; the picker can still
    // offer the two ports added below.
    logger()->warn("interfaces summary: enumeration failed: {}", e.what());
  }
  const std::optional<std::string> intent = read_port();
  std::optional<lan_guard::PendingLanChange> pending;
  const bool pending_read = read_pending(pending);
  s.readable = intent && pending_read;
  if (intent) {
    s.intent = *intent;
    s.effective = lan_layout::effective_iface_for(*intent);
    s.degraded = s.intent != s.effective;
  } else {
    s.intent = s.effective = UNREADABLE;
  }
  s.mgmt_vlan_iface = lan_layout::fallback_lan_iface();

  for (const device_census::Port& port : s.list) {
    // The WAN's port cannot also serve the LAN, and a port with a missing carrier is not offered
    // on its own account.
    if (port.role == "wan" || port.carrier == "missing") continue;
    s.candidates.push_back(port.name);
  }
  // Searches the list as it stands at each call, so a configured port equal to mgmt_vlan_iface is
  // found the second time and not listed twice.
  const auto offered = [&](const std::string& name) {
    return std::find(s.candidates.begin(), s.candidates.end(), name) != s.candidates.end();
  };
  if (!offered(s.mgmt_vlan_iface)) s.candidates.push_back(s.mgmt_vlan_iface);
  // The configured port stays on offer even when it is absent, or the picker would have no option
  // to select for it.
  if (intent && !offered(*intent)) s.candidates.push_back(*intent);
  std::sort(s.candidates.begin(), s.candidates.end());

  // A pending subnet change is left to lan_subnet_summary, though failing to read it still clears
  // readable here.
  if (pending && pending->kind == lan_guard::KIND_IFACE) s.pending = std::move(pending);
  return s;
}

namespace {

nlohmann::json pending_json(const lan_guard::PendingLanChange& p) {
  return {{"kind", p.kind},
          {"old", p.old_value},
          {"new", p.new_value},
          {"deadline", p.deadline},
          {"seconds_remaining", p.seconds_remaining},
          {"expired", p.expired}};
}

}  // namespace

nlohmann::json to_json(const LanSubnetSummary& s) {
  nlohmann::json pending = nullptr;
  if (s.pending) {
    const PendingSummary& p = *s.pending;
    pending = {{"old", p.old_value},         {"new", p.new_value},
               {"new_sbc_ip", p.new_sbc_ip}, {"seconds_remaining", p.seconds_remaining},
               {"expired", p.expired},       {"new_admin_url", p.new_admin_url}};
  }
  // sbc_ip_live is true, false or null for unknown. sbc_ip_not_live is true only for a known
  // false, because an empty optional never equals false, so the template can warn without treating
  // unknown as missing.
  return {{"readable", s.readable},      {"subnet", s.subnet},
          {"sbc_ip", s.sbc_ip},          {"live_ip", s.live_ip},
          {"sbc_ip_live", s.sbc_ip_live ? nlohmann::json(*s.sbc_ip_live) : nlohmann::json()},
          {"sbc_ip_not_live", s.sbc_ip_live == false}, {"admin_port", s.admin_port},
          {"default", s.default_subnet}, {"confirm_window_minutes", s.confirm_window_minutes},
          {"pending", pending}};
}

nlohmann::json to_json(const LanDnsSummary& s) {
  return {{"readable", s.readable},
          {"value", s.value},
          {"preset", s.preset},
          {"ips", s.ips},
          {"is_custom", s.is_custom}};
}

nlohmann::json to_json(const LanDhcpSummary& s) {
  return {{"readable", s.readable}, {"start", s.start}, {"end", s.end},
          {"size", s.size},         {"used", s.used},   {"lease_hours", s.lease_hours}};
}

nlohmann::json to_json(const InterfacesSummary& s) {
  nlohmann::json ports = nlohmann::json::array();
  for (const device_census::Port& p : s.list) {
    ports.push_back({{"name", p.name},
                     {"mac", p.mac},
                     {"carrier", p.carrier},
                     {"speed_mbps", p.speed_mbps},
                     {"speed_text", words::link_speed(p.speed_mbps)},
                     {"driver", p.driver},
                     {"is_usb", p.is_usb},
                     {"ipv4", p.ipv4},
                     {"role", p.role},
                     {"role_detail", p.role_detail},
                     {"vlans", p.vlans}});
  }
  return {{"readable", s.readable},
          {"list", ports},
          {"candidates", s.candidates},
          {"intent", s.intent},
          {"effective", s.effective},
          {"degraded", s.degraded},
          {"mgmt_vlan_iface", s.mgmt_vlan_iface},
          {"pending", s.pending ? pending_json(*s.pending) : nlohmann::json(nullptr)}};
}

}  // namespace taluvex::admin::lan
