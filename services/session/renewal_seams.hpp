// Where a test steps into a renewal of the customers' elements: between its read of the
// devices an active session holds and its batch, where a Pause landing in another process
// would meet it. Replaced only through a guard (ScopedRenewalSeams).
#pragma once

#include <functional>

#include "common/base/seams.hpp"

namespace taluvex::session {

struct RenewalSeams {
  std::function<void()> before_batch{};
};

// None set, but while a ScopedRenewalSeams lives.
extern ::taluvex::seams::Slot<RenewalSeams> installed_renewal_seams;
inline const RenewalSeams& renewal_seams() { return installed_renewal_seams.get(); }
using ScopedRenewalSeams = ::taluvex::seams::Scoped<installed_renewal_seams>;

}  // namespace taluvex::session
