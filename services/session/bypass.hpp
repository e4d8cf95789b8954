// The sub-vendo boards' way to the internet without a voucher: the firewall's vendo_bypass set
// holds each board's device (its MAC and address), but only at an address the box could never
// lease to a customer, and only while the board is seen. A board on a dynamic pool address is
// not exempted (a customer might inherit the address and its free access); the operator is
// told once to reserve it an address outside the pool.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace taluvex::session {

class BypassUpkeep {
 public:
  // `reconcile_vendo_bypass`: rewrites the whole set from the segment rows, so a set that a
  // ruleset load emptied is refilled. Exempts only a board with a known MAC, seen within
  // remote_vendos::BOARD_PRESENT_S, at a host address of its own segment (10.0.<vlan>.2 to
  // .254) outside its DHCP pool. When the rows cannot be read the set is left as it is.
  void reconcile();

 private:
  // `_bypass_skip_warned`: per segment, the in-pool address last reported.
  std::map<std::int64_t, std::string> skip_warned_;
};

}  // namespace taluvex::session
