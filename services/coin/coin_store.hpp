// The coin store: the thread that turns accepted coins into coin_events rows, so that the
// pulse loop keeps reading the GPIO line while an insert waits for the database. A coin is on
// disk before anything is waited for: its first insert takes the lock only if it is free, and
// a coin whose insert fails (another service holding the lock, a full disk, a replaced
// database) is spooled before it is tried again, and every coin held behind it is spooled as
// it arrives; a coin is counted as accepted once it is a row or in the spool, and as unstored
// from its hand-over until it is a row. Inserts are
// retried, in pulse order, for up to INSERT_RETRY_LIMIT; then the store gives up and the
// run ends, the coins staying in the spool for the next start.
#pragma once

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "coin/spool.hpp"
#include "coin/state_db.hpp"
#include "coin/stats.hpp"
#include "coin/time_source.hpp"

namespace taluvex::coin {

inline constexpr std::chrono::seconds INSERT_RETRY_LIMIT{30};
// An insert of a spooled coin waits this long for another writer's lock before it is tried
// again later.
inline constexpr std::chrono::milliseconds INSERT_BUSY_WAIT{250};

class CoinStore {
 public:
  using Reopen = std::function<SQLite::Database()>;

  // conn: the connection for the inserts (from open_state_db); its identity is taken from
  // DB_PATH now.
  CoinStore(SQLite::Database conn, CoinSpool& spool, CoinStats& stats,
            TimeSource& time = steady_time(), Reopen reopen = open_state_db);
  ~CoinStore();
  CoinStore(const CoinStore&) = delete;
  CoinStore& operator=(const CoinStore&) = delete;

  void start();
  // Hands over an accepted coin; never blocks on the database.
  void add(const Coin& coin);
  // True once the retry limit has passed: the run is to end.
  bool failed() const { return failed_.load(); }
  // Stores what is held (until the retry limit) and ends the thread. Throws the insert
  // error that outlived the limit; the coins not stored are then in the spool.
  void finish();

 private:
  struct Held {
    Coin coin;
    bool spooled = false;
  };
  using TimePoint = TimeSource::TimePoint;

  void run() noexcept;
  void serve(std::unique_lock<std::mutex>& lock);
  bool work_ready() const;
  bool has_unspooled() const;
  std::size_t spooled_count() const;
  void attempt(std::unique_lock<std::mutex>& lock);
  std::exception_ptr insert_front(std::unique_lock<std::mutex>& lock);
  void stored(std::unique_lock<std::mutex>& lock);
  void insert_failed(std::unique_lock<std::mutex>& lock, const std::exception_ptr& error);
  void spool_unspooled(std::unique_lock<std::mutex>& lock);
  void clear_spool(std::unique_lock<std::mutex>& lock);
  void count(const Coin& coin);

  CoinSpool& spool_;
  CoinStats& stats_;
  TimeSource& time_;
  Reopen reopen_;

  // Used by the store's thread alone.
  std::optional<SQLite::Database> conn_;
  std::optional<FileId> db_id_;
  bool spool_has_records_ = false;
  bool spool_failing_ = false;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Held> queue_;  // oldest first
  bool behind_ = false;     // an insert failed since the queue was last empty
  bool stopping_ = false;
  std::optional<TimePoint> failing_since_;
  TimePoint next_try_{};
  std::chrono::milliseconds backoff_{0};
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace taluvex::coin
