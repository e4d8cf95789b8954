// A sub-vendo board as the relay meets it: a raw TCP listener on port 80 of an address the
// test puts on lo. It records each request (method, target, headers, body) and answers with
// the scripted bytes (all at once, or a byte at a time), or holds the connection silent until
// the board goes away, or holds its answer until the test releases it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/command.hpp"

namespace taluvex::portal::testing {

struct BoardRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class FakeBoard {
 public:
  // Puts address/32 on lo and listens on address:80.
  explicit FakeBoard(std::string address) : address_(std::move(address)) {
    command::run({"ip", "addr", "add", address_ + "/32", "dev", "lo"});
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("fake board cannot listen on " + address_ + ": " +
                               std::strerror(errno));
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeBoard() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    command::run({"ip", "addr", "del", address_ + "/32", "dev", "lo"});
  }

  // The whole reply, as raw bytes.
  void answer(std::string raw) {
    const std::lock_guard lock(mutex_);
    reply_ = std::move(raw);
    silent_ = false;
  }
  // Status line, an optional Content-Type, and the body with its Content-Length.
  void answer(int status, const std::string& content_type, const std::string& body) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    answer(raw + body);
  }
  void silent() {
    const std::lock_guard lock(mutex_);
    silent_ = true;
  }
  // Whether requests that come from now on wait for release() before they are answered.
  void hold(bool on = true) {
    const std::lock_guard lock(mutex_);
    holding_ = on;
  }
  // Answers the requests held so far.
  void release() {
    {
      const std::lock_guard lock(mutex_);
      ++releases_;
    }
    released_.notify_all();
  }
  // The reply sent a byte every `every`, until it is whole or the board goes away.
  void trickle(std::chrono::milliseconds every) {
    const std::lock_guard lock(mutex_);
    trickle_ = every;
  }

  std::vector<BoardRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return accepted_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      const std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    BoardRequest req;
    std::size_t length = 0;
    if (head_end != std::string::npos) {
      const std::string head = in.substr(0, head_end);
      std::size_t pos = head.find("\r\n");
      const std::string line = head.substr(0, pos);
      req.method = line.substr(0, line.find(' '));
      req.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      while (pos != std::string::npos && pos < head.size()) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string header = head.substr(pos + 2, next - pos - 2);
        const std::size_t colon = header.find(':');
        if (colon != std::string::npos) {
          std::string name = header.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          req.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
        }
        pos = next;
      }
      if (req.headers.contains("content-length"))
        length = std::stoul(req.headers["content-length"]);
      req.body = in.substr(head_end + 4);
      while (req.body.size() < length) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, static_cast<std::size_t>(n));
      }
    }
    std::unique_lock lock(mutex_);
    requests_.push_back(req);
    if (holding_) {
      const std::size_t release = releases_ + 1;
      released_.wait(lock, [&] { return stopping_ || releases_ >= release; });
    }
    if (silent_) {
      released_.wait(lock, [this] { return stopping_; });
    } else if (trickle_.count() > 0) {
      const std::string reply = reply_;
      for (const char byte : reply) {
        if (released_.wait_for(lock, trickle_, [this] { return stopping_; })) break;
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      }
    } else {
      const std::string reply = reply_;
      lock.unlock();
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::write(fd, reply.data() + sent, reply.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }

  std::string address_;
  int listener_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::thread> connections_;
  std::vector<BoardRequest> requests_;
  std::atomic<std::size_t> accepted_{0};
  std::string reply_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  bool silent_ = false;
  bool holding_ = false;
  std::size_t releases_ = 0;
  std::chrono::milliseconds trickle_{0};
  bool stopping_ = false;
};

}  // namespace taluvex::portal::testing
