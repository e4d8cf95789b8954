// A client at the socket level, for what an ordinary HTTP client would not send: floods,
// byte-at-a-time heads, raw paths, and a source address of its choosing on loopback
// (127.0.0.0/8 is all local, so each 127.0.0.x is another device to the server).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/command.hpp"

namespace taluvex::web::testing {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  // A chunked body ended with its last chunk (or a sized body arrived whole).
  bool complete = false;
};

class RawConnection {
 public:
  // From the local address `from` to `to`:port; with a receive buffer of about that many
  // bytes when given (a client that reads slowly lets the server send no more than that), and
  // segments of at most `segment` bytes when given (an Ethernet link's, where loopback's are
  // 64 KiB: the server's kernel sizes its send buffer and wakes its writer by them).
  // Both addresses IPv4, or both IPv6 ("::1").
  RawConnection(int port, const std::string& from = "127.0.0.1",
                const std::string& to = "127.0.0.1", int receive_buffer = 0, int segment = 0) {
    const int family = to.find(':') == std::string::npos ? AF_INET : AF_INET6;
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (segment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    socklen_t length = 0;
    const sockaddr_storage source = socket_address(family, from, 0, length);
    const sockaddr_storage target = socket_address(family, to, port, length);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), length) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect from " + from + " failed");
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server has closed or reset the connection.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The connection's own port, which tells it apart on the server's side.
  int local_port() const {
    sockaddr_storage self{};
    socklen_t length = sizeof self;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) != 0) return -1;
    // The port is at the same place in both families' addresses.
    return ntohs(reinterpret_cast<const sockaddr_in&>(self).sin_port);
  }

  // Closes with a reset instead of the orderly end, as a client that crashes or roams away.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

  // Whatever arrives within wait; none when the connection ended (closed or reset) with
  // nothing more to read.
  std::optional<std::string> read_some(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::string();
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Reads at most `most` bytes of what has arrived, without waiting: how many; none once the
  // connection ended.
  std::optional<std::size_t> read_at_most(std::size_t most) {
    const std::optional<std::string> taken = take_at_most(most);
    if (!taken) return std::nullopt;
    return taken->size();
  }

  // The same, with the bytes read.
  std::optional<std::string> take_at_most(std::size_t most) {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return std::nullopt;
    return std::string(buffer, n < 0 ? 0 : static_cast<std::size_t>(n));
  }

  // True when the server ends the connection within wait (data before the end is skipped).
  bool ended_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (!read_some(20ms)) return true;
    }
    return false;
  }

  // What arrives until the server ends the connection, waiting up to wait for the end: none
  // when it was still open then. A connection the server refuses ends with nothing.
  std::optional<std::string> until_end(std::chrono::milliseconds wait) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      const std::optional<std::string> more = read_some(20ms);
      if (!more) return got;
      got += *more;
    }
    return std::nullopt;
  }

  // One answer, framed by its Content-Length or its chunks (none for the answer to a HEAD);
  // none when nothing whole arrived within limit. A chunked body cut by the end of the
  // connection comes back incomplete.
  std::optional<Reply> read_reply(bool head_only = false, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    const auto fill = [&] {
      if (ended || std::chrono::steady_clock::now() >= until) return false;
      const std::optional<std::string> more = read_some(50ms);
      if (!more) ended = true;
      if (more) pending_ += *more;
      return true;
    };
    std::size_t head_end = std::string::npos;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply reply;
    reply.head = pending_.substr(0, head_end + 2);
    pending_.erase(0, head_end + 4);
    reply.status = std::stoi(reply.head.substr(9, 3));
    const std::string lower = lower_text(reply.head);
    if (head_only || reply.status == 304 || reply.status == 204) {
      reply.complete = true;
      return reply;
    }
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        const std::size_t line_end = pending_.find("\r\n");
        if (line_end != std::string::npos) {
          const std::size_t size = std::stoul(pending_.substr(0, line_end), nullptr, 16);
          if (pending_.size() >= line_end + 2 + size + 2) {
            reply.body += pending_.substr(line_end + 2, size);
            pending_.erase(0, line_end + 2 + size + 2);
            if (size == 0) {
              reply.complete = true;
              return reply;
            }
            continue;
          }
        }
        if (!fill() || (ended && pending_.find("\r\n") == std::string::npos)) return reply;
      }
    }
    const std::size_t at = lower.find("content-length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 16));
    while (pending_.size() < length) {
      if (!fill() || ended) break;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, std::min(length, pending_.size()));
    reply.complete = reply.body.size() == length;
    return reply;
  }

  std::optional<Reply> request(const std::string& text, bool head_only = false) {
    if (!send(text)) return std::nullopt;
    return read_reply(head_only);
  }

 private:
  static sockaddr_storage socket_address(int family, const std::string& address, int port,
                                         socklen_t& length) {
    sockaddr_storage out{};
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(out);
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, address.c_str(), &in.sin_addr);
      length = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
      length = sizeof in6;
    }
    return out;
  }

  static std::string lower_text(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  int fd_ = -1;
  std::string pending_;
};

// What the server has not read yet (its receive queue) on its side of each connection to
// server_port in one of the states ("established", "close-wait"), only that from client_port
// when given, as ss shows them; none when ss fails.
inline std::optional<std::vector<long>> server_sides(int server_port,
                                                     std::optional<int> client_port,
                                                     const std::vector<std::string>& states) {
  std::vector<std::string> argv{"ss", "-Htn"};
  for (const std::string& state : states) argv.insert(argv.end(), {"state", state});
  std::string filter = "( sport = :" + std::to_string(server_port);
  if (client_port) filter += " and dport = :" + std::to_string(*client_port);
  argv.push_back(filter + " )");
  const command::Result listed = command::run(argv);
  if (!listed.ok()) return std::nullopt;
  std::vector<long> unread;
  std::istringstream rows(listed.out);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream columns(row);
    long receive_queue = 0;
    if (columns >> receive_queue) unread.push_back(receive_queue);
  }
  return unread;
}

// Whether the server has read all that every connection to server_port (or only the one from
// client_port) sent: what it does with it has then been done in the order the test sent it,
// however late a busy machine runs the server.
inline bool all_read_by_server(int server_port, std::optional<int> client_port = {}) {
  const std::optional<std::vector<long>> unread =
      server_sides(server_port, client_port, {"established"});
  return unread && std::all_of(unread->begin(), unread->end(), [](long n) { return n == 0; });
}

// "GET path HTTP/1.1" with a Host header and any more header lines (each ending in \r\n).
inline std::string get_request(const std::string& path, const std::string& more = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: box\r\n" + more + "\r\n";
}

// Exactly 16 KiB of a GET head whose header lines never end.
inline std::string endless_head(const std::string& path) {
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: box\r\n";
  for (int i = 0; head.size() < std::size_t{16} * 1024; ++i) {
    head += "X-Flood-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
  }
  head.resize(std::size_t{16} * 1024);
  return head;
}

// Sends block again and again until total bytes went or the server stopped taking them; the
// bytes sent.
inline std::size_t send_until(RawConnection& connection, const std::string& block,
                              std::size_t total) {
  std::size_t sent = 0;
  while (sent < total && connection.send(block)) sent += block.size();
  return sent;
}

// True once the server on port has read every byte its clients sent: none of its established
// connections has anything left in its receive queue.
inline bool requests_all_read(int port) {
  const command::Result r =
      command::run({"ss", "-Htn", "state", "established", "sport = :" + std::to_string(port)});
  std::istringstream lines(r.out);
  std::string recv_q;
  std::string rest;
  while (lines >> recv_q && std::getline(lines, rest)) {
    if (recv_q != "0") return false;
  }
  return r.ok();
}

// What the server on port still holds in its socket of its answers to the connection from the
// client's port client_port (sent and not yet acknowledged, or not yet sent); none when it has
// let that connection go (closed, or closing on its side).
inline std::optional<std::size_t> unsent_to(int port, int client_port) {
  const command::Result r = command::run(
      {"ss", "-Htn", "state", "established",
       "( sport = :" + std::to_string(port) + " and dport = :" + std::to_string(client_port) + " )"});
  std::istringstream line(r.out);
  std::size_t recv_q = 0;
  std::size_t send_q = 0;
  if (!r.ok() || !(line >> recv_q >> send_q)) return std::nullopt;
  return send_q;
}

// Another device asking for path on a connection of its own, again and again until it is
// destroyed: how many answers had the status it expects, and how many did not (or none came).
class Bystander {
 public:
  Bystander(int port, std::string from, std::string path, int status)
      : thread_([this, port, from = std::move(from), path = std::move(path), status] {
          while (!stop_) {
            try {
              RawConnection connection(port, from);
              const std::optional<Reply> reply = connection.request(get_request(path));
              (reply && reply->status == status ? answered_ : failed_)++;
            } catch (const std::exception&) {
              ++failed_;
            }
          }
        }) {}
  ~Bystander() { finish(); }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;

  // Ends after the request under way, but not before the first one has ended (within 10 s):
  // what it measures may be over before the thread has made a request at all.
  void finish() {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         answered_ + failed_ == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

}  // namespace taluvex::web::testing
