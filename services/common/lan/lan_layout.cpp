/*
 * Answers where the primary LAN lives from the lan_subnet and lan_iface settings, and moves the
 * stored addresses when the subnet changes. The plain readers and the read_ variants share the
 * same parsers, network_or_fallback and intent_of, and differ in that the variants pass a failed
 * read on as an absent value. retarget_db works in a fixed order: check both networks, read
 * everything that moves, write the pool bounds and reservations, and write lan_subnet last. Those
 * writes are separate calls rather than one transaction, so an interrupted run is completed by
 * running it again.
 */
#include "common/lan/lan_layout.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/address_reservations.hpp"

namespace taluvex::lan_layout {

namespace {

// Held in 64 bits so that a sum past the last IPv4 address can be compared before it is narrowed;
// in 32 bits it would wrap round to a low address.
constexpr std::uint64_t LAST_ADDRESS = 0xFFFFFFFFu;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.lan_layout");
  return l;
}

std::uint32_t parse_host_or_throw(std::string_view ip) {
  const std::string_view stripped = text::strip(ip);
  const ipv4::ParseResult parsed = ipv4::parse(stripped);
  if (!parsed.address) {
    throw std::invalid_argument(
        fmt::format("not an IPv4 address: {} ({})", text::repr(stripped), parsed.error));
  }
  return *parsed.address;
}

ipv4::Network parse_network_or_throw(std::string_view subnet) {
  const std::string_view stripped = text::strip(subnet);
  const std::optional<ipv4::Network> net = ipv4::parse_network(stripped, false);
  if (!net) throw std::invalid_argument("not an IPv4 network: " + text::repr(stripped));
  return *net;
}

std::string shown(const std::optional<std::string>& value) { return value.value_or("None"); }

// What retarget_db moves, read before anything is written.
struct Stored {
  std::string pool_start;
  std::string pool_end;
  std::vector<address_reservations::Reservation> reservations;
};

Stored read_what_moves() {
  Stored stored;
  try {
    stored.reservations = address_reservations::read_all();
  } catch (const std::exception& e) {
    logger()->warn("retarget_db: reservation list failed: {}", e.what());
    throw RetargetReadError(std::string("reservation list failed: ") + e.what());
  }
  // Each pair carries a pointer into stored, so assigning through it fills the struct even though
  // the pair itself is a copy. An empty setting is a valid answer here and means no bound to move;
  // an absent one means the read failed.
  for (auto [key, value] : {std::pair{"lan_dhcp_pool_start", &stored.pool_start},
                            std::pair{"lan_dhcp_pool_end", &stored.pool_end}}) {
    std::optional<std::string> read = settings_store::read_text(key);
    if (!read) throw RetargetReadError(std::string("setting read failed: ") + key);
    *value = std::move(*read);
  }
  return stored;
}

// One pool bound moved into the target; absent when it is unset or could not be moved.
std::optional<std::string> move_pool_bound(const char* key, std::string_view stored,
                                           const std::string& target) {
  const std::string old_value(text::strip(stored));
  if (old_value.empty()) return std::nullopt;
  try {
    std::string moved = translate_host(old_value, target);
    settings_store::set_value(key, moved);
    return moved;
  } catch (const std::exception& e) {
    logger()->warn("retarget_db: pool {} translate failed ({}): {}", key, text::repr(old_value),
                   e.what());
    return std::nullopt;
  }
}

// Only the primary LAN's own reservations move: a segment's lies in another network and stays.
void move_reservations(const std::vector<address_reservations::Reservation>& reservations,
                       const ipv4::Network& from, const std::string& target,
                       RetargetSummary& summary) {
  for (const address_reservations::Reservation& r : reservations) {
    const std::string old_ip(text::strip(r.ip));
    if (old_ip.empty()) continue;
    // A malformed address is tried all the same, so that it is counted as one that failed.
    const std::optional<std::uint32_t> address = ipv4::parse_address(old_ip);
    if (address && !from.contains(*address)) continue;
    try {
      address_reservations::update(r.id, r.mac, translate_host(old_ip, target), r.label);
      ++summary.reservations_moved;
    } catch (const std::exception& e) {
      logger()->warn("retarget_db: reservation id={} ip={} translate/update failed: {}", r.id,
                     text::repr(old_ip), e.what());
      ++summary.reservations_failed;
    }
  }
}

// The configured interface from the stored text: trimmed, FALLBACK_LAN_IFACE when blank.
std::string intent_of(std::string_view stored) {
  std::string name(text::strip(stored));
  return name.empty() ? FALLBACK_LAN_IFACE : name;
}

LanState state_of(std::string intent) {
  if (iface_exists(intent)) return {intent, intent, false, ""};
  std::string fallback = fallback_lan_iface();
  // The reason must be chosen before the return statement moves intent away. A missing eth1 gives
  // iface_missing with eth0.10 as the effective name; a missing eth0.10 is itself the fallback and
  // gives configured_iface_missing. Whether the fallback exists is not checked.
  const char* reason = intent == fallback ? "configured_iface_missing" : "iface_missing";
  return {std::move(intent), std::move(fallback), true, reason};
}

}  // namespace

ipv4::Network network_or_fallback(std::string_view raw) {
  const std::string_view stripped = text::strip(raw);
  // Parsed once, on the first call. The result is dereferenced unchecked, so FALLBACK_SUBNET must
  // remain a valid network.
  static const ipv4::Network fallback = *ipv4::parse_network(FALLBACK_SUBNET);
  if (stripped.empty()) return fallback;
  if (const auto net = ipv4::parse_network(stripped, false)) return *net;
  logger()->warn("lan_layout: bad lan_subnet {}, using fallback {}", text::repr(stripped),
                 FALLBACK_SUBNET);
  return fallback;
}

ipv4::Network network() { return network_or_fallback(settings_store::text("lan_subnet")); }

std::string subnet_str() { return network().to_string(); }

std::string sbc_ip() { return sbc_ip_in(network()); }

std::string sbc_ip_in(const ipv4::Network& lan) {
  const std::uint64_t box = std::uint64_t{lan.address} + 1;
  return box > LAST_ADDRESS ? FALLBACK_SBC_IP : ipv4::format(static_cast<std::uint32_t>(box));
}

std::string lan_iface() { return intent_of(settings_store::text("lan_iface")); }

std::string effective_iface_for(std::string_view configured) {
  std::string intent = intent_of(configured);
  // The same choice as state_of makes, without the reason; the two must stay in step, or the
  // reported interface would differ from the one served.
  return iface_exists(intent) ? intent : fallback_lan_iface();
}

bool iface_exists(std::string_view name) {
  const std::string_view stripped = text::strip(name);
  // "." and ".." are no interface names but would find the directories above.
  if (stripped.empty() || stripped == "." || stripped == ".." ||
      stripped.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return false;
  }
  std::error_code ec;
  // The error_code overload returns false on a failed lookup instead of throwing. The slash check
  // above matters for this join too: appending an absolute path would replace /sys/class/net
  // altogether.
  return std::filesystem::exists(std::filesystem::path("/sys/class/net") / stripped, ec);
}

std::string fallback_lan_iface() { return fmt::format("{}.{}", TRUNK_IFACE, MGMT_VLAN_ID); }

std::string effective_lan_iface() { return effective_iface_for(lan_iface()); }

LanState lan_state() { return state_of(lan_iface()); }

std::optional<ipv4::Network> read_network() {
  const std::optional<std::string> stored = settings_store::read_text("lan_subnet");
  // Absent stands for a failed read alone. A stored value that is empty or malformed still goes
  // through the parser below and comes back as the fallback network.
  if (!stored) return std::nullopt;
  return network_or_fallback(*stored);
}

std::optional<std::string> read_lan_iface() {
  const std::optional<std::string> stored = settings_store::read_text("lan_iface");
  if (!stored) return std::nullopt;
  return intent_of(*stored);
}

std::optional<LanState> read_lan_state() {
  std::optional<std::string> intent = read_lan_iface();
  if (!intent) return std::nullopt;
  return state_of(std::move(*intent));
}

bool host_in_subnet(std::string_view ip) {
  const std::optional<std::uint32_t> address = ipv4::parse_address(text::strip(ip));
  // The setting is read again on each call that gets past the address check, so a loop over many
  // addresses is better served by one network() result and its contains.
  return address && network().contains(*address);
}

std::string translate_host(std::string_view ip, std::string_view target_subnet) {
  const std::uint32_t address = parse_host_or_throw(ip);
  const ipv4::Network target = parse_network_or_throw(target_subnet);
  const std::uint64_t moved = std::uint64_t{target.address} + (address & 0xFFu);
  if (moved > LAST_ADDRESS) {
    throw std::invalid_argument(fmt::format("{} moved into {} is past 255.255.255.255",
                                            text::repr(text::strip(ip)), target.to_string()));
  }
  return ipv4::format(static_cast<std::uint32_t>(moved));
}

RetargetSummary retarget_db(std::string_view from_subnet, std::string_view target_subnet) {
  const ipv4::Network from = parse_network_or_throw(from_subnet);
  const ipv4::Network target = parse_network_or_throw(target_subnet);
  const std::string target_text = target.to_string();
  // Checked before anything moves: a target that lan_subnet refuses would otherwise be found
  // only at the final write, with the pool and the reservations already moved into it.
  settings_store::validate_lan_subnet(target_text);
  // Read whole before the first write: a read that fails must not pass for "nothing to move"
  // and leave the reservations behind in the old subnet.
  const Stored stored = read_what_moves();

  RetargetSummary summary;
  summary.target = target_text;
  // Worked out from the target, because sbc_ip() reads lan_subnet, which still holds the previous
  // network at this point.
  summary.sbc_ip = ipv4::format(target.address + 1);
  // Running this again after an interruption is harmless: a bound already in the target keeps its
  // last octet and translates to itself.
  summary.pool_start = move_pool_bound("lan_dhcp_pool_start", stored.pool_start, target_text);
  summary.pool_end = move_pool_bound("lan_dhcp_pool_end", stored.pool_end, target_text);
  move_reservations(stored.reservations, from, target_text, summary);
  try {
    settings_store::set_value("lan_subnet", target_text);
  } catch (const std::exception& e) {
    // By now the pool and reservations may already lie in the target while lan_subnet names the
    // old network. The exception is passed on so that the caller does not apply a move that was
    // only partly stored.
    logger()->error("retarget_db: failed to set lan_subnet={}: {}", target_text, e.what());
    throw;
  }
  logger()->info("retarget_db -> {} (sbc={}, pool={}..{}, reservations moved={} failed={})",
                 target_text, summary.sbc_ip, shown(summary.pool_start), shown(summary.pool_end),
                 summary.reservations_moved, summary.reservations_failed);
  return summary;
}

}  // namespace taluvex::lan_layout
