// The connection places in-process: the cap per address and in all, the half that
// connections not yet logged in may hold, the boards that have logged in before, and places
// given back on every path, each once.
#include "api/slots.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using taluvex::api::Slots;
using Verdict = Slots::Verdict;

// Address i of a block of eight connections each.
std::string peer(std::size_t i) { return "10.0.10." + std::to_string(100 + i / 8); }

// The state letter of a thread of this process ('S' while it sleeps in a wait).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

}  // namespace

TEST(Slots, PendingHoldAtMostHalfAndKnownBoardsStillGetIn) {
  Slots slots;
  const std::string board = "10.0.12.2";
  const Slots::Decision first = slots.admit(board);
  ASSERT_EQ(first.verdict, Verdict::admitted);
  slots.logged_in(first.place);
  slots.release(first.place);

  std::vector<Slots::Place> pending;
  for (std::size_t i = 0; i < Slots::MAX_PENDING; ++i) {
    const Slots::Decision d = slots.admit(peer(i));
    ASSERT_EQ(d.verdict, Verdict::admitted) << i;
    pending.push_back(d.place);
  }
  const Slots::Decision refused = slots.admit("10.0.10.250");
  EXPECT_EQ(refused.verdict, Verdict::pending_full);
  EXPECT_EQ(refused.pending, Slots::MAX_PENDING);
  EXPECT_EQ(refused.open, Slots::MAX_PENDING);
  const Slots::Decision again = slots.admit(board);
  EXPECT_EQ(again.verdict, Verdict::admitted);  // known: past the half
  slots.logged_in(again.place);

  // A pending place given back, or one that logs in, makes room for a newcomer.
  slots.release(pending[0]);
  EXPECT_EQ(slots.admit("10.0.10.250").verdict, Verdict::admitted);
  EXPECT_EQ(slots.admit("10.0.10.251").verdict, Verdict::pending_full);
  slots.logged_in(pending[1]);
  EXPECT_EQ(slots.admit("10.0.10.251").verdict, Verdict::admitted);
  EXPECT_EQ(slots.admit("10.0.10.252").verdict, Verdict::pending_full);
}

// However a connection's end and its logins come, in whatever order and however often, its
// place leaves the count it is in once: the counts stay those of the places held, and a
// newcomer is judged by them.
TEST(Slots, APlaceLeavesItsCountOnceWhateverEndedIt) {
  const struct Case {
    const char* what;
    int logins_before_release;
    int releases;
    int logins_after_release;
  } cases[] = {
      {"never logged in, released", 0, 1, 0},
      {"logged in, released", 1, 1, 0},
      {"logged in twice, released", 2, 1, 0},
      {"logged in, released twice", 1, 2, 0},
      {"never logged in, released twice", 0, 2, 0},
      {"released, then told of a login", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slots slots;
    const Slots::Place held = slots.admit("10.0.13.2").place;
    const Slots::Place other = slots.admit("10.0.13.3").place;
    for (int k = 0; k < c.logins_before_release; ++k) slots.logged_in(held);
    for (int k = 0; k < c.releases; ++k) slots.release(held);
    for (int k = 0; k < c.logins_after_release; ++k) slots.logged_in(held);
    const Slots::Decision d = slots.admit("10.0.14.2");
    EXPECT_EQ(d.open, 1u);
    EXPECT_EQ(d.pending, 1u);
    slots.release(d.place);
    slots.release(other);
    EXPECT_TRUE(slots.wait_empty(std::chrono::milliseconds(0)));
    for (std::size_t i = 0; i < Slots::MAX_PENDING; ++i) {
      ASSERT_EQ(slots.admit(peer(i)).verdict, Verdict::admitted) << i;
    }
    EXPECT_EQ(slots.admit("10.0.14.3").verdict, Verdict::pending_full);
  }
}

TEST(Slots, CapsPerAddressAndInAllWithTheCountsAsTheyStood) {
  Slots slots;
  std::vector<Slots::Place> places;
  for (std::size_t i = 0; i < Slots::MAX; ++i) {
    const Slots::Decision d = slots.admit("10.0.12." + std::to_string(10 + i / 8));
    ASSERT_EQ(d.verdict, Verdict::admitted) << i;
    slots.logged_in(d.place);
    places.push_back(d.place);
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
  for (const Slots::Place place : places) slots.release(place);
  EXPECT_TRUE(slots.wait_empty(std::chrono::milliseconds(0)));
  EXPECT_EQ(slots.admit("10.0.12.200").verdict, Verdict::admitted);
}

// The last place given back wakes a stop waiting for the connections: a waiter asleep in
// wait_empty with a limit of an hour returns once the place is released, not at its limit.
// The waiter is seen asleep before the release, so the release cannot come before its wait;
// if it is never woken the test fails after a minute and leaves it behind, detached.
TEST(Slots, TheLastPlaceGivenBackWakesAWaiter) {
  const auto slots = std::make_shared<Slots>();
  const Slots::Place first = slots->admit("10.0.12.2").place;
  const Slots::Place last = slots->admit("10.0.13.2").place;
  const auto waiting = std::make_shared<std::promise<pid_t>>();
  const auto woke = std::make_shared<std::promise<bool>>();
  std::future<pid_t> waiter_tid = waiting->get_future();
  std::future<bool> returned = woke->get_future();
  std::thread waiter([slots, waiting, woke] {
    waiting->set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    woke->set_value(slots->wait_empty(std::chrono::hours(1)));
  });
  const pid_t tid = waiter_tid.get();
  slots->release(first);
  const auto failsafe = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (thread_state(tid) != 'S' && std::chrono::steady_clock::now() < failsafe) {
    std::this_thread::yield();
  }
  const bool asleep = thread_state(tid) == 'S';
  slots->release(last);
  if (returned.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    waiter.detach();
    FAIL() << "the last release did not wake the waiter";
  }
  waiter.join();
  EXPECT_TRUE(asleep) << "the waiter was not seen asleep before the release";
  EXPECT_TRUE(returned.get());
}
