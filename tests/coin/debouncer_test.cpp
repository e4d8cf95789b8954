// The debouncer's verdicts on edge trains: the window counts from the last accepted coin,
// the ceiling from the coins of the last 60 s.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "coin/debouncer.hpp"
#include "daemon_process.hpp"

using taluvex::coin::CoinDebouncer;
using taluvex::coin::testing::every;

namespace {

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t S = 1000 * MS;
constexpr std::int64_t T = 1000 * S;  // a boot-relative kernel time well past any window

// One letter per edge: A accepted, D "debounce", F "flood".
std::string verdicts(CoinDebouncer& d, const std::vector<std::int64_t>& edges) {
  std::string out;
  for (const std::int64_t ts : edges) {
    const auto v = d.accept(ts);
    EXPECT_EQ(v.accepted, !v.reason.has_value());
    out += v.accepted ? 'A' : (*v.reason == "debounce" ? 'D' : (*v.reason == "flood" ? 'F' : '?'));
  }
  return out;
}

}  // namespace

TEST(CoinDebouncer, Trains) {
  struct Case {
    const char* name;
    std::int64_t pulse_ms;
    std::int64_t max_per_minute;
    std::vector<std::int64_t> edges;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"window counts from the last accepted edge", 80, 60, {T, T + 50 * MS, T + 100 * MS}, "ADA"},
      {"one nanosecond short of the window", 80, 60, {T, T + 80 * MS - 1, T + 80 * MS}, "ADA"},
      {"edges every 10 ms", 80, 60, every(T, 10 * MS, 21), "ADDDDDDDADDDDDDDADDDD"},
      {"clock going backwards", 80, 60, {T, T - 1 * S}, "AD"},
      {"first edge inside the window from boot", 80, 60, {50 * MS, 80 * MS}, "DA"},
      {"zero window takes equal timestamps", 0, 60, {T, T, T}, "AAA"},
      {"zero ceiling floods every edge past the window", 80, 0, {T, T + 1 * S}, "FF"},
      {"a flood rejection leaves the window alone",
       80,
       1,
       {T, T + 60 * S - 10 * MS, T + 60 * S + 20 * MS},
       "AFA"},
  };
  for (const Case& c : cases) {
    CoinDebouncer d(c.pulse_ms, c.max_per_minute);
    EXPECT_EQ(verdicts(d, c.edges), c.expected) << c.name;
  }
}

TEST(CoinDebouncer, CeilingOfSixtyInAnySixtySeconds) {
  CoinDebouncer d(80, 60);
  EXPECT_EQ(verdicts(d, every(T, 100 * MS, 60)), std::string(60, 'A'));
  // The 61st inside the minute, and again later: rejected pulses do not fill the window.
  EXPECT_EQ(verdicts(d, {T + 30 * S, T + 59 * S}), "FF");
  // Exactly 60 s after the oldest coin, that coin has left the window.
  EXPECT_EQ(verdicts(d, {T + 60 * S - 1, T + 60 * S}), "FA");
  EXPECT_EQ(verdicts(d, {T + 60 * S + 50 * MS}), "D");
}
