// Runs the shaping rebuild on one worker thread, so that two rebuilds never overlap: one
// replacing the root trees under the other's class adds would leave clients unshaped. A
// request during a rebuild queues exactly one more, which later requests join: it reads
// the settings after all of them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace taluvex::portal {

class Rebuilder {
 public:
  explicit Rebuilder(std::function<void()> rebuild);
  // Waits for a running rebuild; a queued one is dropped.
  ~Rebuilder();
  Rebuilder(const Rebuilder&) = delete;
  Rebuilder& operator=(const Rebuilder&) = delete;

  void request();

 private:
  void run(const std::stop_token& stop);

  std::function<void()> rebuild_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool queued_ = false;
  std::jthread worker_;  // last: it starts once the members above exist
};

}  // namespace taluvex::portal
