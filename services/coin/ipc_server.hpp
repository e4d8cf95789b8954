// The coin socket: one request line in, one reply line out, one connection at a time on the
// "ipc-server" thread. It lets the portal switch the slot power, read the counters and ask how
// many accepted coins are not rows yet ("unstored"). A request whose client has gone by the
// time it is read is not run.
// Failures of single connections are warnings, at most one a second with a count of those
// held back.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "coin/gpio_manager.hpp"
#include "coin/stats.hpp"
#include "common/access/coin_link.hpp"

namespace taluvex::coin {

inline constexpr const char* SOCKET_PATH = coin_link::COIN_SOCKET;

class IpcServer {
 public:
  IpcServer(std::shared_ptr<GpioManager> gpio, std::shared_ptr<const CoinStats> stats);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Creates the socket (throws std::runtime_error naming it when that fails), then starts
  // the thread.
  void start();
  // True once the thread ended with an error (logged): the socket is gone.
  bool failed() const;
  // The shutdown flag: the thread stops once the connection in hand (if any) is served.
  void request_stop();
  // Waits up to limit for the thread to end. False when it is still serving: it is then left
  // to run on its own, holding everything it uses.
  bool join(std::chrono::milliseconds limit);

  // The reply to one request, without its line end. GPIO errors reach the caller.
  static std::string handle(std::string_view line, GpioManager& gpio, const CoinStats& stats);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace taluvex::coin
