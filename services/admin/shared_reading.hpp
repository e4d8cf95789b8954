// One reading that concurrent polls share. Several open pages poll the same figures; each
// poll taking its own reading would multiply the commands, and rates averaged over the few
// milliseconds between two pages' polls would jump. So the first caller that finds the kept
// reading missing or too old takes a new one, callers that come meanwhile wait for it and
// answer with it, and callers within max_age of it answer with it at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace taluvex::admin {

template <typename T>
class SharedReading {
 public:
  using Ptr = std::shared_ptr<const T>;

  // A max_age of 0 keeps nothing: callers only share the reading in flight.
  explicit SharedReading(std::int64_t max_age_ns) : max_age_ns_(max_age_ns) {}

  // The kept reading when it was taken less than max_age before now (monotonic nanoseconds;
  // a reading taken after now counts as fresh), else a new one from take(previous), where
  // previous is the kept reading or null. take runs without the lock held; when it throws,
  // the kept reading stays, its waiters try again and its own caller gets the exception.
  template <typename Take>
  Ptr get(std::int64_t now_ns, Take&& take) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (value_ && now_ns - taken_at_ns_ < max_age_ns_) return value_;
      if (!taking_) break;
      const std::uint64_t seen = completed_;
      done_.wait(lock, [this] { return !taking_; });
      if (completed_ != seen) return value_;
    }
    taking_ = true;
    const Ptr previous = value_;
    lock.unlock();
    Ptr fresh;
    try {
      fresh = std::make_shared<const T>(take(previous.get()));
    } catch (...) {
      lock.lock();
      taking_ = false;
      done_.notify_all();
      throw;
    }
    lock.lock();
    value_ = fresh;
    taken_at_ns_ = now_ns;
    ++completed_;
    taking_ = false;
    done_.notify_all();
    return fresh;
  }

 private:
  const std::int64_t max_age_ns_;
  std::mutex mutex_;
  std::condition_variable done_;
  Ptr value_;
  std::int64_t taken_at_ns_ = 0;
  std::uint64_t completed_ = 0;
  bool taking_ = false;
};

}  // namespace taluvex::admin
