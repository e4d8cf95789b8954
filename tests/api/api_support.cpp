/*
 * Plays the part of the boards and customers in the service's tests: it lays out the network and
 * database, starts the service and talks to it over TCP. A sentence on the wire is a run of words,
 * each led by its length, and a zero length ends it; the encode functions write that form and
 * RosClient::read takes it apart. The namespaces must exist before a client binds an address in
 * one, and start_api must have returned before a client connects. Failed setup throws, while a
 * refused or lost connection comes back as a value a test can check.
 */
#include "api_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

namespace taluvex::api::testing {

using taluvex::testing::link_namespace;
using taluvex::testing::socket_in;

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// upper serves as the index of the digit table, so 0x3A gives "3a" or "3A".
std::string hex(const unsigned char* bytes, std::size_t n, bool upper) {
  static const char* const digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[upper][bytes[i] >> 4]);
    out.push_back(digits[upper][bytes[i] & 15]);
  }
  return out;
}

}  // namespace

// Takes two digits a byte and drops an odd last one; a pair that does not begin with a number
// makes stoi throw.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// challenge is raw bytes, not hex. The digest runs over a zero byte, the password and the
// challenge; with the leading "00" the result is 34 characters.
std::string md5_response(const std::string& password, const std::string& challenge,
                         bool upper_case_hex) {
  const std::string input = std::string(1, '\0') + password + challenge;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_md5(), nullptr);
  return "00" + hex(digest.data(), len, upper_case_hex);
}

void make_network() {
  static bool made = false;
  if (made) return;
  link_namespace("eth1", "10.0.10.1/24", "lan", {"10.0.10.50/24"}, "10.0.0.0/16", "10.0.10.1");
  link_namespace("eth0.12", "10.0.12.1/24", "v12", {"10.0.12.2/24", "10.0.12.3/24"}, "default",
                 "10.0.12.1");
  link_namespace("eth0.13", "10.0.13.1/24", "v13", {"10.0.13.2/24", "10.0.13.50/24"}, "10.0.0.0/16",
                 "10.0.13.1");
  link_namespace("eth0.14", "10.0.14.1/24", "v14", {"10.0.14.2/24"}, "10.0.0.0/16", "10.0.14.1");
  link_namespace("eth0", "192.168.77.1/24", "wan", {std::string(WAN_CLIENT) + "/24"}, "10.0.0.0/16",
                 "192.168.77.1");
  // Set last, so a throw on the way here lets the next call try again.
  made = true;
}

// Segment 12 is left as insert_row makes it, so tests have both it and the centralized 13 and 14
// to compare.
void fresh_state() {
  taluvex::testing::fresh_db();
  for (const std::int64_t vlan : {12, 13, 14}) remote_vendos::insert_row(vlan);
  remote_vendos::set_centralize_vouchers(13, true);
  remote_vendos::set_centralize_vouchers(14, true);
}

std::unique_ptr<DaemonProcess> start_api(const std::map<std::string, std::string>& env) {
  auto api = std::make_unique<DaemonProcess>(API_BIN, env);
  // Waiting for this line keeps a client from connecting before the port is open. A test that
  // expects the start to fail has to make its own DaemonProcess.
  if (!api->wait_for("taluvex-api listening on")) {
    throw std::runtime_error("the service did not come up:\n" + api->output());
  }
  return api;
}

// The top bits of the first byte tell how many bytes follow. 200 becomes 80 C8, and 1048576
// becomes D0 00 00.
std::string encode_length(std::uint64_t n) {
  std::string out;
  auto put = [&](std::uint64_t b) { out.push_back(static_cast<char>(b & 0xFF)); };
  if (n < 0x80) {
    put(n);
  } else if (n < 0x4000) {
    put(0x80 | (n >> 8));
    put(n);
  } else if (n < 0x200000) {
    put(0xC0 | (n >> 16));
    put(n >> 8);
    put(n);
  } else if (n < 0x10000000) {
    put(0xE0 | (n >> 24));
    put(n >> 16);
    put(n >> 8);
    put(n);
  } else {
    put(0xF0);
    for (int shift = 24; shift >= 0; shift -= 8) put(n >> shift);
  }
  return out;
}

// An empty word would be written as the same zero byte that ends the sentence.
std::string encode_sentence(const Words& words) {
  std::string out;
  for (const auto& w : words) out += encode_length(w.size()) + w;
  return out + '\0';
}

RosClient::RosClient(const std::string& ns, const std::string& from, const std::string& to,
                     std::uint16_t port) {
  fd_ = socket_in(ns);
  const sockaddr_in local = address(from, 0);
  const sockaddr_in remote = address(to, port);
  // Binding before connect fixes the source address the service sees; port 0 leaves the port to
  // the kernel.
  if (!from.empty() && bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error("bind " + from + ": " + std::strerror(errno));
  }
  connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
}

RosClient::RosClient() : RosClient("", "", "127.0.0.1") {}

RosClient::~RosClient() { close(fd_); }

void RosClient::reset() {
  // Lingering for zero seconds makes close send a reset instead of an orderly end.
  const linger abort{1, 0};
  if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0) {
    throw std::runtime_error(std::string("SO_LINGER: ") + std::strerror(errno));
  }
  close(fd_);
  // Keeps the destructor from closing a descriptor that has since been given the same number.
  fd_ = -1;
}

// MSG_NOSIGNAL keeps a write to a closed connection from killing the test binary with SIGPIPE.
void RosClient::send_raw(const std::string& bytes) {
  ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Gives exactly n bytes or nothing. The limit is a point in time, so bytes that trickle in do not
// extend it.
std::optional<std::string> RosClient::read_bytes(std::size_t n, Clock::time_point until) {
  std::string out;
  while (out.size() < n) {
    // Past the limit, one look still takes what has arrived: a zero limit asks for that alone.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
      return std::nullopt;
    }
    char buf[4096];
    // Asks for no more than is missing, since nothing is buffered between calls and further bytes
    // belong to the next read.
    const ssize_t k = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

// One limit covers the whole sentence. An empty sentence gives empty Words, while a timeout or a
// close gives nullopt.
std::optional<Words> RosClient::read(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  Words words;
  while (true) {
    const auto first = read_bytes(1, until);
    if (!first) return std::nullopt;
    const auto b0 = static_cast<unsigned char>((*first)[0]);
    std::size_t more = 0;
    std::uint64_t n = b0;
    if (b0 >= 0xF0) {
      more = 4;
      n = 0;
    } else if (b0 >= 0xE0) {
      more = 3;
      n = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
      more = 2;
      n = b0 & 0x1F;
    } else if (b0 >= 0x80) {
      more = 1;
      n = b0 & 0x3F;
    }
    if (more > 0) {
      const auto rest = read_bytes(more, until);
      if (!rest) return std::nullopt;
      // Without the cast a signed char such as C8 would set all the higher bits. For 80 C8, n goes
      // from 0 to 200.
      for (const char c : *rest) n = (n << 8) | static_cast<unsigned char>(c);
    }
    if (n == 0) return words;
    const auto word = read_bytes(n, until);
    if (!word) return std::nullopt;
    words.push_back(*word);
  }
}

// Collects up to and including "!done". If a read fails first, the sentences so far are returned,
// so a short reply can mean a lost connection.
Sentences RosClient::request(const Words& words) {
  send(words);
  Sentences reply;
  while (const auto sentence = read()) {
    reply.push_back(*sentence);
    if (!sentence->empty() && (*sentence)[0] == "!done") break;
  }
  return reply;
}

// Linux may leave this mode by itself, so call it just before the exchange that needs it.
void RosClient::delay_acks() {
  const int off = 0;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off) != 0) {
    throw std::runtime_error(std::string("TCP_QUICKACK: ") + std::strerror(errno));
  }
}

// An orderly end and a reset both count as closed; a timeout or a waiting byte does not. Replies
// must be read beforehand, or they count as data.
bool RosClient::closed_without_data(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c = 0;
  return recv(fd_, &c, 1, 0) <= 0;
}

Sentences RosClient::login_plain(const std::string& user, const std::string& pass) {
  return request({"/login", "=name=" + user, "=password=" + pass});
}

Sentences RosClient::login_challenge(const std::string& user, const std::string& pass,
                                     bool upper_case_hex) {
  const Sentences challenge = request({"/login"});
  // Any other shape, such as a trap, goes back to the caller as it is. Below, substr(5) cuts the
  // key off the second word, leaving the challenge's hex.
  if (challenge.size() != 1 || challenge[0].size() != 2) return challenge;
  last_response_ = md5_response(pass, unhex(challenge[0][1].substr(5)), upper_case_hex);
  return request({"/login", "=name=" + user, "=response=" + last_response_});
}

// Further words after "!done" are allowed, but a trap before it makes two sentences and fails.
bool is_done(const Sentences& reply) {
  return reply.size() == 1 && !reply[0].empty() && reply[0][0] == "!done";
}

bool has_trap(const Sentences& reply, const std::string& message) {
  return reply.size() == 2 && reply[0] == Words{"!trap", "=message=" + message} &&
         reply[1] == Words{"!done"};
}

// Binds key to the first parameter of sql and returns the first row only; no row gives an empty
// map, and a null column reads "NULL".
std::map<std::string, std::string> row(const std::string& sql, std::int64_t key) {
  SQLite::Database conn = db::open_db(true);
  SQLite::Statement q(conn, sql);
  q.bind(1, key);
  std::map<std::string, std::string> out;
  if (!q.executeStep()) return out;
  for (int i = 0; i < q.getColumnCount(); ++i) {
    const SQLite::Column c = q.getColumn(i);
    out[c.getName()] = c.isNull() ? "NULL" : c.getString();
  }
  return out;
}

std::optional<std::string> esp_ip(std::int64_t vlan) { return remote_vendos::get_esp_ip(vlan); }

}  // namespace taluvex::api::testing
