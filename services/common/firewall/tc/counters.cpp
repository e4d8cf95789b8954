// The byte counters of the client classes, read for the live traffic table every second it
// is open: one rtnetlink dump of each interface's classes, the parked ones passed over. A tc
// process printing every class of an interface, the thousands of parked ones included, took
// longer than the rest of the reading.
#include <linux/netlink.h>
#include <sys/socket.h>

#include <system_error>

#include "common/base/text.hpp"
#include "common/firewall/netlink_socket.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"

namespace taluvex::tc {

namespace {

// The counters of the interfaces that exist, merged; none when the kernel cannot be asked.
// missing_is_failure: an interface that does not exist fails the reading instead of adding
// nothing.
std::optional<ClassBytes> read_counters(const std::vector<std::string>& ifaces,
                                        bool missing_is_failure) {
  const std::string what = text::join(ifaces, ", ");
  try {
    firewall_netlink::Socket socket(NETLINK_ROUTE, COUNTER_TIMEOUT, SOCK_CLOEXEC);
    ClassBytes bytes;
    for (const std::string& iface : ifaces) {
      const int index = firewall_netlink::iface_index(iface);
      if (index == 0) {
        if (!missing_is_failure) continue;
        internal::logger()->debug("tc parse for {} failed: no such interface", iface);
        return std::nullopt;
      }
      if (const auto& hook = internal::seams().before_reading_counters) hook(iface);
      bytes.merge(internal::dump_class_bytes(socket, index));
    }
    return bytes;
  } catch (const std::system_error& e) {
    internal::logger()->debug("tc parse for {} failed: {}", what, e.what());
    return std::nullopt;
  }
}

}  // namespace

bool is_client_minor(std::int64_t minor) {
  return minor != 1 && minor != 0xffff && (minor & 0xff) != 0;
}

std::optional<ClassBytes> read_class_bytes(const std::string& iface) {
  if (!internal::is_iface_name(iface)) return ClassBytes{};
  return read_counters({iface}, true);
}

std::optional<ClassBytes> read_class_bytes(const std::vector<std::string>& ifaces) {
  std::vector<std::string> names;
  for (const std::string& iface : ifaces) {
    if (internal::is_iface_name(iface)) names.push_back(iface);
  }
  if (names.empty()) return ClassBytes{};
  return read_counters(names, false);
}

}  // namespace taluvex::tc
