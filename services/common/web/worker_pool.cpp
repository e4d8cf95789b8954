#include "common/web/worker_pool.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include <system_error>
#include <thread>

namespace taluvex::web {

WorkerPool::WorkerPool(std::string name, std::size_t workers, std::size_t queue_max,
                       std::chrono::milliseconds max_wait, std::chrono::milliseconds idle_end)
    : name_(std::move(name)),
      max_workers_(workers),
      queue_max_(queue_max),
      max_wait_(max_wait),
      idle_end_(idle_end) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::staff(std::unique_lock<std::mutex>& lock) {
  // Every queued job not yet taken needs a worker of its own that is waiting now.
  if (queue_.size() <= idle_ || live_ >= max_workers_) {
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  reap();
  try {
    // The worker reaches its own entry only under the lock, which is held until it is set.
    const auto self = threads_.emplace(threads_.end());
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (const std::system_error&) {
      threads_.erase(self);
      throw;
    }
    // Thread names are at most 15 bytes.
    pthread_setname_np(self->native_handle(), name_.substr(0, 15).c_str());
    ++live_;
  } catch (const std::system_error&) {
    // The workers alive will come to it; with none, the job is given back.
    if (live_ == 0) return false;
  }
  return true;
}

bool WorkerPool::submit(Job job, int rank) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  std::optional<Job> displaced;
  if (admitted_queued_ >= queue_max_) {
    const auto newest_higher = std::find_if(queue_.rbegin(), queue_.rend(), [rank](const Entry& e) {
      return !e.continuation && e.rank > rank;
    });
    if (newest_higher == queue_.rend()) return false;
    displaced = std::move(newest_higher->job);
    queue_.erase(std::next(newest_higher).base());
    --admitted_queued_;
  }
  ++admitted_queued_;
  const auto behind = std::find_if(queue_.begin(), queue_.end(),
                                   [rank](const Entry& e) { return e.rank > rank; });
  const auto at = queue_.insert(behind, {std::move(job), std::chrono::steady_clock::now(), false, rank});
  const std::size_t position = static_cast<std::size_t>(std::distance(queue_.begin(), at));
  const bool staffed = staff(lock);
  if (!staffed) {
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(position));
    --admitted_queued_;
  }
  if (lock.owns_lock()) lock.unlock();
  if (displaced) (*displaced)(false);
  return staffed;
}

void WorkerPool::submit_continuation(Job job) {
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    queue_.push_back({std::move(job), std::chrono::steady_clock::now(), true});
    if (staff(lock)) return;
    job = std::move(queue_.back().job);
    queue_.pop_back();
  }
  if (lock.owns_lock()) lock.unlock();
  job(false);
}

void WorkerPool::stop() {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  wake_.notify_all();
  // Workers take what is queued (told not to run it) before they end.
  ended_.wait(lock, [this] { return live_ == 0; });
  reap();
  std::deque<Entry> left = std::move(queue_);
  queue_.clear();
  lock.unlock();
  for (Entry& entry : left) entry.job(false);
}

std::size_t WorkerPool::workers() const {
  const std::lock_guard lock(mutex_);
  return live_;
}

void WorkerPool::reap() {
  for (std::thread& ended : ended_threads_) ended.join();
  ended_threads_.clear();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idle_end_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (stopping_) break;
      if (!woken) {
        if (live_ > 1) break;
        // The pool falls idle: a busy spell leaves megabytes of freed heap that the allocator
        // would keep for the next one, worth more to the rest of a small box meanwhile. Done
        // while this worker still counts as alive, so that no start of a new worker waits
        // on it to be joined.
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
        if (queue_.empty()) break;
      }
      continue;
    }
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    if (!entry.continuation) --admitted_queued_;
    const bool run =
        !stopping_ && (entry.continuation || entry.rank < 0 || max_wait_.count() == 0 ||
                       std::chrono::steady_clock::now() - entry.queued_at <= max_wait_);
    lock.unlock();
    entry.job(run);
    entry.job = nullptr;
    lock.lock();
  }
  // The last thing this thread does with the pool: it is joined by the next worker's start or
  // by stop(), and stop() may destroy the pool once it sees none left.
  ended_threads_.splice(ended_threads_.end(), threads_, self);
  --live_;
  if (live_ == 0) ended_.notify_all();
}

}  // namespace taluvex::web
