// A module's test seams are one struct of hooks that the module reads and nothing else sets:
// a test replaces them only through this guard, which puts the previous ones back however the
// test ends, so no hook outlives the locals it captured.
#pragma once

#include <utility>

namespace taluvex {

template <class Seams>
class ScopedSeams {
 public:
  ScopedSeams(Seams& installed, Seams replacement)
      : installed_(installed), previous_(std::exchange(installed, std::move(replacement))) {}
  ~ScopedSeams() { installed_ = std::move(previous_); }
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;

 private:
  Seams& installed_;
  Seams previous_;
};

}  // namespace taluvex
