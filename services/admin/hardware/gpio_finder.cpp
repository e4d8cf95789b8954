/*
 * Runs a pulse finder session on its own thread. A start request claims the tool and gives the
 * thread a copy of the slot wiring; the thread then stops the coin daemon, opens the chip,
 * requests the header lines and records falling edges until a stop or the time cap. The thread and
 * the web requests meet only in the shared finder record, which carries the stop request one way
 * and lines, events and errors the other. The order at the end matters: lines released, chip
 * closed, daemon given back, record set idle.
 */
#include "admin/hardware/gpio_finder.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "admin/frame/admin.hpp"
#include "admin/frame/audit.hpp"
#include "admin/frame/constants.hpp"
#include "admin/hardware/gpio_handoff.hpp"
#include "common/base/clock.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin::gpio_tools {

namespace {

using namespace std::chrono_literals;

// One wait on a request: it paces the loop and bounds how late a stop is seen.
constexpr auto EDGE_WAIT = 250ms;
// An edge line is logged at most this often per line: a bouncing line must not flood the log.
constexpr std::int64_t EDGE_LOG_INTERVAL_NS = 1'000'000'000;

// The record is read anew on each call, because the operator's stop can arrive at any time from a
// web request. The cap counts from the monotonic start stamp, so setting the wall clock neither
// shortens nor extends a run.
bool pulse_finder_should_stop(const std::stop_token& stop) {
  if (stop.stop_requested()) return true;
  const FinderStop s = finder_stop_fields();
  if (s.stop_requested) return true;
  return past_hard_cap(s.started_monotonic_ns, PULSE_FINDER_HARD_CAP_SECS);
}

// The requests the worker holds, in the order made: the one bulk request, or one per line
// that could be requested; with the number of lines skipped.
struct Owned {
  std::vector<gpio::RequestId> requests;
  // Counted apart from requests, since a bulk request is one id for many lines.
  std::size_t watched = 0;
  std::size_t skipped = 0;
};

constexpr const char* SLOT_LINE_LEFT_OFF = "powers the coin slot: left unrequested";

// Tries one request for every line but the slot's and, if that throws, one request per line, so
// that a busy line costs only itself. Were there ten header lines, one the slot's and one busy,
// the fallback would return 8 requests, 8 watched and 2 skipped.
Owned request_lines(gpio::GpioBackend& chip, const SlotWiring& wiring) {
  std::vector<unsigned> offsets;
  std::vector<FinderWatched> all;
  std::vector<FinderSkipped> slot;
  for (const HeaderLine& h : GPIO_PA_HEADER_OPTIONS) {
    if (h.line == wiring.line) {
      slot.push_back({h.line, std::string(h.label), SLOT_LINE_LEFT_OFF});
      continue;
    }
    offsets.push_back(h.line);
    all.push_back({h.line, std::string(h.label)});
  }
  try {
    const gpio::RequestId bulk =
        chip.request_falling_edges_pull_up(offsets, "taluvex-pulse-finder");
    finder_publish_lines(std::move(all), slot);
    // Counted from offsets, because all has already been moved into the record.
    return {{bulk}, offsets.size(), slot.size()};
  } catch (const std::exception& e) {
    logger()->warn("pulse finder: bulk request failed ({}); falling back to per-line", e.what());
  }
  std::vector<gpio::RequestId> owned;
  std::vector<FinderWatched> watched;
  std::vector<FinderSkipped> skipped;
  for (const HeaderLine& h : GPIO_PA_HEADER_OPTIONS) {
    if (h.line == wiring.line) {
      skipped.push_back({h.line, std::string(h.label), SLOT_LINE_LEFT_OFF});
      continue;
    }
    try {
      owned.push_back(chip.request_falling_edges_pull_up(
          {h.line}, fmt::format("taluvex-pulse-finder-{}", h.line)));
      watched.push_back({h.line, std::string(h.label)});
    } catch (const std::exception& e) {
      skipped.push_back({h.line, std::string(h.label), e.what()});
    }
  }
  // The sizes are taken before the next line moves both lists away.
  Owned out{std::move(owned), watched.size(), skipped.size()};
  finder_publish_lines(std::move(watched), std::move(skipped));
  return out;
}

class EdgeLog {
 public:
  // A suppressed edge does not move the stamp, so a line that never stops bouncing is still logged
  // about once a second: edges at 0, 0.4, 0.9 and 1.1 s give lines at 0 and 1.1 s.
  void edge(unsigned line) {
    const std::int64_t now = clock::monotonic_ns();
    const auto it = last_.find(line);
    if (it != last_.end() && now - it->second < EDGE_LOG_INTERVAL_NS) return;
    last_[line] = now;
    logger()->info("pulse finder: edge on {}", line_name(line));
  }

 private:
  std::map<unsigned, std::int64_t> last_;
};

void listen(gpio::GpioBackend& chip, const std::stop_token& stop, const SlotWiring& wiring) {
  const Owned owned = request_lines(chip, wiring);
  logger()->info("pulse finder: listening on {} line(s) ({} skipped)", owned.watched,
                 owned.skipped);
  EdgeLog edge_log;
  while (!pulse_finder_should_stop(stop)) {
    bool waited = false;
    for (const gpio::RequestId request : owned.requests) {
      // With one request per line the waits add up: 20 quiet requests take about 5 s a round, so
      // the stop is checked before each wait and not just once a round.
      if (pulse_finder_should_stop(stop)) break;
      try {
        const bool pending = chip.wait_edges(request, EDGE_WAIT);
        // Set even when no edge came, as a wait that timed out has already paced the loop.
        waited = true;
        if (!pending) continue;
        for (const gpio::EdgeEvent& edge : chip.read_edges(request)) {
          finder_add_event(edge.offset, clock::now_unix());
          edge_log.edge(edge.offset);
        }
      } catch (const std::exception& e) {
        logger()->warn("pulse finder: read error: {}", e.what());
      }
    }
    // Nothing to wait on, or every wait failed at once: a pause instead of a spin.
    if (!waited) clock::sleep_for(EDGE_WAIT);
  }
  for (const gpio::RequestId request : owned.requests) chip.release(request);
}

}  // namespace

void pulse_finder_thread(const std::stop_token& stop, const SlotWiring& wiring) {
  logger()->info("pulse finder: starting");
  HandOff handoff("finder", {"pulse finder: stop taluvex-coin failed: {}",
                             "pulse finder: restart taluvex-coin failed: {}"});
  bool failed = false;
  try {
    handoff.take();
    const auto chip = open_chip();
    try {
      listen(*chip, stop, wiring);
    } catch (...) {
      // Closed before the error travels on, so that the chip is shut when the daemon is started
      // again.
      chip->close_chip();
      throw;
    }
    chip->close_chip();
  } catch (const std::exception& e) {
    logger()->error("pulse finder: fatal error: {}", e.what());
    finder_fail(e.what());
    failed = true;
  }
  // Called here rather than left to the destructor, which would run only after finder_finish() and
  // let the record read idle while the daemon is still stopped.
  handoff.give_back();
  // Logged before the state says idle, so whoever sees the finder idle finds its last line. A
  // run that failed was told as such, not as done.
  if (!failed) {
    logger()->info("pulse finder: done ({} captured)",
                   text::count_of(finder_event_count(), "event", "events"));
  }
  finder_finish();
}

std::string system_pulse_finder_start(const ClientIp& ip) {
  const auto claimed = claim_tool(Tool::finder);
  if (const auto* refused = std::get_if<std::string>(&claimed)) return *refused;
  const SlotWiring wiring = std::get<SlotWiring>(claimed);
  if (!start_thread(Tool::finder, "pulse-finder", [wiring](const std::stop_token& stop) {
        pulse_finder_thread(stop, wiring);
      })) {
    // No thread runs, so nothing else would end the claim.
    unclaim(Tool::finder);
    return std::string(TOOLS_PAGE) + "?error=server";
  }
  audit::audit_log(ip, "system.pulse-finder.start", "gpio");
  return std::string(TOOLS_PAGE) + "?flash=pulse_finder_started";
}

std::string system_pulse_finder_stop(const ClientIp& ip) {
  if (!finder_request_stop()) return std::string(TOOLS_PAGE) + "?flash=pulse_finder_not_running";
  audit::audit_log(ip, "system.pulse-finder.stop", "gpio");
  return std::string(TOOLS_PAGE) + "?flash=pulse_finder_stopping";
}

nlohmann::ordered_json system_pulse_finder_state() { return finder_snapshot(); }

}  // namespace taluvex::admin::gpio_tools
