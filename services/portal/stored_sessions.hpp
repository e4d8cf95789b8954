// The open coin sessions as rows of the database (coin_sessions): written when a start gives
// the slot, removed in the same transaction that settles the session's coins. A portal killed
// meanwhile finds them at its next start and settles them before it serves, so coins in an
// open purchase are never lost with the process. A row outlives its session never: its
// baseline would count every later customer's coins.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/access/voucher.hpp"

namespace taluvex::portal::stored_sessions {

struct Stored {
  std::string kind;  // "paying", "extend"
  std::string client_ip;
  std::optional<std::string> mac;
  std::string voucher_code;  // extend: the voucher the coins extend
  std::int64_t baseline_event_count = 0;
  std::int64_t started_at = 0;
};

// Records the session, in place of any row of the same holder and kind, with the active rates
// now. Throws.
void store(const Stored& session);
// The rates the holder's session of that kind started with, inside the caller's transaction
// on conn; none when there is no such row or it keeps no rates (one stored before it kept
// them). Throws when the row cannot be read.
std::optional<std::vector<voucher::Rate>> rates_in(SQLite::Database& conn, const std::string& kind,
                                                   const std::string& client_ip);
// The same on this thread's shared read connection. Throws.
std::optional<std::vector<voucher::Rate>> rates_of(const std::string& kind,
                                                   const std::string& client_ip);
// Removes the row inside the caller's write transaction on conn. Throws.
void forget_in(SQLite::Database& conn, const std::string& kind, const std::string& client_ip);
// The same in a transaction of its own. Throws.
void forget(const std::string& kind, const std::string& client_ip);
// Every row, oldest first. Throws when they cannot be read.
std::vector<Stored> read_all();

}  // namespace taluvex::portal::stored_sessions
