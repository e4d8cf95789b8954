// Where a test steps into the voucher actions: an extend or a revoke about to ask for the write
// lock, on its own thread, so that a test can let another writer commit after the action came
// and before its transaction. Replaced only through a guard (ScopedSeams).
#pragma once

#include <functional>

#include "common/base/seams.hpp"

namespace taluvex::admin::vouchers {

struct Seams {
  std::function<void()> write_lock_wanted{};
};

// The defaults, but while a ScopedSeams lives.
extern ::taluvex::seams::Slot<Seams> installed_seams;
inline const Seams& seams() { return installed_seams.get(); }
using ScopedSeams = ::taluvex::seams::Scoped<installed_seams>;

// Runs the hook, when one is set.
void write_lock_wanted();

}  // namespace taluvex::admin::vouchers
