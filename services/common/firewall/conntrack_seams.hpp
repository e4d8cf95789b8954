// Where the tests step into the ending of connections; nothing outside them uses it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/seams.hpp"

namespace taluvex::conntrack::internal {

struct Seams {
  // Before each deletion, with the listed addresses the connection has; what it throws is taken
  // as the kernel's answer to that deletion. The tests stand there for another process deleting
  // first and for a kernel that refuses.
  std::function<void(const std::vector<std::string>& addresses)> before_deletion{};
};
// None set, but while a ScopedSeams lives.
extern seams::Slot<Seams> installed_seams;
inline const Seams& seams() { return installed_seams.get(); }
using ScopedSeams = seams::Scoped<installed_seams>;

}  // namespace taluvex::conntrack::internal
