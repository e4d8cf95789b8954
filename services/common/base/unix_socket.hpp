// Unix stream socket plumbing of the line protocols between services (the coin socket's
// server and its client): an owned descriptor, the address of a path, time-outs, and whole
// sends and bounded receives. Failures are std::system_error carrying errno and the call's
// name ("send", "recv").
#pragma once

#include <sys/time.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace taluvex::unix_socket {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

// The address of a socket file; a path longer than sun_path holds is cut.
sockaddr_un address(std::string_view path);
// Send and receive time-outs; a call that runs out fails with EAGAIN.
void set_timeouts(int fd, std::chrono::milliseconds timeout);
// A socket time-out as setsockopt takes it. One longer than time_t holds (32 bits on armhf)
// becomes the longest it holds, and a negative one zero, never a wrapped value.
timeval to_timeval(std::chrono::microseconds timeout);
void send_all(int fd, std::string_view data);
// One read of at most max_bytes, invalid UTF-8 replaced, so that nothing a peer sends can
// reach a log line or a reply as broken text.
std::string receive_once(int fd, std::size_t max_bytes);
bool is_timeout(int err);
bool is_timeout(const std::system_error& e);

}  // namespace taluvex::unix_socket
