// The one thread that does the service's database work. The board connections' threads read
// and write sentences and hand every step that touches the state database (admission, each
// request's dispatch, the board's record) to this thread, and wait for it. So the service
// holds two connections to the database whatever the number of boards (this thread's kept
// read connection, db::SharedRead, and its kept write connection, db::SharedWrite) instead of
// one per board thread, each with its own copy of the schema; and writes wait in arrival
// order, none overtaking another.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace taluvex::api {

class DbThread {
 public:
  DbThread();
  // Runs what is still queued, then ends the thread.
  ~DbThread();
  DbThread(const DbThread&) = delete;
  DbThread& operator=(const DbThread&) = delete;

  // Runs work on the thread, after the work queued before it, and returns its result or
  // throws what it threw.
  template <typename F>
  std::invoke_result_t<F&> run(F&& work) {
    using Result = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(work));
    std::future<Result> done = task->get_future();
    post([task] { (*task)(); });
    return done.get();
  }

 private:
  void post(std::function<void()> task);
  void loop(const std::stop_token& stop);

  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;
};

}  // namespace taluvex::api
