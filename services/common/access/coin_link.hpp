// Client of the coin daemon's socket: one command line out, one reply line back, one
// connection per request. Every failure reaches the caller as a CoinIpcError.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace taluvex::coin_link {

// The coin daemon listens here; it is the one definition of the path.
inline constexpr const char* COIN_SOCKET = "/run/taluvex/coin.sock";
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{2000};

class CoinIpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CoinStatus {
  bool slot_on = false;
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
};

// Power the coin slot on or off; the daemon must answer exactly "ok".
void slot_on();
void slot_off();
// The slot state and the daemon's counters since its start.
CoinStatus status();

// Socket plumbing of the line protocol, shared by the daemon's server and this client.
// Failures are std::system_error carrying errno and the call's name ("send", "recv").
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

sockaddr_un socket_address();
// Send and receive time-outs; a call that runs out fails with EAGAIN.
void set_timeouts(int fd, std::chrono::milliseconds timeout);
void send_all(int fd, std::string_view data);
// One read of at most max_bytes, invalid UTF-8 replaced, so that nothing a peer sends can
// reach a log line or a reply as broken text.
std::string receive_once(int fd, std::size_t max_bytes);
bool is_timeout(const std::system_error& e);

}  // namespace taluvex::coin_link
