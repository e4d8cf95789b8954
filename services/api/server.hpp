// The listening socket and the connection threads: one thread per board connection, within
// the places of Slots, with small stacks, and a stop that wakes every connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/connection.hpp"
#include "api/db_thread.hpp"
#include "api/logger.hpp"
#include "api/login.hpp"
#include "api/slots.hpp"
#include "common/base/log.hpp"

namespace taluvex::api {

inline constexpr std::uint16_t PORT = 8728;
// Small enough that Slots::MAX threads fit the address space of a 32-bit board.
inline constexpr std::size_t CONNECTION_STACK_BYTES = std::size_t{256} * 1024;

class ApiServer {
 public:
  // Binds (address reuse on, IP_PKTINFO on) and listens; std::system_error or
  // std::runtime_error when it cannot. The connections hand their database work to db.
  ApiServer(const std::string& host, std::uint16_t port, DbThread& db);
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

  // The connection's place; none when it is refused (the refusal logged).
  std::optional<Slots::Place> admit(const std::string& peer);
  void warn_refused(const std::string& peer, const Slots::Decision& d);
  void start_thread(Connection conn, Slots::Place place);
  static void* thread_main(void* arg);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  DbThread& db_;
  LoginThrottle throttle_;
  log::AsyncLogger peer_lines_{logger(), PEER_LOG_QUEUE};
  Slots slots_;
  std::mutex warned_mutex_;
  std::map<std::string, Clock::time_point> warned_at_;
};

}  // namespace taluvex::api
