// One request at a time through the handlers that rely on it: a service's gate is one mutex,
// held around each gated handler. Slow work (a password derivation, a command, a wait on
// another service) never runs under it: a handler lets it go for that work's scope and takes
// it back after, so that other requests go on meanwhile.
#pragma once

#include <mutex>

namespace taluvex::web {

class Gate {
 public:
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
};

// What a handler holds of the gate: the gate, taken for the handler's run, or nothing for a
// route outside the gate.
class GateHold {
 public:
  GateHold() = default;
  explicit GateHold(Gate& gate) : lock_(gate.mutex()) {}

  bool held() const { return lock_.owns_lock(); }

 private:
  friend class GateRelease;
  std::unique_lock<std::mutex> lock_;
};

// Lets the gate go for its scope and takes it back when the scope ends (nothing for a hold
// outside the gate). Code under it must not touch what the gate guards.
class GateRelease {
 public:
  explicit GateRelease(GateHold& hold) : hold_(hold), released_(hold.held()) {
    if (released_) hold_.lock_.unlock();
  }
  ~GateRelease() {
    if (released_) hold_.lock_.lock();
  }
  GateRelease(const GateRelease&) = delete;
  GateRelease& operator=(const GateRelease&) = delete;

 private:
  GateHold& hold_;
  bool released_;
};

}  // namespace taluvex::web
