// The file lock between holders of one process (each opens the file anew, as another
// process would): a waiting holder gets it once the first lets go, a holder that never waits
// gives up at once and says the lock was busy.
#include "common/base/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "support.hpp"

namespace file_lock = taluvex::file_lock;
using taluvex::testing::TempDir;

TEST(FileLock, NeverWaitingHolderSeesTheLockBusyUntilItIsReleased) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "x.lock";
  std::optional<file_lock::Exclusive> first(std::in_place, path);
  ASSERT_TRUE(first->held()) << first->error();

  {
    const file_lock::Exclusive second(path, file_lock::Wait::never);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.busy());
  }

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    const file_lock::Exclusive third(path);
    got = third.held();
  });
  first.reset();
  waiter.join();
  EXPECT_TRUE(got);

  const file_lock::Exclusive fourth(path, file_lock::Wait::never);
  EXPECT_TRUE(fourth.held());
  EXPECT_FALSE(fourth.busy());
}

// Shared holders stand beside each other and keep an exclusive one out, and the other way
// round.
TEST(FileLock, SharedHoldersExcludeOnlyAnExclusiveOne) {
  TempDir dir;
  const auto path = dir.path() / "x.lock";
  {
    const file_lock::Shared first(path);
    const file_lock::Shared second(path, file_lock::Wait::never);
    ASSERT_TRUE(first.held()) << first.error();
    EXPECT_TRUE(second.held()) << second.error();
    const file_lock::Exclusive excluded(path, file_lock::Wait::never);
    EXPECT_FALSE(excluded.held());
    EXPECT_TRUE(excluded.busy());
  }
  const file_lock::Exclusive exclusive(path);
  ASSERT_TRUE(exclusive.held()) << exclusive.error();
  const file_lock::Shared shut_out(path, file_lock::Wait::never);
  EXPECT_FALSE(shut_out.held());
  EXPECT_TRUE(shut_out.busy());
}
