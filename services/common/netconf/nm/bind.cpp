// The address a web service listens on. NetworkManager may not have put the LAN address on
// its interface yet when a service starts during boot; rather than exit (and restart in a
// loop) the service waits a bounded time and then listens on all addresses. The firewall,
// not the bind address, is the access boundary.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>

#include "common/base/clock.hpp"
#include "common/netconf/nm.hpp"
#include "common/netconf/nm/internal.hpp"

namespace taluvex::nm {

namespace {

using internal::logger;

// The IPv4 socket address of the text as a listener would take it: "" is all addresses,
// anything else goes through the resolver, which also reads dotted quads. None when the
// text names no IPv4 address.
std::optional<in_addr> ipv4_of(const std::string& ip) {
  if (ip.empty()) return in_addr{htonl(INADDR_ANY)};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(ip.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return address;
}

}  // namespace

bool ip_bindable(const std::string& ip) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  bool bound = false;
  if (const std::optional<in_addr> address = ipv4_of(ip)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = 0;  // any free port: the service's own listener does not get in the way
    where.sin_addr = *address;
    bound = bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
  }
  close(fd);
  return bound;
}

bool wait_for_bindable(const std::string& ip, double timeout_s) {
  const std::int64_t start = clock::monotonic_ns();
  const double limit = timeout_s > 0 ? timeout_s : 0;  // negative and NaN count as 0
  while (true) {
    if (ip_bindable(ip)) return true;
    if (static_cast<double>(clock::monotonic_ns() - start) / 1e9 >= limit) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

std::string resolve_bind_address(const std::string& preferred, double timeout_s) {
  if (wait_for_bindable(preferred, timeout_s)) return preferred;
  logger()->error(
      "bind: {} never became bindable after {}s — falling back to 0.0.0.0 so this service "
      "stays reachable. Check the LAN interface + its NetworkManager profile.",
      preferred, std::trunc(timeout_s));
  return "0.0.0.0";
}

bool came_up_late(const std::string& preferred, std::int64_t& next_test_ns) {
  constexpr std::int64_t TEST_EVERY_NS = 5'000'000'000;
  const std::int64_t now = clock::monotonic_ns();
  if (now < next_test_ns) return false;
  next_test_ns = now + TEST_EVERY_NS;
  try {
    if (!ip_bindable(preferred)) return false;
  } catch (const std::exception&) {
    return false;
  }
  logger()->warn("bind: {} is bindable now \u2014 listening there instead of 0.0.0.0", preferred);
  return true;
}

}  // namespace taluvex::nm
