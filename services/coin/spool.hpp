// The coin spool: accepted coins that could not be stored in the database yet, kept on disk
// so that a kill, a crash or a power cut while they wait does not lose them. One fixed-size
// record per coin, appended and synchronised before the coin is counted; the file is emptied
// once every spooled coin is a row, and replayed into the database at the next start. A spool
// file deleted or replaced meanwhile is noticed before the next write: the file is made again
// at its path with every record it should hold, so no record goes into a file nobody reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/access/coin_link.hpp"

namespace taluvex::coin {

inline constexpr const char* SPOOL_PATH = coin_link::COIN_SPOOL;

// One coin_events row to be: the wall-clock second taken when the pulse was processed and
// the edge's kernel timestamp.
struct Coin {
  std::int64_t ts_unix = 0;
  std::int64_t ts_monotonic_ns = 0;
  bool operator==(const Coin&) const = default;
};

class CoinSpool {
 public:
  // Opens the spool file, creating it (0600) when missing. Throws std::system_error.
  explicit CoinSpool(std::filesystem::path path = SPOOL_PATH);
  ~CoinSpool();
  CoinSpool(const CoinSpool&) = delete;
  CoinSpool& operator=(const CoinSpool&) = delete;

  struct Contents {
    std::vector<Coin> coins;  // in the order they were spooled
    std::size_t damaged = 0;  // records cut short or failing their check, skipped
  };
  // Throws std::system_error when the file cannot be read.
  Contents read() const;
  // Appends one record and synchronises it. Throws std::system_error; a record cut short by
  // a failed write is skipped as damaged when the file is read.
  void append(const Coin& coin);
  // Empties the file and synchronises it. Throws std::system_error.
  void clear();

 private:
  void open_file();
  void reopen_if_moved();
  void write_record(const Coin& coin);
  void reserve() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<Coin> held_;  // what the file holds: written again into a file made anew
};

}  // namespace taluvex::coin
