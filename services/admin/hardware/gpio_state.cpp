/*
 * Holds the in-memory records of the three GPIO tools and decides which of them may start. A start
 * passes through claim, which tests the refusal flags and the records and then marks one record
 * active, all under the claim lock. The run then reports its progress through the setters, and a
 * finish call turns its record idle. Pages get snapshots: fields are copied under the record's
 * lock, and the answer is put together after it is released. The claim lock comes first and record
 * locks are taken one at a time inside it, so no function here may take it while holding a record
 * lock.
 */
#include "admin/hardware/gpio_state.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "admin/frame/constants.hpp"
#include "common/base/clock.hpp"
#include "common/base/text.hpp"
#include "common/config/hardware.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin::gpio_tools {

namespace {

// claim fills this by position as {true, now}, so the order of the fields matters.
struct TesterState {
  bool active = false;
  std::int64_t started_at = 0;
};

// An event keeps its JSON text from the moment it is read: a page polls the whole list every
// second, and building a thousand JSON objects per poll made the polls cost milliseconds.
struct FinderEvent {
  std::string text;
};

struct FinderState {
  bool active = false;
  std::int64_t started_at = 0;
  // finder_stop_fields hands this out for measuring the length of the run; started_at is wall
  // clock time and serves the page's figures.
  std::int64_t started_monotonic_ns = 0;
  bool stop_requested = false;
  std::deque<FinderEvent> events;
  // The events joined as an answer carries them: made by the first poll after a change and
  // shared by every poll until the next change, so that a poll copies one text, not a
  // thousand.
  std::shared_ptr<const std::string> events_text;
  std::vector<FinderSkipped> skipped;
  std::vector<FinderWatched> watched;
  std::int64_t last_finished_at = 0;
  // What ended the run early, "" when nothing did: the page says so, not just "idle".
  std::string error;
};

std::mutex g_tester_lock;
// Goes with g_tester_lock: end_test notifies it and wait_for_test sleeps on it.
std::condition_variable g_tester_idle;
TesterState g_tester_state;
std::mutex g_looper_lock;
LooperState g_looper_state;
std::mutex g_pulse_finder_lock;
FinderState g_pulse_finder_state;

// Taken around a busy check and its claim, before any record lock: two starts never
// interleave between the check and the claim.
std::mutex g_claim_lock;
// Both flags are read and written under g_claim_lock. This one stays set until reset, while
// g_pin_map_restarting goes back with release_pin_map.
bool g_claims_refused = false;
bool g_pin_map_restarting = false;

// The flag comes in by reference so that it is read after the lock is taken; passed by value, it
// would be read by the caller without the lock.
bool is_active(std::mutex& lock, const bool& active) {
  std::lock_guard guard(lock);
  return active;
}

// A start of 0 means "not begun" and gives 0 instead of the whole Unix time: since(1000, 940) is
// 60, since(1000, 0) is 0.
std::int64_t since(std::int64_t now, std::int64_t start) { return start != 0 ? now - start : 0; }

}  // namespace

std::string_view tool_name(Tool tool) {
  switch (tool) {
    case Tool::tester:
      return "tester";
    case Tool::looper:
      return "looper";
    case Tool::finder:
      return "finder";
  }
  return "";
}

// The answer can be out of date as soon as it is returned. It is firm enough to act on only under
// g_claim_lock, where a tool may still end but none can start.
std::optional<Tool> gpio_tool_busy() {
  if (is_active(g_tester_lock, g_tester_state.active)) return Tool::tester;
  if (is_active(g_looper_lock, g_looper_state.active)) return Tool::looper;
  if (is_active(g_pulse_finder_lock, g_pulse_finder_state.active)) return Tool::finder;
  return std::nullopt;
}

// A refusal leaves every record as it was. With the looper running, claim(Tool::finder) returns
// Refusal{Tool::looper}; when claims are refused for good, it returns an empty Refusal, which
// refusal_key turns into "server".
std::optional<Refusal> claim(Tool tool) {
  std::lock_guard guard(g_claim_lock);
  if (g_claims_refused) return Refusal{};
  if (g_pin_map_restarting) return Refusal{std::nullopt, true};
  if (const auto busy = gpio_tool_busy()) return Refusal{busy};
  const std::int64_t now = clock::now_unix();
  const std::int64_t now_monotonic_ns = clock::monotonic_ns();
  switch (tool) {
    case Tool::tester: {
      std::lock_guard lock(g_tester_lock);
      g_tester_state = {true, now};
      break;
    }
    case Tool::looper: {
      // The phase fields keep what the last run's end left.
      std::lock_guard lock(g_looper_lock);
      g_looper_state.active = true;
      g_looper_state.started_at = now;
      g_looper_state.started_monotonic_ns = now_monotonic_ns;
      g_looper_state.stop_requested = false;
      g_looper_state.completed = false;
      g_looper_state.error.clear();
      break;
    }
    case Tool::finder: {
      std::lock_guard lock(g_pulse_finder_lock);
      g_pulse_finder_state.active = true;
      g_pulse_finder_state.started_at = now;
      g_pulse_finder_state.started_monotonic_ns = now_monotonic_ns;
      g_pulse_finder_state.stop_requested = false;
      g_pulse_finder_state.events = {};
      // Must go together with the events: a joined text left from the former run would be served
      // by the next poll. last_finished_at is not cleared, so the page still has the end of the
      // former run.
      g_pulse_finder_state.events_text.reset();
      g_pulse_finder_state.skipped = {};
      g_pulse_finder_state.watched = {};
      g_pulse_finder_state.error.clear();
      break;
    }
  }
  return std::nullopt;
}

// Sets its flag under the same lock that claim tests it under, so a tool start either came first
// and is reported busy here, or comes later and is refused. After a success the caller must reach
// release_pin_map on its error paths too, or the tools stay refused.
std::optional<Refusal> claim_for_pin_map() {
  std::lock_guard guard(g_claim_lock);
  if (g_pin_map_restarting) return Refusal{std::nullopt, true};
  if (const auto busy = gpio_tool_busy()) return Refusal{busy};
  g_pin_map_restarting = true;
  return std::nullopt;
}

void release_pin_map() {
  std::lock_guard guard(g_claim_lock);
  g_pin_map_restarting = false;
}

// Unlike the finish calls, this records no end time, since no run took place. The tester goes
// through end_test so that a thread in wait_for_test is woken.
void unclaim(Tool tool) {
  switch (tool) {
    case Tool::tester:
      end_test();
      break;
    case Tool::looper: {
      std::lock_guard lock(g_looper_lock);
      g_looper_state.active = false;
      g_looper_state.stop_requested = false;
      break;
    }
    case Tool::finder: {
      std::lock_guard lock(g_pulse_finder_lock);
      g_pulse_finder_state.active = false;
      g_pulse_finder_state.stop_requested = false;
      break;
    }
  }
}

void refuse_claims() {
  std::lock_guard guard(g_claim_lock);
  g_claims_refused = true;
}

void end_test() {
  {
    std::lock_guard lock(g_tester_lock);
    g_tester_state = {};
  }
  // Notified after the lock is released, so a woken waiter does not run straight into it. The
  // state was changed under the lock, so no waiter can miss the change.
  g_tester_idle.notify_all();
}

// Returns at once when no test is active. Another test could start right afterwards unless claims
// are refused first, as stop_all does.
void wait_for_test() {
  std::unique_lock lock(g_tester_lock);
  g_tester_idle.wait(lock, [] { return !g_tester_state.active; });
}

LooperState looper_state() {
  std::lock_guard lock(g_looper_lock);
  return g_looper_state;
}

// The fields change under one lock, so a poll never sees one line's label with another's phase. A
// phase_secs of 2.5 is stored as 2, and 3.5 as 4.
void looper_set_phase(unsigned line, std::string_view label, std::string_view phase,
                      double phase_secs) {
  const std::int64_t now = clock::now_unix();
  const auto secs = static_cast<std::int64_t>(text::round_to(phase_secs, 0));
  std::lock_guard lock(g_looper_lock);
  g_looper_state.current_line = line;
  g_looper_state.current_label = label;
  g_looper_state.current_phase = phase;
  g_looper_state.phase_started_at = now;
  g_looper_state.phase_secs = secs;
}

// With phase_started_at and phase_secs at 0, an idle snapshot shows 0 for both elapsed_phase and
// phase_remaining. started_at is left as it was.
void looper_finish(bool completed, std::string error) {
  const std::int64_t now = clock::now_unix();
  std::lock_guard lock(g_looper_lock);
  LooperState& s = g_looper_state;
  s.active = false;
  s.current_line.reset();
  s.current_label.clear();
  s.current_phase.clear();
  s.phase_started_at = 0;
  s.phase_secs = 0;
  s.completed = completed;
  s.error = std::move(error);
  s.last_finished_at = now;
  s.stop_requested = false;
}

// Only raises a flag: the run has to notice it through looper_state, and the record stays active
// until looper_finish.
bool looper_request_stop() {
  std::lock_guard lock(g_looper_lock);
  if (!g_looper_state.active) return false;
  g_looper_state.stop_requested = true;
  return true;
}

// Works on one copy and one reading of the clock, so the derived figures agree. A phase of 5
// seconds begun at 1000 gives, at 1003, 3 elapsed and 2 remaining; at 1008 the remainder is held
// at 0.
nlohmann::ordered_json looper_snapshot() {
  const LooperState s = looper_state();
  const std::int64_t now = clock::now_unix();
  const std::int64_t elapsed_phase = since(now, s.phase_started_at);
  return {{"active", s.active},
          {"current_line", s.current_line ? nlohmann::ordered_json(*s.current_line)
                                          : nlohmann::ordered_json(nullptr)},
          {"current_label", s.current_label},
          {"current_phase", s.current_phase},
          {"phase_started_at", s.phase_started_at},
          {"phase_secs", s.phase_secs},
          {"started_at", s.started_at},
          {"stop_requested", s.stop_requested},
          {"completed", s.completed},
          {"last_finished_at", s.last_finished_at},
          {"now", now},
          {"elapsed_total", since(now, s.started_at)},
          {"elapsed_phase", elapsed_phase},
          {"phase_remaining", std::max<std::int64_t>(0, s.phase_secs - elapsed_phase)},
          {"error", s.error}};
}

// Reads just these two fields, so a running finder can ask often without copying its events.
FinderStop finder_stop_fields() {
  std::lock_guard lock(g_pulse_finder_lock);
  return {g_pulse_finder_state.stop_requested, g_pulse_finder_state.started_monotonic_ns};
}

bool past_hard_cap(std::int64_t started_monotonic_ns, std::int64_t cap_s) {
  constexpr std::int64_t NS_PER_S = 1'000'000'000;
  // The division drops the fraction: with a cap of 60, a run of 60.9 seconds counts as 60 and goes
  // on, and at 61 seconds it is past the cap.
  return (clock::monotonic_ns() - started_monotonic_ns) / NS_PER_S > cap_s;
}

void finder_publish_lines(std::vector<FinderWatched> watched, std::vector<FinderSkipped> skipped) {
  std::lock_guard lock(g_pulse_finder_lock);
  g_pulse_finder_state.watched = std::move(watched);
  g_pulse_finder_state.skipped = std::move(skipped);
}

// The JSON text is built before the lock is taken, which keeps the locked part short while edges
// come in fast.
void finder_add_event(unsigned line, std::int64_t ts_unix) {
  FinderEvent event{
      nlohmann::ordered_json{{"line", line}, {"label", line_label(line)}, {"ts_unix", ts_unix}}
          .dump()};
  std::lock_guard lock(g_pulse_finder_lock);
  std::deque<FinderEvent>& events = g_pulse_finder_state.events;
  events.push_back(std::move(event));
  if (events.size() > FINDER_EVENTS_KEPT) events.pop_front();
  // Only this record lets go of the joined text; a poll that already holds the shared pointer
  // keeps its own valid.
  g_pulse_finder_state.events_text.reset();
}

// Does not end the run: finder_finish must still follow, and it leaves the error in place.
void finder_fail(std::string error) {
  std::lock_guard lock(g_pulse_finder_lock);
  g_pulse_finder_state.error = std::move(error);
}

void finder_finish() {
  const std::int64_t now = clock::now_unix();
  std::lock_guard lock(g_pulse_finder_lock);
  g_pulse_finder_state.active = false;
  g_pulse_finder_state.last_finished_at = now;
  g_pulse_finder_state.stop_requested = false;
}

bool finder_request_stop() {
  std::lock_guard lock(g_pulse_finder_lock);
  if (!g_pulse_finder_state.active) return false;
  g_pulse_finder_state.stop_requested = true;
  return true;
}

std::size_t finder_event_count() {
  std::lock_guard lock(g_pulse_finder_lock);
  return g_pulse_finder_state.events.size();
}

std::string finder_snapshot_text() {
  // Filled only in part: its events stay empty on purpose, because the shared events_text stands
  // in for copying them.
  FinderState s;
  {
    std::lock_guard lock(g_pulse_finder_lock);
    FinderState& kept = g_pulse_finder_state;
    // An empty list is joined too, into an empty string, so the pointer is never null when it is
    // read below.
    if (!kept.events_text) {
      std::size_t size = kept.events.size();
      for (const FinderEvent& e : kept.events) size += e.text.size();
      std::string joined;
      joined.reserve(size);
      for (const FinderEvent& e : kept.events) {
        if (!joined.empty()) joined += ',';
        joined += e.text;
      }
      kept.events_text = std::make_shared<const std::string>(std::move(joined));
    }
    s.active = kept.active;
    s.started_at = kept.started_at;
    s.stop_requested = kept.stop_requested;
    s.events_text = kept.events_text;
    s.skipped = kept.skipped;
    s.watched = kept.watched;
    s.last_finished_at = kept.last_finished_at;
    s.error = kept.error;
  }
  const std::int64_t now = clock::now_unix();
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  for (const FinderSkipped& e : s.skipped) {
    skipped.push_back({{"line", e.line}, {"label", e.label}, {"error", e.error}});
  }
  nlohmann::ordered_json watched = nlohmann::ordered_json::array();
  for (const FinderWatched& e : s.watched) {
    watched.push_back({{"line", e.line}, {"label", e.label}});
  }
  const nlohmann::ordered_json head{
      {"active", s.active}, {"started_at", s.started_at}, {"stop_requested", s.stop_requested}};
  const nlohmann::ordered_json tail{{"skipped", std::move(skipped)},
                                    {"watched", std::move(watched)},
                                    {"last_finished_at", s.last_finished_at},
                                    {"now", now},
                                    {"elapsed_total", since(now, s.started_at)},
                                    {"error", s.error}};
  // head without its closing brace, the events, tail without its opening one: the keys in
  // the order the page reads them.
  const std::string head_text = web::json_text(head);
  const std::string tail_text = web::json_text(tail);
  std::string text;
  // The two literals add 13 characters and two braces are dropped, so 16 spare is enough.
  text.reserve(head_text.size() + s.events_text->size() + tail_text.size() + 16);
  // The splice relies on both texts starting and ending exactly with their braces, without
  // padding.
  text.append(head_text, 0, head_text.size() - 1);
  text += ",\"events\":[";
  text += *s.events_text;
  text += "],";
  text.append(tail_text, 1);
  return text;
}

// Parses every kept event again, so it costs far more than the text form.
nlohmann::ordered_json finder_snapshot() {
  return nlohmann::ordered_json::parse(finder_snapshot_text());
}

std::string line_label(unsigned line) {
  for (const HeaderLine& h : GPIO_PA_HEADER_OPTIONS) {
    if (h.line == line) return std::string(h.label);
  }
  return "line " + std::to_string(line);
}

// Cuts the label at its first space, so one beginning "PA7 " gives "PA7"; a label without a space
// is kept whole.
std::string line_name(unsigned line) {
  if (hardware::supports_vendo()) {
    for (const HeaderLine& h : GPIO_PA_HEADER_OPTIONS) {
      if (h.line == line) return std::string(h.label.substr(0, h.label.find(' ')));
    }
  }
  return "line " + std::to_string(line);
}

// Changes only the records: a thread still running is not stopped. end_test also wakes a waiter.
void reset() {
  {
    std::lock_guard guard(g_claim_lock);
    g_claims_refused = false;
    g_pin_map_restarting = false;
  }
  end_test();
  {
    std::lock_guard lock(g_looper_lock);
    g_looper_state = {};
  }
  std::lock_guard lock(g_pulse_finder_lock);
  g_pulse_finder_state = {};
}

}  // namespace taluvex::admin::gpio_tools
