/*
 * Connects the tools' records to the chip backend, their threads and the admin's start and stop. A
 * start takes its claim through claim_tool, then may run its body through start_thread, and
 * open_chip gives it a backend. The backend pointer and the threads each have their own lock.
 */
#include "admin/hardware/gpio_tools.hpp"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "admin/frame/admin.hpp"
#include "admin/hardware/gpio_handoff.hpp"

namespace taluvex::admin::gpio_tools {

namespace {

std::mutex g_backend_lock;
gpio::BackendFactory g_factory = nullptr;

// The looper's and the finder's threads, one each at most; joined before they are replaced
// and when the admin stops.
std::mutex g_threads_lock;
std::jthread g_looper_thread;
std::jthread g_finder_thread;

// Call with g_threads_lock held. The tester has no thread here and must not be passed: it would
// get the finder's.
std::jthread& thread_of(Tool tool) {
  return tool == Tool::looper ? g_looper_thread : g_finder_thread;
}

}  // namespace

void use_backend(gpio::BackendFactory factory) {
  std::lock_guard lock(g_backend_lock);
  g_factory = factory;
}

std::unique_ptr<gpio::GpioBackend> open_chip() {
  gpio::BackendFactory factory = nullptr;
  {
    std::lock_guard lock(g_backend_lock);
    factory = g_factory;
  }
  // The factory is called outside the lock, so a slow open does not block use_backend.
  if (!factory) throw gpio::GpioError("no GPIO library in this build");
  std::unique_ptr<gpio::GpioBackend> chip = factory();
  chip->open_chip(GPIO_CHIP);
  return chip;
}

// Expects the caller to hold the tool's claim, since the join waits for any run still going. After
// false the claim is still held and needs unclaim.
bool start_thread(Tool tool, const char* name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(g_threads_lock);
  std::jthread& slot = thread_of(tool);
  // The previous run cleared its record before it ended: it is at most finishing its last
  // log line.
  if (slot.joinable()) slot.join();
  try {
    slot = std::jthread([name, body = std::move(body)](std::stop_token stop) {
      pthread_setname_np(pthread_self(), name);
      body(std::move(stop));
    });
  } catch (const std::system_error& e) {
    logger()->error("gpio: cannot start the {} thread: {}", name, e.what());
    return false;
  }
  return true;
}

std::variant<SlotWiring, std::string> claim_tool(Tool tool) {
  const std::string refused = std::string(TOOLS_PAGE) + "?error=";
  if (const auto busy = gpio_tool_busy())
    return refused + "gpio_busy_" + std::string(tool_name(*busy));
  if (slot_in_use()) return refused + "gpio_slot_in_use";
  const std::optional<SlotWiring> wiring = read_slot_wiring();
  if (!wiring) return refused + "server";
  // Checks again what was checked above, because another start may have claimed during the slot
  // and wiring reads.
  if (const auto refusal = claim(tool)) return refused + refusal_key(*refusal);
  return *wiring;
}

std::string refusal_key(const Refusal& refusal) {
  if (refusal.busy) return "gpio_busy_" + std::string(tool_name(*refusal.busy));
  return refusal.pin_map ? "gpio_coin_restarting" : "server";
}

void recover() { start_coin_left_stopped(); }

// Claims are refused first, so nothing new starts behind the waits. Both threads are asked to stop
// before either is joined, so they wind down together.
void stop_all() {
  refuse_claims();
  {
    std::lock_guard lock(g_threads_lock);
    g_looper_thread.request_stop();
    g_finder_thread.request_stop();
  }
  wait_for_test();
  std::lock_guard lock(g_threads_lock);
  if (g_looper_thread.joinable()) g_looper_thread.join();
  if (g_finder_thread.joinable()) g_finder_thread.join();
}

}  // namespace taluvex::admin::gpio_tools
