// Signals to the processes the supervisor did not start itself: the pppoe-server daemon (known
// by its pidfile) and each session's pppd (known by the session file of pppd's link hook).
// A number alone is not trusted: 0 and -1 would reach a whole process group or every
// process, and a pid freed by an unseen exit may have been reused. Only a pid > 1 whose
// /proc/<pid>/comm reads the expected name is signalled, and a session's pppd only when it
// started when its session file says: every pppd has the same name, and a stale file must
// not end another subscriber's session. The signal goes through a handle on the process
// that was checked, never to whatever holds the pid by then.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/subscribers/subscriber_link.hpp"

namespace taluvex::pppoe {

enum class Delivery {
  sent,     // delivered (signal 0: the process exists)
  gone,     // no such process
  refused,  // not a single process of that name: nothing was sent
  failed,   // kill() failed otherwise
};

struct SignalOutcome {
  Delivery delivery = Delivery::gone;
  std::string reason;  // why it was refused or failed
};

SignalOutcome signal_named(std::int64_t pid, std::string_view name, int sig);
// The session's pppd (a process called name); refused when the session file records no start
// time or the process at its pid started at another time.
SignalOutcome signal_session(const subscriber_link::Session& session, std::string_view name,
                             int sig);

// True when pid > 1 names a live process called name.
bool is_running(std::int64_t pid, std::string_view name);

}  // namespace taluvex::pppoe
