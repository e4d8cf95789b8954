// The history of the box's attempts to report its sales upstream, and what the Sales Sync
// page shows: the attempts, a one-glance status (failing since when, how many sales wait)
// and the sales with their delivery state (read from sale_records' acked_at).
//
// Consecutive identical failures fold into one row whose attempt count grows, so a long
// outage stays one line and the table does not grow with every retry; a success always gets
// a row of its own. The newest MAX_ROWS rows are kept. Every function is best-effort and
// returns normally: reporting on the reporting must never break the reporter or the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/config/schema.hpp"

namespace taluvex::report_log {

inline constexpr std::int64_t MAX_ROWS = 400;
inline constexpr const char* KIND_REPORT = "heartbeat";  // a contact that carries sales
inline constexpr std::size_t TRIGGER_MAX = 20;            // code points
inline constexpr std::size_t ERROR_MAX = 300;             // code points
// The coin daemon's schema creates the table from the same definition.
inline const char* const& SCHEMA_SQL = schema::REPORT_LOG_SQL;

// One attempt as record takes it, beyond its kind and outcome.
struct AttemptDetails {
  std::string trigger{};  // "interval", "sales", "signal", "retry" or "startup"; not checked
  std::int64_t events_sent = 0;
  std::int64_t events_acked = 0;
  std::int64_t queued_after = 0;
  std::string error{};                // trimmed and cut to ERROR_MAX
  std::optional<std::int64_t> now{};  // the current time when absent
};

struct Attempt {
  std::int64_t id = 0;
  std::string kind;
  std::string trigger;
  std::int64_t first_at = 0;
  std::int64_t last_at = 0;
  std::int64_t attempts = 1;
  bool ok = false;
  std::int64_t events_sent = 0;
  std::int64_t events_acked = 0;
  std::int64_t queued_after = 0;
  std::string error;
  bool operator==(const Attempt&) const = default;
};

// Times are unix seconds, 0 for never; the failing fields are set only while the newest
// attempt is a failure.
struct Status {
  std::int64_t pending = 0;
  std::int64_t synced = 0;
  std::int64_t last_ok_at = 0;
  std::int64_t last_attempt_at = 0;
  bool failing = false;
  std::int64_t failing_since = 0;
  std::int64_t fail_attempts = 0;
  std::string last_error;
  std::int64_t oldest_pending_at = 0;
  bool operator==(const Status&) const = default;
};

struct SaleState {
  std::int64_t event_id = 0;
  std::int64_t ts_unix = 0;
  std::string code;
  std::int64_t pesos = 0;
  std::int64_t minutes = 0;
  std::string kind;
  std::optional<std::int64_t> acked_at;  // absent while pending
  bool synced = false;
  std::string tlx_id;
  bool operator==(const SaleState&) const = default;
};

struct SalesCounts {
  std::int64_t all = 0;
  std::int64_t pending = 0;
  std::int64_t synced = 0;
  bool operator==(const SalesCounts&) const = default;
};

// Creates the table and its index if absent.
void init();

// Records one contact attempt. A failure folds into the newest row when that row is a
// failure of the same kind with the same (trimmed, cut) error text; anything else is a new
// row, after which the oldest rows beyond MAX_ROWS go in the same transaction.
void record(const std::string& kind, bool ok, const AttemptDetails& details = {});

// Newest first. limit and offset are bound as given: a negative limit is every row, a
// negative offset counts as 0.
std::vector<Attempt> recent(std::int64_t limit = 50, std::int64_t offset = 0);
std::int64_t count();

// The sales figures count only the identifier's sales when one is given and not empty.
// Sales and attempts are read apart: a sales table that cannot be read leaves its three
// figures at 0 and never hides a failing reporter.
Status status(const std::optional<std::string>& tlx_id = std::nullopt);

// Newest sale first (ts_unix, then event_id). only: "pending", "synced", anything else all.
std::vector<SaleState> sales_with_state(std::int64_t limit = 50, std::int64_t offset = 0,
                                        const std::string& only = "all");
SalesCounts sales_counts();

}  // namespace taluvex::report_log
