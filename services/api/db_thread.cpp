/*
 * Callers push tasks under the mutex, and one loop takes them out in order and runs each with the
 * mutex released, so posting does not wait for a running task.
 */
#include "api/db_thread.hpp"

#include <pthread.h>

namespace taluvex::api {

// thread_ is declared last, so the mutex and the queue exist before loop touches them.
DbThread::DbThread() : thread_([this](const std::stop_token& stop) { loop(stop); }) {}

DbThread::~DbThread() {
  thread_.request_stop();
  thread_.join();
}

void DbThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  queued_.notify_one();
}

void DbThread::loop(const std::stop_token& stop) {
  pthread_setname_np(pthread_self(), "api-db");
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopped, nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace taluvex::api
