// Worker threads over a bounded queue: the handlers run here while the server's event threads
// go on reading and writing every other connection. Workers start as requests wait for one, up
// to the cap, and end after a while without work, so an idle service holds no thread here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace taluvex::web {

class WorkerPool {
 public:
  // A job is told whether it may run: false when it waited in the queue longer than
  // max_wait, or the pool is stopping, so that it answers at once instead of running.
  using Job = std::function<void(bool run)>;

  // How long a worker waits for a job before it ends.
  static constexpr std::chrono::milliseconds IDLE_END{30'000};

  WorkerPool(std::string name, std::size_t workers, std::size_t queue_max,
             std::chrono::milliseconds max_wait, std::chrono::milliseconds idle_end = IDLE_END);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full (the job is not taken). A job waits behind every queued one
  // of its rank or a lower one and ahead of those of a higher rank; with the queue full it
  // takes the place of the newest job of a higher rank, which is told it may not run. A job of
  // negative rank runs however long it waited.
  bool submit(Job job, int rank = 0);
  // Taken whatever the queue holds: the next step of a request already admitted, which must
  // not be refused half-way.
  void submit_continuation(Job job);
  // Runs every queued job with run=false, waits for running ones, and ends the workers.
  void stop();
  // Workers alive now.
  std::size_t workers() const;

 private:
  struct Entry {
    Job job;
    std::chrono::steady_clock::time_point queued_at;
    bool continuation = false;
    int rank = 0;
  };
  // With the lock held, after a job was queued: wakes an idle worker, or starts one when none
  // is free and the cap allows. False when the job has no worker and none could start.
  bool staff(std::unique_lock<std::mutex>& lock);
  void work(std::list<std::thread>::iterator self);
  // Joins the workers that have ended (with the lock held).
  void reap();

  std::string name_;
  std::size_t max_workers_;
  std::size_t queue_max_;
  std::chrono::milliseconds max_wait_;
  std::chrono::milliseconds idle_end_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Entry> queue_;
  std::size_t admitted_queued_ = 0;
  // The workers alive, and those that have ended and are not joined yet.
  std::list<std::thread> threads_;
  std::list<std::thread> ended_threads_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace taluvex::web
