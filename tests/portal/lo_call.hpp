// A customer's request to the portal from an address the test put on lo: the portal takes
// the bound source for the client's address, and so its segment.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace taluvex::portal::testing {

struct Answer {
  int status = 0;  // 0: no answer
  std::string content_type;
  std::string nosniff;
  std::string body;
};

inline std::string header_of(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// One request from `from` to the portal at to:port, the connection closed after the answer.
inline Answer call_from(const std::string& from, const std::string& to, int port,
                        const std::string& method, const std::string& target,
                        const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, to.c_str(), &server.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n";
  if (method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  std::string in;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Answer answer;
  const std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  const std::string head = in.substr(0, head_end);
  answer.status = std::stoi(head.substr(9, 3));
  answer.content_type = header_of(head, "Content-Type");
  answer.nosniff = header_of(head, "X-Content-Type-Options");
  answer.body = in.substr(head_end + 4);
  return answer;
}

}  // namespace taluvex::portal::testing
