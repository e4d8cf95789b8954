// Fixed worker threads over a bounded queue: the handlers run here while the server's event
// thread goes on reading and writing every other connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taluvex::web {

class WorkerPool {
 public:
  // A job is told whether it may run: false when it waited in the queue longer than
  // max_wait, or the pool is stopping, so that it answers at once instead of running.
  using Job = std::function<void(bool run)>;

  WorkerPool(std::string name, std::size_t workers, std::size_t queue_max,
             std::chrono::milliseconds max_wait);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full (the job is not taken).
  bool submit(Job job);
  // Taken whatever the queue holds: the next step of a request already admitted, which must
  // not be refused half-way.
  void submit_continuation(Job job);
  // Runs every queued job with run=false, waits for running ones, and ends the workers.
  void stop();

 private:
  struct Entry {
    Job job;
    std::chrono::steady_clock::time_point queued_at;
    bool continuation = false;
  };
  void work();

  std::string name_;
  std::size_t queue_max_;
  std::chrono::milliseconds max_wait_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  std::size_t admitted_queued_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace taluvex::web
