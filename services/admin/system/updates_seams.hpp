// Where a test steps into the update check: a check that found another under way and is about
// to wait for its outcome, called on its thread with the check's turn held, so that the running
// check cannot end before the caller waits; and the time apt's list refresh is given, when set
// (the shipped minute otherwise), so that a source that never answers is given up on at once.
// Replaced only through a guard (ScopedSeams).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "common/base/seams.hpp"

namespace taluvex::admin::updates {

struct Seams {
  std::function<void()> joining_running_check{};
  std::optional<std::chrono::seconds> list_refresh_timeout{};
};

// The defaults, but while a ScopedSeams lives.
extern ::taluvex::seams::Slot<Seams> installed_seams;
inline const Seams& seams() { return installed_seams.get(); }
using ScopedSeams = ::taluvex::seams::Scoped<installed_seams>;

}  // namespace taluvex::admin::updates
