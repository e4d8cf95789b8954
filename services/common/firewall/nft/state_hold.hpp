// How an nft run of this module meets a load of the whole ruleset, and where a test steps in.
#pragma once

#include <functional>
#include <optional>

#include "common/base/file_lock.hpp"

namespace taluvex::nft::internal {

// Called when an nft run finds a load holding the table, before it waits for the load.
struct StateHoldSeams {
  std::function<void()> waiting{};
};
StateHoldSeams& state_hold_seams();

// The share of the table every nft run takes, into share, waiting while a load holds it; none
// while this thread holds the load's own hold, or where the lock cannot be had at all (the
// run then goes on without it: letting a customer through must not wait on a lock file).
void share_state(std::optional<file_lock::Shared>& share);

}  // namespace taluvex::nft::internal
