// Client of the coin daemon's socket: one command line out, one reply line back, one
// connection per request. Every failure reaches the caller as a CoinIpcError.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace taluvex::coin_link {

// The coin daemon listens here; it is the one definition of the path.
inline constexpr const char* COIN_SOCKET = "/run/taluvex/coin.sock";
// The daemon's spool: the coins it accepted that are not coin_events rows yet, kept on disk
// while the database cannot take them (one fixed-size record per coin; empty when none wait).
inline constexpr const char* COIN_SPOOL = "/var/lib/taluvex/coin.spool";
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{2000};

class CoinIpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CoinStatus {
  bool slot_on = false;
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
};

// Power the coin slot on or off; the daemon must answer exactly "ok".
void slot_on();
void slot_off();
// The slot state and the daemon's counters since its start.
CoinStatus status();
// The coins the daemon has accepted (counted in `accepted`) that are not coin_events rows yet:
// a count that ends a purchase must wait for them. The reply is that decimal count.
std::int64_t unstored();

}  // namespace taluvex::coin_link
