#include "coin/pulse_loop.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "coin/logger.hpp"
#include "common/base/clock.hpp"

namespace taluvex::coin {

namespace {

constexpr std::chrono::milliseconds FIRST_BACKOFF{100};
constexpr std::chrono::milliseconds MAX_BACKOFF{1000};

}  // namespace

void insert_coin_event(SQLite::Database& conn, std::int64_t ts_unix, std::int64_t ts_monotonic_ns) {
  SQLite::Statement insert(conn, "INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (?, ?)");
  insert.bind(1, ts_unix);
  insert.bind(2, ts_monotonic_ns);
  insert.exec();
}

PulseLoop::PulseLoop(GpioManager& gpio, CoinDebouncer& debouncer, SQLite::Database& conn,
                     CoinStats& stats)
    : gpio_(gpio), debouncer_(debouncer), conn_(conn), stats_(stats) {}

void PulseLoop::run(const std::function<bool()>& stop_requested) {
  std::exception_ptr failure;
  try {
    while (!stop_requested()) step();
  } catch (...) {
    failure = std::current_exception();
  }
  // Coins already taken from the customer are stored even when the loop ends.
  try {
    store_all_held();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void PulseLoop::step() {
  for (const EdgeEvent& edge : gpio_.wait_pulse(wait_time())) take(edge);
  store_due();
}

void PulseLoop::take(const EdgeEvent& edge) {
  const Verdict verdict = debouncer_.accept(edge.timestamp_ns);
  if (verdict.accepted) {
    pending_.push_back({clock::now_unix(), edge.timestamp_ns});
    return;
  }
  const std::int64_t rejected = stats_.rejected.fetch_add(1, std::memory_order_relaxed) + 1;
  logger()->debug("rejected pulse: {} (rejected={})", *verdict.reason, rejected);
}

void PulseLoop::store_due() {
  while (!pending_.empty() && Clock::now() >= next_try_) {
    const PendingCoin& coin = pending_.front();
    try {
      insert_coin_event(conn_, coin.ts_unix, coin.ts_monotonic_ns);
    } catch (const std::exception& e) {
      const auto now = Clock::now();
      if (!failing_since_) {
        failing_since_ = now;
        backoff_ = FIRST_BACKOFF;
        logger()->warn("coin insert failed, keeping {} coin(s) and retrying: {}", pending_.size(),
                       e.what());
      } else if (now - *failing_since_ >= INSERT_RETRY_LIMIT) {
        logger()->error("coin insert still failing after {} s, {} coin(s) not stored: {}",
                        INSERT_RETRY_LIMIT.count(), pending_.size(), e.what());
        pending_.clear();
        throw;
      } else {
        backoff_ = std::min(backoff_ * 2, MAX_BACKOFF);
      }
      next_try_ = now + backoff_;
      return;
    }
    failing_since_.reset();
    const std::int64_t accepted = stats_.accepted.fetch_add(1, std::memory_order_relaxed) + 1;
    logger()->info("coin pulse #{} (ts_unix={})", accepted, coin.ts_unix);
    pending_.pop_front();
  }
}

void PulseLoop::store_all_held() {
  while (!pending_.empty()) {
    std::this_thread::sleep_until(next_try_);
    store_due();
  }
}

std::chrono::nanoseconds PulseLoop::wait_time() const {
  if (pending_.empty()) return PULSE_WAIT;
  const auto until_retry = next_try_ - Clock::now();
  return std::clamp<std::chrono::nanoseconds>(until_retry, std::chrono::nanoseconds(0), PULSE_WAIT);
}

}  // namespace taluvex::coin
