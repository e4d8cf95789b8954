/*
 * A request sets one flag and wakes the worker, which clears it before rebuilding, so that a
 * request arriving meanwhile brings another run.
 */
#include "portal/rebuilder.hpp"

#include <exception>

#include "portal/portal.hpp"

namespace taluvex::portal {

Rebuilder::Rebuilder(std::function<void()> rebuild)
    : rebuild_(std::move(rebuild)), worker_([this](const std::stop_token& stop) { run(stop); }) {}

Rebuilder::~Rebuilder() {
  worker_.request_stop();
  wake_.notify_all();
}

void Rebuilder::request() {
  {
    std::lock_guard lock(mutex_);
    queued_ = true;
  }
  wake_.notify_all();
}

void Rebuilder::run(const std::stop_token& stop) {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return queued_; })) return;
      queued_ = false;
    }
    // An exception leaving the thread's function would terminate the process; caught here, it
    // costs this one rebuild.
    try {
      rebuild_();
    } catch (const std::exception& e) {
      logger()->error("bandwidth rebuild failed: {}", e.what());
    }
  }
}

}  // namespace taluvex::portal
