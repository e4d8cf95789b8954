// The names under which this machine is reached: every address on its interfaces, its host
// name and "localhost". A name a browser was made to send here by rebinding it in DNS is none
// of them.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/web/request.hpp"
#include "common/web/response.hpp"

namespace taluvex::web {

class OwnNames {
 public:
  // host: as host_of() gives it. An address is compared by value, not by its spelling.
  // The list is read once and read again when host is not in it (an address or a host name
  // that came since), so a known name costs a lookup.
  bool contains(std::string_view host);

 private:
  void refresh();

  std::mutex mutex_;
  // Addresses in inet_ntop's spelling, names lower-case.
  std::set<std::string, std::less<>> names_;
  bool read_ = false;
};

// The address in inet_ntop's spelling when text is an IPv4 or IPv6 address, else text.
std::string canonical_host(std::string_view text);

// Whether the request's Host names the address its connection reached (with any port or
// none); true for a request made in-process. A page a device opened under another site's
// name and the firewall brought here is not: its links and scripts would go to that site once
// the firewall lets it through.
bool at_own_address(const Request& request);

// A redirect to path of this server (as redirect() takes it) that leaves the browser on the
// address its connection reached: relative when at_own_address(), else absolute to that
// address and port as the kernel reports them. Only the socket's address goes into the
// header, never the Host text.
Response redirect_to_own_address(const Request& request, std::string_view path);

}  // namespace taluvex::web
