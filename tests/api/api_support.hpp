// What the router-API tests share: the box's interfaces and the boards' namespaces, a
// RouterOS API client coded here from the protocol (not through the service's encoder), and
// the service started as a program.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "built.hpp"
#include "coin/daemon_process.hpp"

namespace taluvex::api::testing {

inline const std::string API_BIN = taluvex::testing::built("taluvex_api");
using taluvex::coin::testing::DaemonProcess;
using namespace std::chrono_literals;

using Words = std::vector<std::string>;
using Sentences = std::vector<Words>;

inline constexpr const char* USER = "taluvex";
inline constexpr const char* PASS = "k5m8p2t6";  // the shipped default of rosapi_pass

// Namespaces behind the box, made once per test binary:
//   box eth1 10.0.10.1/24        <-> "lan" 10.0.10.50
//   box eth0.12 10.0.12.1/24     <-> "v12" 10.0.12.2 and 10.0.12.3 (default route via .1)
//   box eth0.13 10.0.13.1/24     <-> "v13" 10.0.13.2 and 10.0.13.50
//   box eth0.14 10.0.14.1/24     <-> "v14" 10.0.14.2
//   box eth0 192.168.77.1/24     <-> "wan" 192.168.77.50, 10.0.0.0/16 via the box
void make_network();
inline constexpr const char* WAN_CLIENT = "192.168.77.50";

// A fresh database with segments 12 (grants), 13 and 14 (both centralizing).
void fresh_state();

// The service, once it listens. env adds to the test's environment.
std::unique_ptr<DaemonProcess> start_api(const std::map<std::string, std::string>& env = {});

// The test's own encoding of the protocol.
std::string encode_length(std::uint64_t n);
std::string encode_sentence(const Words& words);

class RosClient {
 public:
  // From address `from` in namespace ns ("" for the box's own) to `to`:port.
  RosClient(const std::string& ns, const std::string& from, const std::string& to,
            std::uint16_t port = 8728);
  // From the box to 127.0.0.1.
  RosClient();
  ~RosClient();
  RosClient(const RosClient&) = delete;
  RosClient& operator=(const RosClient&) = delete;

  bool connected() const { return connected_; }
  // Ends the connection with a reset instead of a close.
  void reset();
  void send_raw(const std::string& bytes);
  void send(const Words& words) { send_raw(encode_sentence(words)); }
  // The next sentence; none on a time-out, on the peer closing or on a broken prefix.
  std::optional<Words> read(std::chrono::milliseconds limit = 10s);
  // Sends the words and reads sentences up to and including the "!done"; what arrived
  // before a failure otherwise.
  Sentences request(const Words& words);
  // From now on the client acknowledges what it receives late, as a board's stack does: a
  // sender that waits for the acknowledgement of its last segment before the next shows it.
  void delay_acks();
  // True when the service closed the connection within limit without sending a byte more.
  bool closed_without_data(std::chrono::milliseconds limit = 10s);

  Sentences login_plain(const std::string& user = USER, const std::string& pass = PASS);
  Sentences login_challenge(const std::string& user = USER, const std::string& pass = PASS,
                            bool upper_case_hex = false);
  // The last response computed by login_challenge, for the secrets check.
  const std::string& last_response() const { return last_response_; }

 private:
  std::optional<std::string> read_bytes(std::size_t n, std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  bool connected_ = false;
  std::string last_response_;
};

// The challenge response the protocol defines: "00" and the hex MD5 of 00, the password and
// the challenge bytes; and the bytes of a hex text.
std::string md5_response(const std::string& password, const std::string& challenge,
                         bool upper_case_hex = false);
std::string unhex(const std::string& text);

// True when the reply is exactly one "!done" (words after it allowed).
bool is_done(const Sentences& reply);
bool has_trap(const Sentences& reply, const std::string& message);

// Column values of one row as text ("NULL" for null), by column name.
std::map<std::string, std::string> row(const std::string& sql, std::int64_t key);
std::optional<std::string> esp_ip(std::int64_t vlan);

}  // namespace taluvex::api::testing
