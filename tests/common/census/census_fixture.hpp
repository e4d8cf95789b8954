// What the device census tests share: a fresh state database with the sub-vendo registry,
// debug lines captured, and host commands that must succeed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/lan/remote_vendos.hpp"
#include "support.hpp"

namespace taluvex::testing {

class CensusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TALUVEX_LOG_LEVEL", "DEBUG", 1);
    ASSERT_TRUE(log::setup());
    fresh_db();
    remote_vendos::init();
  }
};

}  // namespace taluvex::testing
