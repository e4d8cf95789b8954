#include "common/web/worker_pool.hpp"

#include <pthread.h>

namespace taluvex::web {

WorkerPool::WorkerPool(std::string name, std::size_t workers, std::size_t queue_max,
                       std::chrono::milliseconds max_wait)
    : name_(std::move(name)), queue_max_(queue_max), max_wait_(max_wait) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { work(); });
    // Thread names are at most 15 bytes.
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(Job job) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || admitted_queued_ >= queue_max_) return false;
    ++admitted_queued_;
    queue_.push_back({std::move(job), std::chrono::steady_clock::now(), false});
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::submit_continuation(Job job) {
  {
    const std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back({std::move(job), std::chrono::steady_clock::now(), true});
      job = nullptr;
    }
  }
  if (job) {
    job(false);
    return;
  }
  wake_.notify_one();
}

void WorkerPool::stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();
  // Jobs left when the workers ended (none with at least one worker) are still answered.
  for (Entry& entry : queue_) entry.job(false);
  queue_.clear();
}

void WorkerPool::work() {
  for (;;) {
    Entry entry;
    bool run = true;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
      if (!entry.continuation) --admitted_queued_;
      run = !stopping_ && (entry.continuation || max_wait_.count() == 0 ||
                           std::chrono::steady_clock::now() - entry.queued_at <= max_wait_);
    }
    entry.job(run);
  }
}

}  // namespace taluvex::web
