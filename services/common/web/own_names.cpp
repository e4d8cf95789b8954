/*
 * Decides whether a host named by a browser belongs to this machine, and builds redirects that
 * stay on the address the connection came in on. Both sides of a comparison are brought to one
 * spelling first: interface addresses are printed by inet_ntop, and canonical_host() sends the
 * asked host through inet_pton and back. OwnNames holds its mutex through lookup and refresh,
 * while the redirect functions work from the request alone.
 */
#include "common/web/own_names.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "common/base/fmt.hpp"
#include "common/base/text.hpp"
#include "common/web/cross_site.hpp"

namespace taluvex::web {

namespace {

std::string address_text(const sockaddr* address) {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  const void* bytes = nullptr;
  if (address->sa_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  } else {
    return {};
  }
  return inet_ntop(address->sa_family, bytes, buffer.data(), buffer.size()) != nullptr
             ? buffer.data()
             : "";
}

}  // namespace

std::string canonical_host(std::string_view text) {
  const std::string host(text);
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  for (const int family : {AF_INET, AF_INET6}) {
    // Parsing and printing again folds the spellings of one address: "0:0:0:0:0:0:0:1" comes back
    // as "::1".
    if (inet_pton(family, host.c_str(), bytes.data()) == 1 &&
        inet_ntop(family, bytes.data(), buffer.data(), buffer.size()) != nullptr) {
      return buffer.data();
    }
  }
  return text::lower(host);
}

bool OwnNames::contains(std::string_view host) {
  const std::string wanted = canonical_host(host);
  const std::lock_guard lock(mutex_);
  if (read_ && names_.contains(wanted)) return true;
  refresh();
  return names_.contains(wanted);
}

void OwnNames::refresh() {
  std::set<std::string, std::less<>> names{"localhost"};
  // gethostname() is given one byte less than the array holds, so the zeroed last byte ends the
  // name even if it was cut short.
  std::array<char, HOST_NAME_MAX + 1> hostname{};
  if (::gethostname(hostname.data(), hostname.size() - 1) == 0 && hostname[0] != '\0') {
    names.insert(text::lower(hostname.data()));
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr) continue;
      std::string address = address_text(entry->ifa_addr);
      if (!address.empty()) names.insert(std::move(address));
    }
    ::freeifaddrs(list);
  }
  // The set is replaced, not added to, so an address the machine has lost drops out, though only
  // at the next miss, since a hit does not read the list again.
  names_ = std::move(names);
  read_ = true;
}

bool at_own_address(const Request& request) {
  if (request.local_address.empty()) return true;
  const std::optional<std::string> host = host_of(request.header("Host").value_or(""));
  return host && canonical_host(*host) == request.local_address;
}

Response redirect_to_own_address(const Request& request, std::string_view path) {
  Response answer = redirect(path);
  if (at_own_address(request)) return answer;
  std::string origin = request.local_address.find(':') == std::string::npos
                           ? request.local_address
                           : "[" + request.local_address + "]";
  if (request.local_port != 80) origin += fmt::format(":{}", request.local_port);
  // redirect() accepts only a local path, so the origin is put in front of its checked and encoded
  // result afterwards.
  answer.set_header("Location", "http://" + origin + answer.header("Location").value_or(""));
  return answer;
}

}  // namespace taluvex::web
