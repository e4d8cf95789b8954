// One reading that concurrent polls share. Several open pages poll the same figures; each
// poll taking its own reading would multiply the commands, and rates averaged over the few
// milliseconds between two pages' polls would jump. So the first caller that finds the kept
// reading missing or too old takes a new one, callers that come meanwhile wait for it and
// answer with it, and callers within max_age of it answer with it at once.
//
// A reading whose take runs commands can also be kept answering while its successor is taken
// (ServeKept): then no poll waits for a command once the first reading is in. Where polls
// must see what is true now, or share a slow answer rather than repeat it, they wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "admin/frame/admin.hpp"

namespace taluvex::admin {

namespace shared_reading_detail {

// The readings that take on threads of their own, so that the program can end those threads
// before its statics go (a take uses other modules' state). It is never destroyed: readings are
// statics of other libraries, and which of their destructors and this one's runs first at exit
// depends on how the program and its libraries were linked.
struct Registry {
  std::mutex mutex;
  std::map<const void*, std::function<void()>> stops;
};
inline Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace shared_reading_detail

// Waits for every take in flight on a reading's own thread and starts no more there: callers
// that find a reading old then take it themselves. For the program's end, once no request runs.
inline void stop_background_takes() {
  shared_reading_detail::Registry& r = shared_reading_detail::registry();
  std::map<const void*, std::function<void()>> stops;
  {
    const std::scoped_lock lock(r.mutex);
    stops = r.stops;
  }
  for (const auto& [reading, stop] : stops) stop();
}

// The kept reading answers, while a new one is taken on a thread of the reading's own, as long
// as it was taken less than below_ns ago; an older one makes callers wait as without it.
struct ServeKept {
  std::int64_t below_ns = 0;
};

template <typename T>
class SharedReading {
 public:
  using Ptr = std::shared_ptr<const T>;

  // A max_age of 0 keeps nothing: callers only share the reading in flight.
  explicit SharedReading(std::int64_t max_age_ns) : max_age_ns_(max_age_ns) {}
  SharedReading(std::int64_t max_age_ns, ServeKept serve)
      : max_age_ns_(max_age_ns), serve_below_ns_(serve.below_ns) {
    shared_reading_detail::Registry& r = shared_reading_detail::registry();
    const std::scoped_lock lock(r.mutex);
    r.stops.emplace(this, [this] { stop_taking_in_background(); });
    registered_ = true;
  }
  ~SharedReading() {
    if (!registered_) return;
    shared_reading_detail::Registry& r = shared_reading_detail::registry();
    const std::scoped_lock lock(r.mutex);
    r.stops.erase(this);
  }
  SharedReading(const SharedReading&) = delete;
  SharedReading& operator=(const SharedReading&) = delete;
  SharedReading(SharedReading&&) = delete;
  SharedReading& operator=(SharedReading&&) = delete;

  // The kept reading when it was taken less than max_age before now (monotonic nanoseconds;
  // a reading taken after now counts as fresh), else a new one from take(previous), where
  // previous is the kept reading or null. take runs without the lock held; when it throws,
  // the kept reading stays, its waiters try again and its own caller gets the exception.
  //
  // With ServeKept, a caller that finds the kept reading older than max_age but younger than
  // the bound answers it at once; the first such caller starts take (a copy of it) on the
  // reading's thread, where an exception it throws is logged and the kept reading stays. Only
  // the first reading, or one past the bound, is waited for.
  // The kept reading however old, or null before the first: for a caller that must take none.
  Ptr kept() {
    const std::scoped_lock lock(mutex_);
    return value_;
  }

  // The kept reading however old, or null before the first, answered at once: for a caller
  // that must never wait for a take (one that waits on the internet). When the kept reading is
  // missing or older than max_age, a new one is taken on the reading's thread, one at a time.
  // Needs ServeKept (its thread is ended by stop_background_takes).
  template <typename Take>
  Ptr kept_refreshing(std::int64_t now_ns, Take&& take) {
    const std::scoped_lock lock(mutex_);
    const bool fresh = value_ && now_ns - taken_at_ns_ < max_age_ns_;
    if (!fresh && !taking_ && !stopped_) take_in_background(now_ns, std::forward<Take>(take));
    return value_;
  }

  template <typename Take>
  Ptr get(std::int64_t now_ns, Take&& take) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (value_) {
        const std::int64_t age = now_ns - taken_at_ns_;
        if (age < max_age_ns_) return value_;
        if (age < serve_below_ns_ && !stopped_) {
          if (!taking_) take_in_background(now_ns, std::forward<Take>(take));
          return value_;
        }
      }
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
    const Ptr replaced = keep(fresh, now_ns);
    lock.unlock();
    return fresh;
  }

 private:
  // Under the lock, with the take in flight: the reading it replaces, for the caller to let go
  // of after the lock (the last holder frees it).
  Ptr keep(Ptr fresh, std::int64_t taken_at_ns) {
    Ptr replaced = std::exchange(value_, std::move(fresh));
    taken_at_ns_ = taken_at_ns;
    ++completed_;
    taking_ = false;
    done_.notify_all();
    return replaced;
  }

  // Under the lock, with no take in flight: the last background take has left its locked part,
  // so joining its thread waits for nothing that needs the lock.
  template <typename Take>
  void take_in_background(std::int64_t now_ns, Take&& take) {
    taking_ = true;
    if (refresher_.joinable()) refresher_.join();
    refresher_ = std::jthread([this, now_ns, previous = value_,
                               take = std::decay_t<Take>(std::forward<Take>(take))]() mutable {
      Ptr fresh;
      try {
        fresh = std::make_shared<const T>(take(previous.get()));
      } catch (const std::exception& e) {
        logger()->warn("a reading taken for the polls failed: {}", e.what());
      } catch (...) {
        logger()->warn("a reading taken for the polls failed");
      }
      previous.reset();
      Ptr replaced;
      const std::scoped_lock lock(mutex_);
      if (fresh) {
        replaced = keep(std::move(fresh), now_ns);
      } else {
        taking_ = false;
        done_.notify_all();
      }
    });
  }

  void stop_taking_in_background() {
    std::jthread running;
    {
      const std::scoped_lock lock(mutex_);
      stopped_ = true;
      running = std::move(refresher_);
    }
    if (running.joinable()) running.join();
  }

  const std::int64_t max_age_ns_;
  const std::int64_t serve_below_ns_ = 0;
  bool registered_ = false;
  bool stopped_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  Ptr value_;
  std::int64_t taken_at_ns_ = 0;
  std::uint64_t completed_ = 0;
  bool taking_ = false;
  // Last, so that its destruction waits for a take in flight before the state it uses goes.
  std::jthread refresher_;
};

}  // namespace taluvex::admin
