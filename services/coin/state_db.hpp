// The coin daemon's side of the state database: opening it, the start-up check that it can
// take coins, the coin insert, the replay of spooled coins, and the file identity by which a
// replaced or deleted database is noticed.
#pragma once

#include <SQLiteCpp/Database.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "coin/spool.hpp"

namespace taluvex::coin {

// init_db, its failures named with the database's path, the connection set to sync every
// commit. Throws std::runtime_error.
SQLite::Database open_state_db();

// Whether coins can be stored: a quick check of coin_events and an insert that is written
// out to the journal and rolled back, which also fails on a full disk. Throws
// std::runtime_error naming the database's path and SQLite's message.
void check_for_coins(SQLite::Database& conn);

// One coin_events row, committed on its own.
void insert_coin_event(SQLite::Database& conn, std::int64_t ts_unix, std::int64_t ts_monotonic_ns);

// Inserts the spooled coins in one transaction with their original time stamps (a coin that
// is a row already, because a kill came between its insert and the spool's clearing, is not
// inserted twice), then empties the spool; one info line says how many. Returns that number.
// Throws when the database refuses; the spool is then left as it was.
std::size_t replay_spool(SQLite::Database& conn, CoinSpool& spool);

// Device and inode of a file, none when it is missing.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::filesystem::path& path);

}  // namespace taluvex::coin
