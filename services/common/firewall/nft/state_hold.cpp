#include "common/firewall/nft/state_hold.hpp"

#include "common/firewall/nft.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

// The thread's own load: its reads and its load must not wait for the hold it has.
thread_local bool t_holding = false;

}  // namespace

namespace internal {

StateHoldSeams& state_hold_seams() {
  static StateHoldSeams seams;
  return seams;
}

void share_state(std::optional<file_lock::Shared>& share) {
  if (t_holding) return;
  share.emplace(STATE_LOCK, file_lock::Wait::never);
  if (share->busy()) {
    if (state_hold_seams().waiting) state_hold_seams().waiting();
    share.emplace(STATE_LOCK);
  }
  if (share->held()) return;
  logger()->debug("nft: running without the table's lock ({})", share->error());
  share.reset();
}

}  // namespace internal

StateHold::StateHold() : lock_(STATE_LOCK) {
  t_holding = true;
}

StateHold::~StateHold() {
  t_holding = false;
}

}  // namespace taluvex::nft
