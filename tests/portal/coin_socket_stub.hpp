// A stand-in for the coin daemon's socket, for tests that run the portal's code in-process:
// it answers every line as the daemon does ("ok" to the slot commands, the JSON status, the
// count of unstored coins) and keeps the commands in order, the reads of unstored coins
// apart. Each connection is served on its own thread, so that a command held back (hold) lets
// the others through, as a slow daemon would.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/access/coin_link.hpp"
#include "common/base/text.hpp"

namespace taluvex::portal::testing {

class CoinSocketStub {
 public:
  CoinSocketStub() {
    const std::filesystem::path path = coin_link::COIN_SOCKET;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, coin_link::COIN_SOCKET, sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("coin socket stub: " + std::string(std::strerror(errno)));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~CoinSocketStub() {
    release();
    stop_ = true;
    thread_.join();
    for (std::thread& t : served_) t.join();
    close(fd_);
    std::filesystem::remove(coin_link::COIN_SOCKET);
  }
  CoinSocketStub(const CoinSocketStub&) = delete;
  CoinSocketStub& operator=(const CoinSocketStub&) = delete;

  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::size_t count(const std::string& command) const {
    std::size_t n = 0;
    for (const std::string& c : commands()) n += c == command;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    commands_.clear();
  }
  bool slot_on() const { return slot_on_; }
  // The coins the daemon says it holds that are not rows yet (0 unless set).
  void set_unstored(std::int64_t coins) { unstored_ = coins; }
  std::size_t unstored_reads() const { return unstored_reads_; }
  // Each `command` is applied but gets no reply, as for a client that gave up on it.
  void unanswered(const std::string& command) {
    std::lock_guard lock(mutex_);
    unanswered_ = command;
  }

  // Each `command` that comes in waits, unanswered and not applied, until release().
  void hold(const std::string& command) {
    std::lock_guard lock(mutex_);
    held_ = command;
  }
  // Waits until a held command has come in.
  bool held_waiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    changed_.notify_all();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      served_.emplace_back([this, conn] { answer(conn); });
    }
  }

  void answer(int conn) {
    char buf[256];
    const ssize_t n = recv(conn, buf, sizeof buf, 0);
    const std::string command(text::strip(std::string_view(buf, n > 0 ? n : 0)));
    // A status is read as it comes in; a held one is only answered late.
    const std::string status = std::string("{\"slot_on\": ") + (slot_on_ ? "true" : "false") +
                               ", \"accepted\": 7, \"rejected\": 0}\n";
    if (command == "unstored") {
      ++unstored_reads_;
      const std::string count = std::to_string(unstored_.load()) + "\n";
      send(conn, count.data(), count.size(), MSG_NOSIGNAL);
      close(conn);
      return;
    }
    bool reply_lost = false;
    {
      std::unique_lock lock(mutex_);
      commands_.push_back(command);
      reply_lost = command == unanswered_;
      if (!held_.empty() && command == held_) {
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return held_.empty(); });
        waiting_ = false;
      }
    }
    std::string reply = "ok\n";
    if (command == "slot on") slot_on_ = true;
    if (command == "slot off") slot_on_ = false;
    if (command == "status") reply = status;
    if (!reply_lost) send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(conn);
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> slot_on_{false};
  std::atomic<std::int64_t> unstored_{0};
  std::atomic<std::size_t> unstored_reads_{0};
  std::string unanswered_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_;
  bool waiting_ = false;
  std::vector<std::string> commands_;
  std::vector<std::thread> served_;  // the accepting thread's alone until it has ended
  std::thread thread_;
};

}  // namespace taluvex::portal::testing
