// A client that trickles bytes without ever logging in is cut off at the login limit, though
// every byte comes well within the idle time-out. Alone in its binary, so that its wait runs
// beside the other tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "api_support.hpp"
#include "support.hpp"

using namespace taluvex::api::testing;

TEST(LoginLimit, ATrickleWithoutLoginIsClosed) {
  make_network();
  fresh_state();
  auto api = start_api();
  RosClient c("v12", "10.0.12.2", "10.0.12.1");
  c.send_raw(encode_length(50'000));  // a word that never completes
  bool closed = false;
  // Far beyond the login limit; without one the trickle would go on for ever.
  for (int i = 0; i < 12 && !closed; ++i) {
    c.send_raw("x");
    closed = c.closed_without_data(std::chrono::seconds(5));
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(
      api->wait_for("INFO taluvex_api: api: no login within 10 s, closing 10.0.12.2 (vlan=12)"));
  api->signal(SIGTERM);
  EXPECT_EQ(api->wait_exit(), 0);
}
