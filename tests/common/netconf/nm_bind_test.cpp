// The bind address with real sockets and a real interface of the sandbox's namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/netconf/nm.hpp"
#include "support.hpp"

namespace nm = taluvex::nm;
using taluvex::testing::LogCapture;
using taluvex::testing::run_ok;

namespace {

// Checks the choice of a bind address against the kernel itself: tests put addresses on the veth
// bnd0 with the ip command and ask the resolver whether, and within what wait, each can be bound.
// The fixture makes bnd0 only when it is absent and nothing here takes it or its addresses away,
// so tests that need an address to be missing at first each use one of their own. Captured log
// lines tell a silent success from a reported fallback.
class BindAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    if (!std::filesystem::exists("/sys/class/net/bnd0")) {
      run_ok({"ip", "link", "add", "bnd0", "type", "veth", "peer", "name", "bnd0p"});
    }
  }
};

}  // namespace

TEST_F(BindAddress, AnAddressThatAppearsLaterIsTaken) {
  // The address comes about two seconds into a ten-second limit, so the resolver has to notice it
  // while it is already waiting.
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run_ok({"ip", "addr", "add", "10.77.0.1/24", "dev", "bnd0"});
  });
  LogCapture logs;
  const std::string chosen = nm::resolve_bind_address("10.77.0.1", 10);
  // Joined before the thread object leaves scope, since destroying a joinable std::thread ends the
  // process.
  later.join();
  EXPECT_EQ(chosen, "10.77.0.1");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(BindAddress, AnAddressNeverAddedFallsBackToAll) {
  LogCapture logs;
  EXPECT_EQ(nm::resolve_bind_address("10.77.9.9", 1), "0.0.0.0");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "bind: 10.77.9.9 never became bindable after 1s — falling back to 0.0.0.0 so "
                "this service stays reachable. Check the LAN interface + its NetworkManager "
                "profile."});
  EXPECT_EQ(logs.levels(), std::vector<std::string>{"ERROR"});
}

// A service that fell back to all addresses learns when its own address has come.
TEST_F(BindAddress, AServiceOnAllAddressesLearnsWhenItsOwnComes) {
  // The caller keeps the time of the next test and passes it by reference. Zero makes the first
  // call test at once, and it is set to zero again below so that the second call does not skip its
  // test.
  std::int64_t next_test_ns = 0;
  EXPECT_FALSE(nm::came_up_late("10.77.5.1", next_test_ns));
  run_ok({"ip", "addr", "add", "10.77.5.1/24", "dev", "bnd0"});
  next_test_ns = 0;  // the next test due at once
  LogCapture logs;
  EXPECT_TRUE(nm::came_up_late("10.77.5.1", next_test_ns));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "bind: 10.77.5.1 is bindable now \u2014 listening there instead of "
                              "0.0.0.0"});
}

TEST_F(BindAddress, AllAddressesAndLoopbackAreTakenAtOnce) {
  LogCapture logs;
  for (const char* ip : {"", "0.0.0.0", "127.0.0.1", "localhost"}) {
    // The text comes back as it was given: localhost is not turned into 127.0.0.1.
    EXPECT_EQ(nm::resolve_bind_address(ip), ip);
    EXPECT_TRUE(nm::wait_for_bindable(ip, 0)) << ip;
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(BindAddress, AListenerOnTheAddressDoesNotGetInTheWay) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The braces leave the port zero, so the kernel picks a free one and the bind cannot collide
  // with a port in use.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  EXPECT_TRUE(nm::ip_bindable("127.0.0.1"));
  close(listener);
}

TEST_F(BindAddress, Ipv6AndMalformedTextNeverBind) {
  for (const char* ip : {"::1", "fe80::1", "10.0.0.999", "10.77.0", "not an address!", " "}) {
    EXPECT_FALSE(nm::ip_bindable(ip)) << ip;
  }
  EXPECT_FALSE(nm::wait_for_bindable("::1", -3));
  EXPECT_EQ(nm::resolve_bind_address("::1", 0), "0.0.0.0");
  // NaN compares false with every number, so a wait that ends only once a deadline is passed would
  // never end.
  EXPECT_FALSE(nm::wait_for_bindable("::1", std::nan("")));
}
