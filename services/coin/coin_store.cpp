/*
 * Takes coins from callers into a queue and lets one worker thread write them to the database in
 * order. While inserts succeed a coin goes straight from memory to its row. After a failure the
 * store is behind: held coins go to the spool and the front one is retried with growing pauses
 * until the queue is empty, when the spool is cleared. If failures last too long the worker stops
 * inserting and finish rethrows the error. The mutex guards the queue and is released around file
 * and database work.
 */
#include "coin/coin_store.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "coin/logger.hpp"
#include "common/base/db.hpp"

namespace taluvex::coin {

namespace {

constexpr std::chrono::milliseconds FIRST_BACKOFF{100};
constexpr std::chrono::milliseconds MAX_BACKOFF{1000};

std::string reason_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

CoinStore::CoinStore(SQLite::Database conn, CoinSpool& spool, CoinStats& stats, TimeSource& time,
                     Reopen reopen)
    : spool_(spool),
      stats_(stats),
      time_(time),
      reopen_(std::move(reopen)),
      conn_(std::move(conn)),
      db_id_(file_id(db::DB_PATH)) {}

CoinStore::~CoinStore() {
  if (!thread_.joinable()) return;
  try {
    finish();
  } catch (const std::exception&) {
    // Already logged when the store gave up; the coins are in the spool.
  }
}

void CoinStore::start() {
  // Call once: assigning over a thread that is still joinable terminates the program. Coins added
  // earlier wait in the queue.
  thread_ = std::thread([this] { run(); });
}

void CoinStore::add(const Coin& coin) {
  {
    std::lock_guard lock(mutex_);
    // Raised under the same lock as the push, so the worker cannot lower it for this coin first.
    stats_.unstored.fetch_add(1);
    queue_.push_back({coin});
  }
  cv_.notify_one();
}

void CoinStore::finish() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot miss it between testing its condition and going to
    // sleep. The lock must be gone before the join, since the worker needs it to end.
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void CoinStore::run() noexcept {
  pthread_setname_np(pthread_self(), "coin-store");
  std::unique_lock lock(mutex_);
  try {
    serve(lock);
  } catch (...) {
    // The exception may have come while the lock was released; failure_ is written with it held.
    if (!lock.owns_lock()) lock.lock();
    failure_ = std::current_exception();
    logger()->error("coin store stopped: {}", reason_of(failure_));
    failed_.store(true);
  }
}

void CoinStore::serve(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    // While behind, the next retry time ends the wait; otherwise only work or a stop does.
    const TimePoint deadline = behind_ && !failure_ ? next_try_ : TimePoint::max();
    time_.wait_until(lock, cv_, deadline, [this] { return work_ready(); });
    // Once the store is behind, or has given up, a coin waits in the spool, not in memory.
    if ((behind_ || failure_) && has_unspooled()) {
      spool_unspooled(lock);
      continue;
    }
    if (failure_ || queue_.empty()) {
      // A stop does not abandon queued coins: the worker returns once the queue is empty or it has
      // given up inserting.
      if (stopping_) return;
      continue;
    }
    // An early wake must not shorten the backoff.
    if (behind_ && time_.now() < next_try_) continue;
    attempt(lock);
  }
}

bool CoinStore::work_ready() const {
  if ((behind_ || failure_) && has_unspooled()) return true;
  if (failure_ || queue_.empty()) return stopping_;
  return !behind_;
}

bool CoinStore::has_unspooled() const {
  return std::any_of(queue_.begin(), queue_.end(), [](const Held& h) { return !h.spooled; });
}

std::size_t CoinStore::spooled_count() const {
  return static_cast<std::size_t>(
      std::count_if(queue_.begin(), queue_.end(), [](const Held& h) { return h.spooled; }));
}

void CoinStore::attempt(std::unique_lock<std::mutex>& lock) {
  const std::exception_ptr error = insert_front(lock);
  if (error) {
    insert_failed(lock, error);
  } else {
    stored(lock);
  }
}

// Called and returns with the lock held; the database work runs without it.
std::exception_ptr CoinStore::insert_front(std::unique_lock<std::mutex>& lock) {
  // Copied under the lock because the insert below runs without it.
  const Coin coin = queue_.front().coin;
  // A coin only in memory waits for no lock: busy, it goes to the spool first.
  const std::chrono::milliseconds busy_wait =
      queue_.front().spooled ? INSERT_BUSY_WAIT : std::chrono::milliseconds(0);
  // An open connection keeps using the old file after the path is replaced, so inserts could
  // succeed and still be missing from the new one. Dropping the connection makes the next step
  // reopen by path.
  if (conn_ && file_id(db::DB_PATH) != db_id_) {
    logger()->error("state database {} was replaced or deleted; spooling the held coins and "
                    "reopening it",
                    db::DB_PATH);
    spool_unspooled(lock);
    conn_.reset();
  }
  lock.unlock();
  std::exception_ptr error;
  try {
    if (!conn_) {
      // If reopening throws, conn_ stays empty and the next attempt opens it again.
      conn_.emplace(reopen_());
      db_id_ = file_id(db::DB_PATH);
    }
    // Set for every attempt because the wait depends on whether this coin is already spooled.
    conn_->setBusyTimeout(static_cast<int>(busy_wait.count()));
    insert_coin_event(*conn_, coin.ts_unix, coin.ts_monotonic_ns);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  return error;
}

void CoinStore::stored(std::unique_lock<std::mutex>& lock) {
  const Held done = queue_.front();
  queue_.pop_front();
  stats_.unstored.fetch_sub(1);
  // One success ends the failing stretch, so a later failure starts again with the first backoff
  // and the full retry limit.
  failing_since_.reset();
  // A spooled coin was counted when it was spooled; counting here too would number it twice.
  if (!done.spooled) count(done.coin);
  // The spool is cleared as a whole, so it must wait until no queued coin depends on it. Until
  // then behind_ stays set, and with next_try_ already past the remaining coins follow without a
  // pause.
  if (!queue_.empty()) return;
  behind_ = false;
  if (spool_has_records_) clear_spool(lock);
}

void CoinStore::insert_failed(std::unique_lock<std::mutex>& lock,
                              const std::exception_ptr& error) {
  const TimePoint now = time_.now();
  if (!failing_since_) {
    failing_since_ = now;
    backoff_ = FIRST_BACKOFF;
    behind_ = true;
    spool_unspooled(lock);
    logger()->warn("coin insert failed, {} coin(s) spooled, retrying: {}", spooled_count(),
                   reason_of(error));
  } else if (now - *failing_since_ >= INSERT_RETRY_LIMIT) {
    spool_unspooled(lock);
    const std::size_t spooled = spooled_count();
    const std::size_t unspooled = queue_.size() - spooled;
    if (unspooled == 0) {
      logger()->error("coin insert still failing after {} s, {} coin(s) spooled: {}",
                      INSERT_RETRY_LIMIT.count(), spooled, reason_of(error));
    } else {
      logger()->error("coin insert still failing after {} s, {} coin(s) spooled, {} not stored: {}",
                      INSERT_RETRY_LIMIT.count(), spooled, unspooled, reason_of(error));
    }
    // Inserting ends here but the thread lives on, so later coins can still be spooled.
    failure_ = error;
    failed_.store(true);
    return;
  } else {
    // The pauses run 100, 200, 400, 800 and then 1000 ms.
    backoff_ = std::min(backoff_ * 2, MAX_BACKOFF);
  }
  next_try_ = now + backoff_;
}

// Called and returns with the lock held; the file is written without it. Only this thread
// removes coins from the queue, so the positions stay valid meanwhile.
void CoinStore::spool_unspooled(std::unique_lock<std::mutex>& lock) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    // With two spooled coins followed by two new ones the positions are 2 and 3. If the second
    // append fails, written is 1 and only position 2 is marked.
    if (!queue_[i].spooled) positions.push_back(i);
  }
  if (positions.empty()) return;
  std::vector<Coin> coins;
  coins.reserve(positions.size());
  for (const std::size_t i : positions) coins.push_back(queue_[i].coin);
  lock.unlock();
  std::size_t written = 0;
  std::string error;
  for (const Coin& coin : coins) {
    try {
      spool_.append(coin);
    } catch (const std::exception& e) {
      error = e.what();
      break;
    }
    ++written;
  }
  lock.lock();
  for (std::size_t k = 0; k < written; ++k) {
    Held& held = queue_[positions[k]];
    held.spooled = true;
    count(held.coin);
  }
  if (written > 0) spool_has_records_ = true;
  if (error.empty()) {
    // The flag limits the error to one line per failing stretch; a pass without an error rearms
    // it.
    spool_failing_ = false;
  } else if (!spool_failing_) {
    spool_failing_ = true;
    logger()->error("cannot spool a coin, it is held in memory only: {}", error);
  }
}

void CoinStore::clear_spool(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  try {
    spool_.clear();
    // Skipped when clear throws, so the next time the queue empties the clearing is tried again.
    spool_has_records_ = false;
  } catch (const std::exception& e) {
    // The next start skips the records whose rows exist.
    logger()->warn("cannot empty the coin spool: {}", e.what());
  }
  lock.lock();
}

void CoinStore::count(const Coin& coin) {
  // fetch_add returns the count before this coin, hence the + 1 for its own number.
  const std::int64_t accepted = stats_.accepted.fetch_add(1, std::memory_order_relaxed) + 1;
  logger()->info("coin pulse #{} (ts_unix={})", accepted, coin.ts_unix);
}

}  // namespace taluvex::coin
