// The listening socket and the connection threads: one thread per board connection, with a
// cap per peer address and in all, small stacks, and a stop that wakes every connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "api/connection.hpp"
#include "api/login.hpp"

namespace taluvex::api {

inline constexpr std::uint16_t PORT = 8728;
inline constexpr std::size_t MAX_CONNECTIONS_PER_PEER = 8;
inline constexpr std::size_t MAX_CONNECTIONS = 512;
// Small enough that MAX_CONNECTIONS threads fit the address space of a 32-bit board.
inline constexpr std::size_t CONNECTION_STACK_BYTES = std::size_t{256} * 1024;

class ApiServer {
 public:
  // Binds (address reuse on, IP_PKTINFO on) and listens; std::system_error or
  // std::runtime_error when it cannot.
  ApiServer(const std::string& host, std::uint16_t port);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Accepts until stop().
  void serve();
  // Ends the accept loop and every connection's wait. Safe from any thread.
  void stop();
  // Waits until every connection thread has ended; false when limit passed first.
  bool wait_connections(std::chrono::milliseconds limit);

 private:
  using Clock = std::chrono::steady_clock;
  struct Job;

  bool admit(const std::string& peer);
  void release(const std::string& peer);
  void start_thread(Connection conn);
  static void* thread_main(void* arg);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  LoginThrottle throttle_;
  std::mutex mutex_;
  std::condition_variable all_ended_;
  std::map<std::string, std::size_t> open_per_peer_;
  std::size_t open_ = 0;
  std::map<std::string, Clock::time_point> cap_warned_at_;
};

}  // namespace taluvex::api
