// The segment's settings view: each accessor reads its setting afresh and falls back to a
// fixed value of its own on anything it cannot use.
#include <fmt/format.h>

#include <variant>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "common/subscribers/subscriber_link/internal.hpp"

namespace taluvex::subscriber_link {

namespace internal {

// The function-local static is set up on the first call, and C++ makes that safe across threads;
// later calls hand out the same pointer by reference.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.subscriber_link");
  return l;
}

namespace {

// An unset setting becomes a default RawValue; otherwise whichever alternative the variant holds
// is wrapped, so int_or() and network_from() share one conversion.
settings_store::RawValue raw(const Setting& value) {
  if (!value) return {};
  return std::visit([](const auto& v) { return settings_store::RawValue(v); }, *value);
}

}  // namespace

// The fallback covers both an unset setting and a value to_int() cannot turn into a number.
std::int64_t int_or(const Setting& value, std::int64_t fallback) {
  return settings_store::to_int(raw(value)).value_or(fallback);
}

// Empty text is replaced before parsing, and text that does not parse ends at the same fallback.
// The last dereference is unchecked, so FALLBACK_SUBNET must stay a subnet that parses.
ipv4::Network network_from(const Setting& subnet) {
  const std::string text = settings_store::raw_text(raw(subnet));
  const std::optional<ipv4::Network> net =
      ipv4::parse_network(text.empty() ? FALLBACK_SUBNET : text, false);
  return net ? *net : *ipv4::parse_network(FALLBACK_SUBNET);
}

std::string server_ip_of(const ipv4::Network& net) {
  return net.address == 0xFFFFFFFFu ? "10.0.100.1" : ipv4::format(net.address + 1);
}

// The bound is tested by subtraction, because the sum itself could wrap before it was compared.
std::string pool_start_of(const ipv4::Network& net) {
  return net.address > 0xFFFFFFFFu - POOL_FIRST_OCTET
             ? "10.0.100.10"
             : ipv4::format(net.address + POOL_FIRST_OCTET);
}

std::string vlan_iface_of(std::int64_t vlan) { return fmt::format("{}.{}", TRUNK_IFACE, vlan); }

std::vector<std::string> dns_from(const Setting& dns) {
  const std::string* text = dns ? std::get_if<std::string>(&*dns) : nullptr;
  std::vector<std::string> out;
  for (const std::string& piece : text::split(text ? text::strip(*text) : "", ',')) {
    const std::string_view server = text::strip(piece);
    if (!server.empty() && out.size() < 3) out.emplace_back(server);
  }
  return out.empty() ? fallback_dns() : out;
}

// Throws where the other helpers fall back, so that ensure_vlan_profile() leaves the profile alone
// instead of rewriting it from fallback values.
Setting read_checked(const char* key) {
  Setting value = settings_store::read(key);
  if (!value) throw SettingsUnreadable(fmt::format("cannot read the setting {}", key));
  return value;
}

}  // namespace internal

using namespace internal;

const std::vector<std::string>& fallback_dns() {
  static const std::vector<std::string> servers{"8.8.8.8", "1.1.1.1"};
  return servers;
}

// Resolved once, on first use.
const std::string& pppoe_server_bin() {
  // The result is kept for the life of the process, so a program installed elsewhere later is not
  // noticed until a restart.
  static const std::string path = [] {
    const std::string found = command::find_program("pppoe-server");
    return found.empty() ? std::string("/usr/sbin/pppoe-server") : found;
  }();
  return path;
}

bool enabled() { return settings_store::flag("pppoe_enabled"); }

std::optional<bool> read_enabled() { return settings_store::read_flag("pppoe_enabled"); }

std::int64_t vlan_id() { return int_or(settings_store::get("pppoe_vlan_id"), FALLBACK_VLAN_ID); }

ipv4::Network network() { return network_from(settings_store::get("pppoe_subnet")); }

std::string subnet_str() { return network().to_string(); }

// Reads the subnet again, as pool_start() does, so calls on either side of a settings change can
// disagree. For a matching pair, take one network() and derive both from it.
std::string server_ip() { return server_ip_of(network()); }

std::string pool_start() { return pool_start_of(network()); }

std::int64_t max_sessions() {
  return int_or(settings_store::get("pppoe_max_sessions"), FALLBACK_MAX_SESSIONS);
}

std::string vlan_iface() { return vlan_iface_of(vlan_id()); }

std::vector<std::string> dns_servers() { return dns_from(settings_store::get("pppoe_dns")); }

}  // namespace taluvex::subscriber_link
