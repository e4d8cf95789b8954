// Per-client shaping and its rebuild. A connected client gets a firewall mark (which its
// upload class keys on), a pair of TTL counters that reveal connection sharing, and a
// download and an upload class with the operator's per-client ceilings (a segment's own
// overrides where it has them). The marks and counters live in the ruleset's table, whose
// reloads carry them over; the classes are rebuilt with the trees, at start and on SIGHUP.
// Firewall failures are logged and never stop the steps after them; the shaper logs its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace taluvex::portal {

// Nothing for no address. When the per-client caps are zero or cannot be read the client gets
// its mark and counters but no classes. Throws tc::TcError for an address that is not IPv4,
// before anything is written. A client that already has its classes keeps their rates until
// the next rebuild.
void apply_shaping(std::string_view ip);
// Removes the client's mark rules, counters and classes; nothing for no address.
void remove_shaping(std::string_view ip);

// A paying device at the address it was found at.
struct PresentClient {
  std::string mac;
  std::string ip;
};

// Creates the two runtime chains when missing (the clients' marks and counters are kept),
// replaces the HTB trees with the operator's totals, then re-authorizes every active voucher
// whose device is in a neighbour table and re-shapes it, and every paused voucher whose device
// is let through all the same. Only the chains when the totals are zero or cannot be read.
// The grants' devices are re-shaped (not re-authorized: the session daemon's grant pass does
// that) in the same batches as the vouchers', and also when the totals or the vouchers cannot
// be read, since their mark is their way out.
void setup_bandwidth_tree(const std::vector<PresentClient>& grants = {});

}  // namespace taluvex::portal
