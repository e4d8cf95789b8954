#include "admin/hardware/gpio_looper.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "admin/frame/admin.hpp"
#include "admin/frame/audit.hpp"
#include "admin/frame/constants.hpp"
#include "admin/hardware/gpio_handoff.hpp"
#include "common/base/clock.hpp"

namespace taluvex::admin::gpio_tools {

namespace {

// A stop is seen within this while a line is driven.
constexpr double CHUNK_SECS = 0.25;

struct Phase {
  const char* name;
  bool high;
  double secs;
};
constexpr Phase PHASES[] = {{"HIGH", true, GPIO_LOOPER_HIGH_SECS},
                            {"LOW", false, GPIO_LOOPER_LOW_SECS}};

// The operator's stop, the admin's, or the hard cap (strictly more than 300 whole seconds
// since the start request, on the monotonic clock).
bool looper_should_stop(const std::stop_token& stop) {
  if (stop.stop_requested()) return true;
  const LooperState s = looper_state();
  if (s.stop_requested) return true;
  return past_hard_cap(s.started_monotonic_ns, GPIO_LOOPER_HARD_CAP_SECS);
}

// One phase of one line: one request for the whole phase, slept through in chunks with a stop
// check before each.
void looper_drive(unsigned line, bool high, double secs, const SlotWiring& wiring,
                  const std::stop_token& stop) {
  const auto chip = open_chip();
  const int chunks = std::max(1, static_cast<int>(secs / CHUNK_SECS));
  const double chunk_s = secs / chunks;
  try {
    drive(*chip, line, high, "taluvex-admin-gpio-looper", wiring, [&] {
      for (int i = 0; i < chunks; ++i) {
        if (looper_should_stop(stop)) return;
        clock::sleep_for(std::chrono::duration<double>(chunk_s));
      }
    });
  } catch (...) {
    chip->close_chip();
    throw;
  }
  chip->close_chip();
}

// How a run ended: past its last line (completed), at a stop, or with the error that ended it.
struct Outcome {
  bool completed = false;
  std::string error;
};

// A line that cannot be driven ends the sweep: on a box whose chip will not open every line
// fails alike, and a sweep that drove nothing must not read as done.
Outcome sweep(const std::stop_token& stop, const SlotWiring& wiring) {
  for (const HeaderLine& h : GPIO_PA_HEADER_OPTIONS) {
    if (looper_should_stop(stop)) {
      logger()->info("gpio looper: stop requested at {}", line_name(h.line));
      return {};
    }
    for (const Phase& phase : PHASES) {
      if (looper_should_stop(stop)) break;
      if (wiring.powers_slot(h.line, phase.high)) {
        logger()->info("gpio looper: {} {} skipped: the line powers the coin slot",
                       line_name(h.line), phase.name);
        continue;
      }
      looper_set_phase(h.line, h.label, phase.name, phase.secs);
      try {
        looper_drive(h.line, phase.high, phase.secs, wiring, stop);
      } catch (const std::exception& e) {
        logger()->warn("gpio looper: {} {} failed: {}", line_name(h.line), phase.name, e.what());
        return {false, e.what()};
      }
      if (looper_should_stop(stop)) break;
      looper_set_phase(h.line, h.label, "rest", GPIO_LOOPER_REST_SECS);
      clock::sleep_for(std::chrono::duration<double>(GPIO_LOOPER_REST_SECS));
    }
  }
  return {true, {}};
}

}  // namespace

void looper_thread(const std::stop_token& stop, const SlotWiring& wiring) {
  logger()->info("gpio looper: starting ({} lines to sweep)", GPIO_PA_HEADER_OPTIONS.size());
  HandOff handoff("looper", {"gpio looper: stop taluvex-coin failed: {}",
                             "gpio looper: failed to restart taluvex-coin: {}"});
  Outcome outcome;
  try {
    handoff.take();
    outcome = sweep(stop, wiring);
  } catch (const CoinStateUnknown& e) {
    logger()->error("gpio looper: {}", e.what());
    outcome.error = e.what();
  } catch (const std::exception& e) {
    logger()->error("gpio looper: unexpected error: {}", e.what());
    outcome.error = e.what();
  }
  handoff.give_back();
  // Logged before the state says idle, so whoever sees the looper idle finds its last line.
  logger()->info("gpio looper: {}", outcome.completed       ? "completed"
                                    : outcome.error.empty() ? "stopped"
                                                            : "failed");
  looper_finish(outcome.completed, std::move(outcome.error));
}

std::string system_gpio_looper_start(const ClientIp& ip) {
  const auto claimed = claim_tool(Tool::looper);
  if (const auto* refused = std::get_if<std::string>(&claimed)) return *refused;
  const SlotWiring wiring = std::get<SlotWiring>(claimed);
  if (!start_thread(Tool::looper, "gpio-looper",
                    [wiring](const std::stop_token& stop) { looper_thread(stop, wiring); })) {
    unclaim(Tool::looper);
    return std::string(TOOLS_PAGE) + "?error=server";
  }
  audit::audit_log(ip, "system.gpio-looper.start", "gpio");
  return std::string(TOOLS_PAGE) + "?flash=looper_started";
}

std::string system_gpio_looper_stop(const ClientIp& ip) {
  if (!looper_request_stop()) return std::string(TOOLS_PAGE) + "?flash=looper_not_running";
  audit::audit_log(ip, "system.gpio-looper.stop", "gpio");
  return std::string(TOOLS_PAGE) + "?flash=looper_stopping";
}

nlohmann::ordered_json system_gpio_looper_state() { return looper_snapshot(); }

}  // namespace taluvex::admin::gpio_tools
