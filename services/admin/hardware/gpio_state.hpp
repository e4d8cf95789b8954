// What the three GPIO tools share: one state record per tool, each under its own lock, and
// the busy check that lets one tool at a time hold the GPIO lines. The records live in this
// process only; a restart of the admin brings them back to their defaults.
//
// Every read or write of a record takes its lock, held for those field reads and writes
// alone: never across a sleep, a GPIO call, a command or a log line, and never together with
// another record's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.hpp"

namespace taluvex::admin::gpio_tools {

enum class Tool { tester, looper, finder };
// "tester", "looper", "finder": the names of the busy check and of its error keys.
std::string_view tool_name(Tool tool);

// The tool holding the GPIO tools, checked in the order tester, looper, finder (one lock
// after another); none when no tool runs.
std::optional<Tool> gpio_tool_busy();

// The busy check and the claim as one step: the tool's record turns active (with its start
// fields, started_at now) unless a tool runs or the admin is stopping. Answers the running
// tool, or none after a claim. Starts are taken one at a time, so two tools never both claim.
struct Refusal {
  std::optional<Tool> busy;  // none: the admin is stopping, or see pin_map
  bool pin_map = false;      // the pin map's save is restarting the coin daemon
};
std::optional<Refusal> claim(Tool tool);
// The pin map's save holds the tools while it restarts the coin daemon, which takes the lines
// back: claimed unless a tool runs or another save restarts the daemon; until release, every
// tool's claim is refused.
std::optional<Refusal> claim_for_pin_map();
void release_pin_map();
// Gives a claim back when the tool could not start after all: idle again, nothing else
// touched.
void unclaim(Tool tool);
// From now on every claim is refused: the admin is stopping.
void refuse_claims();

// The pin test's record ends: idle, started_at 0.
void end_test();
// Waits until no pin test holds the tools.
void wait_for_test();

// The looper's record (fields and defaults of the tools' record table).
struct LooperState {
  bool active = false;
  std::optional<unsigned> current_line;
  std::string current_label;
  std::string current_phase;
  std::int64_t phase_started_at = 0;
  std::int64_t phase_secs = 0;
  std::int64_t started_at = 0;
  std::int64_t started_monotonic_ns = 0;  // what the hard cap counts from
  bool stop_requested = false;
  bool completed = false;
  std::int64_t last_finished_at = 0;
  // What ended the last run before its time ("" when nothing did): a line that could not be
  // driven, or a coin daemon that could not be told running or not. Kept until the next claim.
  std::string error;
};
LooperState looper_state();
// The phase now beginning (phase_secs rounded half to even).
void looper_set_phase(unsigned line, std::string_view label, std::string_view phase,
                      double phase_secs);
// The end of a run: idle, the phase fields cleared, the outcome, its error and the end time
// kept.
void looper_finish(bool completed, std::string error);
// Sets stop_requested on a running looper; false when none runs.
bool looper_request_stop();
// The state route's object: the record's ten fields, then now, elapsed_total,
// elapsed_phase, phase_remaining and error ("" unless the last run failed).
nlohmann::ordered_json looper_snapshot();

struct FinderWatched {
  unsigned line = 0;
  std::string label;
};
struct FinderSkipped {
  unsigned line = 0;
  std::string label;
  std::string error;
};
// The finder keeps only this many of the newest edges: a floating or bouncing line gives
// thousands a second, and every poll sends them all.
inline constexpr std::size_t FINDER_EVENTS_KEPT = 1000;
struct FinderStop {
  bool stop_requested = false;
  std::int64_t started_monotonic_ns = 0;
};
// Whether a run begun at started_monotonic_ns is past its hard cap: strictly more than cap_s
// whole seconds on the monotonic clock, so that a wall clock set back while the page is closed
// does not keep a line driven or watched for the length of the step.
bool past_hard_cap(std::int64_t started_monotonic_ns, std::int64_t cap_s);
FinderStop finder_stop_fields();
void finder_publish_lines(std::vector<FinderWatched> watched, std::vector<FinderSkipped> skipped);
// One edge read at ts_unix on line; the oldest is dropped beyond FINDER_EVENTS_KEPT.
void finder_add_event(unsigned line, std::int64_t ts_unix);
// Why the run ended before its time (the chip would not open): kept until the next claim.
void finder_fail(std::string error);
// The end of a run: idle, the end time set; the run's start and lists stay for the page.
void finder_finish();
bool finder_request_stop();
std::size_t finder_event_count();
// The state route's object: active, started_at, stop_requested, events, skipped, watched,
// last_finished_at, now, elapsed_total, error ("" unless the last run failed); as the JSON text the route sends, and parsed.
std::string finder_snapshot_text();
nlohmann::ordered_json finder_snapshot();

// The label of a header line; "line " and the offset for any other.
std::string line_label(unsigned line);

// A line as the logs name it: its pin name on a board with the pin header ("PA7"), "line "
// and the offset on a computer without one (an x86 server has only its GPIO chip's numbers)
// and for a line off the header.
std::string line_name(unsigned line);

// Every record back to its defaults and claims allowed again, as at the admin's start.
void reset();

}  // namespace taluvex::admin::gpio_tools
