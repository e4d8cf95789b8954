// Real TCP and UDP traffic through the box in the sandbox: customers in network namespace
// "lan" behind eth1, hosts of the internet in namespace "inet" behind the WAN interface, the
// box routing between them with whatever ruleset is loaded. A wait for traffic that must not
// come is bounded: such a check can only pass late, never fail by chance.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace taluvex::testing {

inline constexpr const char* LAN_NS = "lan";
inline constexpr const char* INET_NS = "inet";
inline constexpr const char* BOX_LAN_IP = "10.0.10.1";
inline constexpr const char* INTERNET_HOST = "203.0.113.1";
inline constexpr const char* BOX_WAN_IP = "203.0.113.7";
inline constexpr std::chrono::milliseconds SILENCE{800};

// eth1 (10.0.10.1/24) to namespace LAN_NS holding the client addresses ("10.0.10.50/24"),
// wan_iface (BOX_WAN_IP/24) to namespace INET_NS holding INTERNET_HOST, which also routes the
// LAN's network to the box (so that traffic the box fails to translate shows itself), and
// forwarding on. Throws std::runtime_error when ip refuses.
void link_gateway(const std::string& wan_iface, const std::vector<std::string>& client_cidrs);

// Another device on the LAN behind eth1, with a MAC of its own: a macvlan of LAN_NS's link in
// namespace ns holding the address cidr. After link_gateway.
void link_second_device(const std::string& ns, const std::string& cidr);
// The same behind any link: a macvlan of parent_link (in parent_ns) in namespace ns holding
// cidr, its default route via `via`.
void link_device(const std::string& ns, const std::string& cidr, const std::string& parent_ns,
                 const std::string& parent_link, const std::string& via);

// The client device of LAN_NS at DEVICE_ADDRESSES (one MAC) and another device at
// OTHER_DEVICE in namespace OTHER_NS, behind eth1; the internet behind wan_iface.
inline constexpr const char* OTHER_NS = "lan2";
inline constexpr const char* OTHER_DEVICE = "10.0.10.60";
inline const std::vector<std::string> DEVICE_ADDRESSES{"10.0.10.50", "10.0.10.51", "10.0.10.52",
                                                       "10.0.10.53"};
void link_two_devices(const std::string& wan_iface);

// Only the internet side of link_gateway, for a box whose LAN is already linked.
void link_internet(const std::string& wan_iface);

// The addresses marked on eth1 as the portal marks the clients it shaped (the mark chain made
// afresh, each address's last octet its mark): the box forwards an authorized device only from
// a marked address.
void mark_clients(const std::vector<std::string>& ips);

// The MAC of LAN_NS's interface, as the box's authorized set names it.
std::string lan_client_mac();
// The MAC of link_second_device's (or link_device's) device in ns.
std::string second_device_mac(const std::string& ns);

// An owned socket descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A TCP listener on ip:port (port 0: any) in namespace ns ("" for the box's own).
Fd tcp_listener(const std::string& ns, const std::string& ip, int port);
// The port a socket is bound to.
int port_of(const Fd& socket);
// A TCP connection from namespace ns, from address `from` (any when empty), to ip:port; none
// when it is not made within `wait`.
std::optional<Fd> tcp_connect(const std::string& ns, const std::string& from,
                              const std::string& ip, int port,
                              std::chrono::milliseconds wait = std::chrono::seconds(5));
// The connection a listener has taken, with the address it came from; throws when none
// comes within 5 s.
Fd accept_from(const Fd& listener, std::string& peer);
// A UDP socket bound to ip:port (port 0: any) in namespace ns, connected to peer:peer_port
// when a peer is given.
Fd udp_socket(const std::string& ns, const std::string& ip, int port,
              const std::string& peer = "", int peer_port = 0);

// Sends the text (throws when the kernel refuses it: a reset connection, say).
void send_text(const Fd& socket, const std::string& text);
// What arrives within wait: the text, or none. A reset connection answers "reset".
std::optional<std::string> receive(const Fd& socket, std::chrono::milliseconds wait);

// A TCP connection and a UDP exchange from a client address in client_ns (LAN_NS unless
// given) to a host in server_ns (INTERNET_HOST in INET_NS unless given), each shown to carry
// data both ways.
struct ClientFlows {
  Fd tcp_client, tcp_server, udp_client, udp_server;
  std::string tcp_peer;  // the address the host saw
};
ClientFlows open_flows(const std::string& client_ip, const std::string& client_ns = LAN_NS,
                       const std::string& server_ns = INET_NS,
                       const std::string& server_ip = INTERNET_HOST);
// Whether both of a client's flows still carry data both ways: each direction is tried
// once, and waited on for SILENCE at most.
bool flows_carry(ClientFlows& flows);
// Whether neither of them carries data either way any more.
bool flows_stopped(ClientFlows& flows);

}  // namespace taluvex::testing
