// A paid device that adds a second address on its MAC, through the real program and real
// traffic: the download tree on eth1 is real tc (HTB with its u32 filters), the internet a
// host behind eth0. What either address downloads goes through the class the device paid for,
// never the default class with the whole WAN; the second address reaches the internet only
// once it has met the portal, and the session then moves there whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text.hpp"
#include "flows.hpp"
#include "lo_call.hpp"
#include "program.hpp"

namespace taluvex::portal::testing {
namespace {

namespace tt = taluvex::testing;
using taluvex::testing::TcStandIn;

constexpr const char* SECOND_ADDRESS = "10.0.10.52";
constexpr const char* HOST = "192.168.77.50";
constexpr std::size_t DOWNLOAD_BYTES = std::size_t{1} << 20;

// The bytes each class of the interface has sent, by class id.
std::map<std::string, std::int64_t> sent_by_class(const std::string& iface) {
  std::map<std::string, std::int64_t> sent;
  std::string current;
  for (const std::string& line :
       text::split(TcStandIn::real({"-s", "class", "show", "dev", iface}), '\n')) {
    if (line.starts_with("class htb ")) {
      current = line.substr(10, line.find(' ', 10) - 10);
    } else if (const std::size_t at = line.find("Sent "); at != std::string::npos) {
      sent[current] = std::stoll(line.substr(at + 5));
    }
  }
  return sent;
}

struct Download {
  std::size_t bytes = 0;
  double mbit_per_s = 0;
};

// DOWNLOAD_BYTES from the internet host to the device at `from`, on a connection the device
// opens; none when the connection cannot be made.
std::optional<Download> download_to(const std::string& from) {
  tt::Fd listener = tt::tcp_listener("wan", HOST, 0);
  std::optional<tt::Fd> client =
      tt::tcp_connect("lan", from, HOST, tt::port_of(listener), tt::SILENCE);
  if (!client) return std::nullopt;
  std::string peer;
  tt::Fd server = tt::accept_from(listener, peer);
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&server] {
    const std::string chunk(64 * 1024, 'd');
    for (std::size_t sent = 0; sent < DOWNLOAD_BYTES; sent += chunk.size()) {
      if (::send(server.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    ::shutdown(server.get(), SHUT_WR);
  });
  Download got;
  char buf[65536];
  for (;;) {
    pollfd p{client->get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(client->get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.bytes += static_cast<std::size_t>(n);
  }
  sender.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  got.mbit_per_s = static_cast<double>(got.bytes) * 8 / 1e6 / seconds;
  return got;
}

// A GET from the device at `from` to the portal, as its browser sends it after a redirect.
Answer page_from(const std::string& from, const std::string& target) {
  Answer answer;
  taluvex::testing::in_namespace(
      "lan", [&] { answer = call_from(from, "10.0.10.1", 80, "GET", target); });
  return answer;
}

// The device's second address on its one interface (the tests share the namespace).
void add_second_address() {
  run_ok(
      {"ip", "-n", "lan", "addr", "replace", std::string(SECOND_ADDRESS) + "/24", "dev", "lan0"});
}

using SecondAddress = PortalProgram;

TEST_F(SecondAddress, EachAddressOfAPaidDeviceDownloadsOnlyThroughItsOwnClass) {
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  add_second_address();
  db::exec(
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
      "created_at, expires_at, status, source, paid_pesos, paid_coins) VALUES ('SHAPED22', '', "
      "60, 0, 120, 1, 4000000000, 'pending', 'vend', 10, 10)");
  ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"SHAPED22"})").status, 200);
  const std::string session_class = "1:32";  // 10.0.10.50, the address it paid from
  const std::string second_class = "1:34";   // 10.0.10.52

  const auto before = sent_by_class("eth1");
  const std::optional<Download> paid = download_to(LAN_CLIENT);
  const std::optional<Download> second = download_to(SECOND_ADDRESS);
  auto after = sent_by_class("eth1");
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->bytes, DOWNLOAD_BYTES);
  EXPECT_GE(after[session_class] - before.at(session_class),
            static_cast<std::int64_t>(DOWNLOAD_BYTES));
  EXPECT_FALSE(second) << "the second address downloaded " << second->bytes << " bytes at "
                       << second->mbit_per_s << " Mbit/s";
  EXPECT_LT(after["1:ffff"] - before.at("1:ffff"), 64 * 1024)
      << "the default class carried a download";
  std::cout << "download from the session's address: " << paid->mbit_per_s << " Mbit/s";
  if (second) std::cout << "; from the second address: " << second->mbit_per_s << " Mbit/s";
  std::cout << "\n";

  // The second address meets the portal: the session moves there, the first address loses its
  // open connections and its way out.
  tt::ClientFlows first = tt::open_flows(LAN_CLIENT, "lan", "wan", HOST);
  const Answer login = page_from(SECOND_ADDRESS, "/login");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(text_of("SELECT client_ip FROM vouchers"), SECOND_ADDRESS);
  EXPECT_TRUE(tt::flows_stopped(first));
  EXPECT_FALSE(download_to(LAN_CLIENT));

  const auto moved_before = sent_by_class("eth1");
  const std::optional<Download> moved = download_to(SECOND_ADDRESS);
  after = sent_by_class("eth1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->bytes, DOWNLOAD_BYTES);
  EXPECT_GE(after[second_class] - moved_before.at(second_class),
            static_cast<std::int64_t>(DOWNLOAD_BYTES));
  EXPECT_LT(after["1:ffff"] - moved_before.at("1:ffff"), 64 * 1024);
  std::cout << "download from the second address after the move: " << moved->mbit_per_s
            << " Mbit/s\n";
}

// A device back on another address opens some site's page, not the portal's login: the
// redirects bring it to the portal's root and on to the status page, and either moves its
// session to the address it came from.
TEST_F(SecondAddress, TheRootAndTheStatusPageMoveTheSession) {
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  add_second_address();
  db::exec(
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
      "created_at, expires_at, status, source, paid_pesos, paid_coins) VALUES ('MOVED222', '', "
      "60, 0, 120, 1, 4000000000, 'pending', 'vend', 10, 10)");
  ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"MOVED222"})").status, 200);

  const Answer root = page_from(SECOND_ADDRESS, "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(text_of("SELECT client_ip FROM vouchers"), SECOND_ADDRESS);
  const std::optional<Download> from_second = download_to(SECOND_ADDRESS);
  ASSERT_TRUE(from_second);
  EXPECT_EQ(from_second->bytes, DOWNLOAD_BYTES);

  const Answer status = page_from(LAN_CLIENT, "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(text_of("SELECT client_ip FROM vouchers"), LAN_CLIENT);
  const std::optional<Download> from_first = download_to(LAN_CLIENT);
  ASSERT_TRUE(from_first);
  EXPECT_EQ(from_first->bytes, DOWNLOAD_BYTES);
}

// A device's old address, which DHCP has since given to another device that paid there, stays
// with that device's session when the first device's session moves: its mark and its
// connections are the other device's.
TEST_F(SecondAddress, AMoveLeavesTheAddressAnotherDevicesSessionHolds) {
  db::exec(
      "INSERT INTO vouchers (code, mac, client_ip, minutes_total, minutes_used, "
      "validity_minutes, created_at, expires_at, status, source, paid_pesos, paid_coins) VALUES "
      "('OLDAAAA1', ?, ?, 60, 60, 120, 1, 2, 'expired', 'vend', 10, 10)",
      lan_mac(), LAN2_CLIENT);
  for (const char* code : {"PAIDAAA1", "PAIDBBB1"}) {
    db::exec(
        "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, "
        "created_at, expires_at, status, source, paid_pesos, paid_coins) VALUES (?, '', 60, 0, "
        "120, 1, 4000000000, 'pending', 'vend', 10, 10)",
        code);
  }
  ASSERT_EQ(lan_post("/api/voucher/connect", R"({"code":"PAIDAAA1"})").status, 200);
  ASSERT_EQ(http("lan2", "POST", "/api/voucher/connect", R"({"code":"PAIDBBB1"})").status, 200);
  const auto marked = [](const std::string& ip) {
    return std::ranges::any_of(nft::read_client_marks(),
                               [&](const nft::ClientMark& m) { return m.ip == ip; });
  };
  ASSERT_TRUE(marked(LAN2_CLIENT));

  add_second_address();
  EXPECT_EQ(page_from(SECOND_ADDRESS, "/").status, 302);
  EXPECT_EQ(text_of("SELECT client_ip FROM vouchers WHERE code = 'PAIDAAA1'"), SECOND_ADDRESS);
  EXPECT_FALSE(marked(LAN_CLIENT)) << "the device's own old address kept its mark";
  EXPECT_TRUE(marked(LAN2_CLIENT)) << "the move took the other device's address";
  EXPECT_LT(portal_->find(std::string("released ") + LAN2_CLIENT), 0) << portal_->output();
}

// The rebuild empties the marks and restores the vouchers' devices; a grant holder's device at
// its recorded address is shaped again too, or it would be held at the portal after every
// restart and every change of the caps.
TEST_F(SecondAddress, TheRebuildShapesAGrantHolderAgain) {
  const std::string mac = lan_mac();
  db::exec(
      "INSERT INTO guest_grants (vlan, ros_id, name, mac, client_ip, limit_uptime_s, used_s, "
      "status, created_at, updated_at) VALUES (10, '*1', 'G-10', ?, ?, 3600, 0, 'active', 1, 1)",
      mac, LAN_CLIENT);
  run_ok({"ip", "neigh", "replace", LAN_CLIENT, "lladdr", mac, "dev", "eth1", "nud", "stale"});
  portal_->signal(SIGHUP);
  ASSERT_TRUE(portal_->wait_for("re-shaped 1 active grants")) << portal_->output();
  const std::vector<nft::ClientMark> marks = nft::read_client_marks();
  EXPECT_EQ(std::ranges::count(marks, nft::ClientMark{LAN_CLIENT, 50, "eth1"}), 1);
}

}  // namespace
}  // namespace taluvex::portal::testing
