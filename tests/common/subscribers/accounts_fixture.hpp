// The account store's tests: a fresh state database with the accounts' table, the wall
// clock pinned at T.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "support.hpp"

namespace taluvex::subscriber_accounts::testing {

inline constexpr std::int64_t T = 1779000000;

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::setup());
    taluvex::testing::fresh_db();
    init();
    clock::pin(T);
  }
  void TearDown() override { clock::unpin(); }
};

}  // namespace taluvex::subscriber_accounts::testing
