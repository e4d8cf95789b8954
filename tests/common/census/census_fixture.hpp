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

inline void run_ok(const std::vector<std::string>& argv) {
  const auto r = command::run(argv, {.timeout = std::chrono::seconds(5), .input = ""});
  ASSERT_TRUE(r.ok()) << command::describe(argv) << ": " << r.message();
}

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
