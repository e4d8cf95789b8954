// Where a test steps into the web server: the number of polling threads, so that a machine of
// many cores can serve as a board of one. Replaced only through a guard (ScopedSeams).
#pragma once

#include <optional>

#include "common/base/seams.hpp"

namespace taluvex::web {

struct Seams {
  std::optional<unsigned> polling_threads{};
};

// The defaults, but while a ScopedSeams lives.
extern ::taluvex::seams::Slot<Seams> installed_seams;
using ScopedSeams = ::taluvex::seams::Scoped<installed_seams>;

}  // namespace taluvex::web
