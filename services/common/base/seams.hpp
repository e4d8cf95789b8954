// A test's seams in a module's one slot for its scope: the seams it found are back when it
// ends, however it ends, so that no hook outlives the locals it captured.
#pragma once

#include <utility>

namespace taluvex::seams {

template <typename Seams>
class Scoped {
 public:
  Scoped(Seams& slot, Seams replacement) : slot_(slot), saved_(std::exchange(slot, std::move(replacement))) {}
  ~Scoped() { slot_ = std::move(saved_); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  Seams& slot_;
  Seams saved_;
};

}  // namespace taluvex::seams
