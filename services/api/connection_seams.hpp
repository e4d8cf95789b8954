// Where a test steps into a board connection: the wait before a failed login is answered, so
// that a test can hold it and see that nothing was answered meanwhile, and the time a
// connection is given to log in, so that a test can have many connections run out of it.
// Replaced only through a guard (ScopedSeams), while no connection is served.
#pragma once

#include <chrono>
#include <functional>

#include "api/connection.hpp"
#include "common/base/seams.hpp"

namespace taluvex::api {

struct ConnectionSeams {
  // Waits the delay before a late answer; true when the service stopped meanwhile.
  std::function<bool(const SocketIo& io, std::chrono::milliseconds delay)> answer_late =
      [](const SocketIo& io, std::chrono::milliseconds delay) { return io.wait_stop(delay); };
  std::chrono::milliseconds login_time_limit = LOGIN_TIME_LIMIT;
};

// The defaults, but while a ScopedSeams lives.
extern ::taluvex::seams::Slot<ConnectionSeams> installed_seams;
inline const ConnectionSeams& connection_seams() { return installed_seams.get(); }
using ScopedSeams = ::taluvex::seams::Scoped<installed_seams>;

}  // namespace taluvex::api
