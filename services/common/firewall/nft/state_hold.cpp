#include "common/firewall/nft.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

// The thread's own load: its reads and its load must not wait for the hold it has.
thread_local bool t_holding = false;

}  // namespace

namespace internal {

void share_state(std::optional<file_lock::Shared>& share) {
  if (t_holding) return;
  share.emplace(STATE_LOCK, file_lock::Wait::never);
  if (share->busy()) {
    if (const auto& hook = seams().before_waiting_for_a_load) hook();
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
