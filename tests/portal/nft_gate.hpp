// A request of the portal stopped between its read and its write: the nft stand-in runs the
// first command that starts with the given words (such as "add element": the device's MAC goes
// into the authorized set), then waits at a gate while the test acts as another process would,
// then the request goes on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "program.hpp"

namespace taluvex::portal::testing {

class NftGate {
 public:
  NftGate(taluvex::testing::FakeCommands& fake, const std::string& words)
      : held_(fake.dir() / "held"),
        gate_(fake.dir() / "gate"),
        nft_(fake, "if [ \"$1 $2\" = '" + words + "' ] && [ ! -e '" + held_.string() +
                       "' ]; then\n"
                       "  $REAL_NFT \"$@\"; rc=$?; touch '" +
                       held_.string() +
                       "'\n"
                       "  while [ -e '" +
                       gate_.string() +
                       "' ]; do sleep 0.01; done\n"
                       "  exit $rc\n"
                       "fi\n"
                       "exec $REAL_NFT \"$@\"\n") {}

  // Sends the request, runs between() once the request waits at the gate (or after 10 s
  // without it: a failure), opens the gate and gives the request's answer.
  Reply around(const std::function<Reply()>& request, const std::function<void()>& between) {
    std::filesystem::remove(held_);
    taluvex::testing::write_file(gate_, "");
    std::future<Reply> answer = std::async(std::launch::async, request);
    EXPECT_TRUE(coin::testing::wait_for_path(held_, true, std::chrono::seconds(10)))
        << "the request never ran the gated nft command";
    between();
    std::filesystem::remove(gate_);
    return answer.get();
  }

 private:
  std::filesystem::path held_;
  std::filesystem::path gate_;
  NftStandIn nft_;
};

}  // namespace taluvex::portal::testing
