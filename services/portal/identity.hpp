// Who is asking: the portal knows a device by the TCP peer address of its request, while
// sessions, the authorized set and the throttle are keyed by its MAC in the kernel's
// neighbour table. Client addresses of the primary LAN and of every sub-vendo segment (a
// tagged VLAN on the eth0 trunk) are told apart by their address alone. Nothing is cached:
// each call asks the kernel and the database afresh. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace taluvex::portal {

// False for an empty address and for the placeholder "unknown" of a request without a peer.
bool has_address(std::string_view ip);

// The interface a client's neighbour entry and mark rule live on: "eth0.<vlan>" for a
// segment address, else the primary LAN's effective interface.
std::string client_iface(std::string_view ip);

// The client's lower-case MAC, looked up on its own interface (one ip process); none for no
// address or when the kernel has no entry with a link-layer address.
std::optional<std::string> mac_for_ip(std::string_view ip);

// The primary LAN's interface, then every registered segment's in VLAN order.
std::vector<std::string> lan_ifaces();
// Where each MAC is now: lower-case MAC -> IPv4 address, from one neighbour listing per
// interface of lan_ifaces, in that order; a MAC's first IPv4 entry wins (the kernel also
// lists IPv6 neighbours, which the shaper cannot use). A listing that fails adds nothing.
std::unordered_map<std::string, std::string> addresses_by_mac();

// On a registered sub-vendo segment (a row exists for its VLAN).
bool client_on_sub_vendo(std::string_view ip);
// Whether the client may redeem vouchers of the central pool: the primary LAN and segments
// without a row always; a registered segment by its flag. None when the segment row cannot be
// read.
std::optional<bool> read_can_use_central_pool(std::string_view ip);
// The same with a row that cannot be read answering false (and a warning): an isolated
// segment must not redeem central vouchers on a failed read.
bool can_use_central_pool(std::string_view ip);
// The client's segment VLAN and its board's recorded address; (none, none) on the primary LAN.
std::pair<std::optional<std::int64_t>, std::optional<std::string>> esp_for_client(
    std::string_view ip);

// One request's client: its address, and its MAC looked up once, on first use.
class Client {
 public:
  explicit Client(std::string ip) : ip_(std::move(ip)) {}
  // A client whose MAC an earlier request found (or did not).
  Client(std::string ip, std::optional<std::string> mac)
      : ip_(std::move(ip)), mac_(std::in_place, std::move(mac)) {}
  const std::string& ip() const { return ip_; }
  bool has_address() const { return portal::has_address(ip_); }
  const std::optional<std::string>& mac();

 private:
  std::string ip_;
  std::optional<std::optional<std::string>> mac_;
};

}  // namespace taluvex::portal
