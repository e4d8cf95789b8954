// The connection places in-process: the cap per address and in all, the half that
// connections not yet logged in may hold, the boards that have logged in before, and places
// given back on every path.
#include "api/slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using taluvex::api::Slots;
using Verdict = Slots::Verdict;

// Address i of a block of eight connections each.
std::string peer(std::size_t i) { return "10.0.10." + std::to_string(100 + i / 8); }

}  // namespace

TEST(Slots, PendingHoldAtMostHalfAndKnownBoardsStillGetIn) {
  Slots slots;
  const std::string board = "10.0.12.2";
  ASSERT_EQ(slots.admit(board).verdict, Verdict::admitted);
  slots.logged_in(board);
  slots.release(board, true);

  for (std::size_t i = 0; i < Slots::MAX_PENDING; ++i) {
    ASSERT_EQ(slots.admit(peer(i)).verdict, Verdict::admitted) << i;
  }
  const Slots::Decision refused = slots.admit("10.0.10.250");
  EXPECT_EQ(refused.verdict, Verdict::pending_full);
  EXPECT_EQ(refused.pending, Slots::MAX_PENDING);
  EXPECT_EQ(refused.open, Slots::MAX_PENDING);
  EXPECT_EQ(slots.admit(board).verdict, Verdict::admitted);  // known: past the half
  slots.logged_in(board);

  // A pending place given back, or one that logs in, makes room for a newcomer.
  slots.release(peer(0), false);
  EXPECT_EQ(slots.admit("10.0.10.250").verdict, Verdict::admitted);
  EXPECT_EQ(slots.admit("10.0.10.251").verdict, Verdict::pending_full);
  slots.logged_in(peer(1));
  EXPECT_EQ(slots.admit("10.0.10.251").verdict, Verdict::admitted);
  EXPECT_EQ(slots.admit("10.0.10.252").verdict, Verdict::pending_full);
}

TEST(Slots, CapsPerAddressAndInAllWithTheCountsAsTheyStood) {
  Slots slots;
  for (std::size_t i = 0; i < Slots::MAX; ++i) {
    const std::string from = "10.0.12." + std::to_string(10 + i / 8);
    ASSERT_EQ(slots.admit(from).verdict, Verdict::admitted) << i;
    slots.logged_in(from);
  }
  const Slots::Decision per_peer = slots.admit("10.0.12.10");
  EXPECT_EQ(per_peer.verdict, Verdict::peer_full);
  EXPECT_EQ(per_peer.from_peer, Slots::MAX_PER_PEER);
  const Slots::Decision all = slots.admit("10.0.12.200");
  EXPECT_EQ(all.verdict, Verdict::all_full);
  EXPECT_EQ(all.from_peer, 0u);
  EXPECT_EQ(all.open, Slots::MAX);
  EXPECT_EQ(slots.admit("10.0.12.200").verdict, Verdict::all_full);  // nothing was counted

  EXPECT_FALSE(slots.wait_empty(std::chrono::milliseconds(0)));
  for (std::size_t i = 0; i < Slots::MAX; ++i) {
    slots.release("10.0.12." + std::to_string(10 + i / 8), true);
  }
  EXPECT_TRUE(slots.wait_empty(std::chrono::milliseconds(0)));
  EXPECT_EQ(slots.admit("10.0.12.200").verdict, Verdict::admitted);
}
