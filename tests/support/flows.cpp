/*
 * Builds a small routed network from namespaces and links with the ip tool, then opens real
 * sockets in it to see whether data passes. A socket belongs to the namespace it was made in, so
 * socket creation alone goes through in_namespace, and bind, connect and send run on the caller's
 * thread. The links must stand before open_flows, which makes a TCP pair and a UDP pair and proves
 * them before handing them over. flows_carry and flows_stopped reuse those sockets, so they show
 * what a changed ruleset does to flows already under way. Failed setup throws; silent or refused
 * traffic is a return value.
 */
#include "flows.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft.hpp"
#include "support.hpp"

namespace taluvex::testing {

namespace {

// Throws at the first command that fails or outlasts 10 s, so a chain of calls stops there and the
// steps before it stay done.
std::string ip_ok(const std::vector<std::string>& argv) {
  const command::Result r = command::run(argv, {.timeout = std::chrono::seconds(10), .input = {}});
  if (!r.ok()) throw std::runtime_error(command::describe(argv) + ": " + r.message());
  return r.out;
}

// The -o form prints the link on one line. "link/ether " is 11 characters and a MAC such as
// 02:00:00:00:00:99 is 17, hence the substring.
std::string mac_of(const std::string& ns, const std::string& iface) {
  const std::string out = ip_ok({"ip", "-n", ns, "-o", "link", "show", iface});
  const std::size_t at = out.find("link/ether ");
  if (at == std::string::npos) throw std::runtime_error("no MAC on " + iface + ": " + out);
  return out.substr(at + 11, 17);
}

sockaddr_in address_of(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // An empty ip leaves the address zero, which bind takes as any local address.
  if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("bad address " + ip);
  }
  return a;
}

// type may carry flags such as SOCK_NONBLOCK. The descriptor made on in_namespace's thread is
// valid here, as threads share one descriptor table.
Fd socket_of(const std::string& ns, int type) {
  int fd = -1;
  const auto make = [&] { fd = socket(AF_INET, type | SOCK_CLOEXEC, 0); };
  if (ns.empty()) {
    make();
  } else {
    in_namespace(ns, make);
  }
  if (fd < 0) throw std::runtime_error("no socket in namespace " + ns);
  return Fd(fd);
}

void bind_to(const Fd& s, const std::string& ip, int port) {
  const int on = 1;
  // Lets a fixed port be bound again while connections of an earlier listener are still in
  // TIME_WAIT.
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = address_of(ip, port);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind " + ip + ":" + std::to_string(port) + " failed");
  }
}

// Also true on an error or hang-up, which poll reports unasked; the read that follows tells them
// apart.
bool readable(const Fd& s, std::chrono::milliseconds wait) {
  pollfd p{s.get(), POLLIN, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Sends the text one way and reports whether it arrived; a refused send is no passage.
bool passes(const Fd& from, const Fd& to, const std::string& text) {
  // MSG_NOSIGNAL turns a send on a broken connection into an error; SIGPIPE would end the whole
  // test program.
  if (send(from.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return false;
  }
  // What arrives must equal the text exactly, so silence, "reset" and an end of stream all count
  // as no passage.
  return receive(to, SILENCE) == text;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose it.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void link_gateway(const std::string& wan_iface, const std::vector<std::string>& client_cidrs) {
  // link_namespace names the far end after the namespace plus "0", which is the "lan0" that
  // link_second_device and lan_client_mac rely on.
  link_namespace("eth1", std::string(BOX_LAN_IP) + "/24", LAN_NS, client_cidrs, "default",
                 BOX_LAN_IP);
  link_internet(wan_iface);
}

void link_second_device(const std::string& ns, const std::string& cidr) {
  link_device(ns, cidr, LAN_NS, "lan0", BOX_LAN_IP);
}

void link_device(const std::string& ns, const std::string& cidr, const std::string& parent_ns,
                 const std::string& parent_link, const std::string& via) {
  const std::string iface = ns + "m";
  ip_ok({"ip", "netns", "add", ns});
  // The macvlan has to be made where its parent link is visible and is moved afterwards. Its
  // address comes after the move, which would drop it, and the route after the link is up, since
  // the kernel refuses a gateway it cannot reach.
  ip_ok({"ip", "-n", parent_ns, "link", "add", "link", parent_link, "name", iface, "type",
         "macvlan", "mode", "bridge"});
  ip_ok({"ip", "-n", parent_ns, "link", "set", iface, "netns", ns});
  ip_ok({"ip", "-n", ns, "addr", "add", cidr, "dev", iface});
  ip_ok({"ip", "-n", ns, "link", "set", iface, "up"});
  ip_ok({"ip", "-n", ns, "route", "add", "default", "via", via});
}

void link_two_devices(const std::string& wan_iface) {
  std::vector<std::string> cidrs;
  for (const std::string& address : DEVICE_ADDRESSES) cidrs.push_back(address + "/24");
  link_gateway(wan_iface, cidrs);
  link_second_device(OTHER_NS, std::string(OTHER_DEVICE) + "/24");
}

void link_internet(const std::string& wan_iface) {
  link_namespace(wan_iface, std::string(BOX_WAN_IP) + "/24", INET_NS,
                 {std::string(INTERNET_HOST) + "/24"}, "10.0.10.0/24", BOX_WAN_IP);
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
}

void mark_clients(const std::vector<std::string>& ips) {
  nft::reset_client_mark_chain();
  for (const std::string& ip : ips) {
    nft::add_client_mark(ip, std::stoll(ip.substr(ip.rfind('.') + 1)), "eth1");
  }
}

std::string lan_client_mac() { return mac_of(LAN_NS, "lan0"); }

std::string second_device_mac(const std::string& ns) { return mac_of(ns, ns + "m"); }

Fd tcp_listener(const std::string& ns, const std::string& ip, int port) {
  Fd s = socket_of(ns, SOCK_STREAM);
  bind_to(s, ip, port);
  if (listen(s.get(), 16) != 0) throw std::runtime_error("listen failed");
  return s;
}

int port_of(const Fd& socket) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  getsockname(socket.get(), reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// The socket is non-blocking so that poll can bound the wait, and it stays so for the caller.
std::optional<Fd> tcp_connect(const std::string& ns, const std::string& from,
                              const std::string& ip, int port, std::chrono::milliseconds wait) {
  Fd s = socket_of(ns, SOCK_STREAM | SOCK_NONBLOCK);
  if (!from.empty()) bind_to(s, from, 0);
  const sockaddr_in a = address_of(ip, port);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 &&
      errno != EINPROGRESS) {
    return std::nullopt;
  }
  pollfd p{s.get(), POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // A failed connection makes the socket writable too; SO_ERROR tells a refusal from success.
  int error = 0;
  socklen_t size = sizeof error;
  getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) return std::nullopt;
  return s;
}

Fd accept_from(const Fd& listener, std::string& peer) {
  if (!readable(listener, std::chrono::seconds(5))) throw std::runtime_error("no connection");
  sockaddr_in a{};
  socklen_t size = sizeof a;
  Fd s(accept4(listener.get(), reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC));
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &a.sin_addr, text.data(), text.size());
  peer = text.data();
  return s;
}

Fd udp_socket(const std::string& ns, const std::string& ip, int port, const std::string& peer,
              int peer_port) {
  Fd s = socket_of(ns, SOCK_DGRAM);
  bind_to(s, ip, port);
  // Connecting a UDP socket fixes where send goes and drops datagrams from other senders.
  if (!peer.empty()) {
    const sockaddr_in a = address_of(peer, peer_port);
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("udp connect failed");
    }
  }
  return s;
}

void send_text(const Fd& socket, const std::string& text) {
  if (send(socket.get(), text.data(), text.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("send failed");
  }
}

std::optional<std::string> receive(const Fd& socket, std::chrono::milliseconds wait) {
  if (!readable(socket, wait)) return std::nullopt;
  std::array<char, 512> buffer{};
  const ssize_t got = recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  // Any receive error is reported as "reset". An orderly close gives an empty string instead,
  // which differs from none.
  if (got < 0) return "reset";
  return std::string(buffer.data(), static_cast<std::size_t>(got));
}

ClientFlows open_flows(const std::string& client_ip, const std::string& client_ns,
                       const std::string& server_ns, const std::string& server_ip) {
  ClientFlows flows;
  const Fd listener = tcp_listener(server_ns, server_ip, 0);
  // The kernel completes the handshake from the listen backlog, so one thread can connect first
  // and accept afterwards.
  std::optional<Fd> client = tcp_connect(client_ns, client_ip, server_ip, port_of(listener));
  if (!client) throw std::runtime_error("no TCP connection from " + client_ip);
  flows.tcp_client = std::move(*client);
  flows.tcp_server = accept_from(listener, flows.tcp_peer);

  // The server socket starts unconnected, because the client's address and port as seen after the
  // box are known only from its first datagram. Connecting to that sender then sends the replies
  // back through the same translation.
  flows.udp_server = udp_socket(server_ns, server_ip, 0);
  flows.udp_client = udp_socket(client_ns, client_ip, 0, server_ip, port_of(flows.udp_server));
  send_text(flows.udp_client, "hello");
  if (!readable(flows.udp_server, std::chrono::seconds(5))) {
    throw std::runtime_error("no UDP datagram from " + client_ip);
  }
  sockaddr_in from{};
  socklen_t size = sizeof from;
  std::array<char, 64> buffer{};
  recvfrom(flows.udp_server.get(), buffer.data(), buffer.size(), 0,
           reinterpret_cast<sockaddr*>(&from), &size);
  connect(flows.udp_server.get(), reinterpret_cast<const sockaddr*>(&from), size);
  if (!flows_carry(flows)) throw std::runtime_error("the flows of " + client_ip + " carry nothing");
  return flows;
}

bool flows_carry(ClientFlows& flows) {
  return passes(flows.tcp_client, flows.tcp_server, "up") &&
         passes(flows.tcp_server, flows.tcp_client, "down") &&
         passes(flows.udp_client, flows.udp_server, "up") &&
         passes(flows.udp_server, flows.udp_client, "down");
}

// Not the opposite of flows_carry: with one direction dead and three alive, both answer false. A
// full stop takes up to four waits of SILENCE, 3.2 s.
bool flows_stopped(ClientFlows& flows) {
  return !passes(flows.tcp_client, flows.tcp_server, "up") &&
         !passes(flows.tcp_server, flows.tcp_client, "down") &&
         !passes(flows.udp_client, flows.udp_server, "up") &&
         !passes(flows.udp_server, flows.udp_client, "down");
}

}  // namespace taluvex::testing
