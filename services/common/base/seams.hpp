// How a module lets its tests step in: a struct of hooks, each run where its name says
// when set, kept in the module's slot. Only a guard sets them, for its own lifetime: it puts back
// what it replaced when it ends, also when the test throws past it, so that a hook never outlives
// the locals it captured.
#pragma once

#include <type_traits>
#include <utility>

namespace taluvex::seams {

template <auto& slot>
class Scoped;

template <class Hooks>
class Slot {
 public:
  const Hooks& get() const { return hooks_; }

 private:
  template <auto& slot>
  friend class Scoped;
  Hooks hooks_{};
};

// Puts its hooks in the slot in place of the ones there, and those back when it ends.
template <auto& slot>
class Scoped {
  using Hooks = std::remove_cvref_t<decltype(slot.get())>;

 public:
  explicit Scoped(Hooks hooks) : replaced_(std::exchange(slot.hooks_, std::move(hooks))) {}
  ~Scoped() { slot.hooks_ = std::move(replaced_); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  Hooks replaced_;
};

}  // namespace taluvex::seams
