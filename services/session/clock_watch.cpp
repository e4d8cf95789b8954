/*
 * Detects that the wall clock was set by comparing its distance from the monotonic clock with the
 * one stored in a one-row table. watch_clock first compares over a kept connection; only a new
 * boot, a missing base or a step opens a write transaction. There the step is measured again,
 * shift_deadlines moves the rows and the new base is stored, in one commit. init_clock_base has to
 * have made the table before.
 */
#include "session/clock_watch.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/access/abuse.hpp"
#include "common/access/guest_grants.hpp"
#include "common/access/voucher_life.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/lan/lan_guard.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

namespace {

struct Base {
  std::string boot_id;
  std::int64_t offset_s = 0;  // wall clock less monotonic clock
};

constexpr const char* READ_BASE = "SELECT boot_id, offset_s FROM clock_base WHERE id = 1";

std::optional<Base> base_of(SQLite::Statement& q) {
  if (!q.executeStep()) return std::nullopt;
  return Base{q.getColumn(0).getString(), q.getColumn(1).getInt64()};
}

std::optional<Base> stored_base(SQLite::Database& conn) {
  SQLite::Statement q(conn, READ_BASE);
  return base_of(q);
}

// On the thread's kept connection: the look of every pass costs no open.
std::optional<Base> kept_base() {
  db::SharedRead q(READ_BASE);
  return base_of(*q);
}

void store_base(SQLite::Database& conn, const Base& base) {
  db::statement(conn,
                "INSERT INTO clock_base (id, boot_id, offset_s) VALUES (1, ?, ?) "
                "ON CONFLICT (id) DO UPDATE SET boot_id = excluded.boot_id, "
                "offset_s = excluded.offset_s",
                base.boot_id, base.offset_s)
      .exec();
}

// The step from base to offset in this boot; 0 within the tolerance, or when the base is
// another boot's (the monotonic clock began again) or missing.
std::int64_t step_since(const std::optional<Base>& base, const Base& now) {
  if (!base || base->boot_id != now.boot_id) return 0;
  // A stored offset of 1000 and one of 4600 now are a step of +3600: the clock was set an hour
  // forward.
  const std::int64_t step = now.offset_s - base->offset_s;
  return std::abs(step) > clock::STEP_TOLERANCE_S ? step : 0;
}

}  // namespace

void init_clock_base() {
  db::exec(
      "CREATE TABLE IF NOT EXISTS clock_base (id INTEGER PRIMARY KEY CHECK (id = 1), "
      "boot_id TEXT NOT NULL, offset_s INTEGER NOT NULL)");
}

std::string shift_deadlines(SQLite::Database& conn, std::int64_t step_s) {
  const int vouchers = voucher_life::shift_deadlines(conn, step_s);
  const int grants = guest_grants::shift_deadlines(conn, step_s);
  const int throttled = abuse::shift_stamps(conn, step_s);
  const bool lan = lan_guard::shift_deadline(conn, step_s);
  return fmt::format(
      "wall clock set {:+d}s: deadlines moved with it ({}, {}, {} of the abuse throttle{})",
      step_s, text::count_of(vouchers, "voucher", "vouchers"),
      text::count_of(grants, "grant", "grants"), text::count_of(throttled, "row", "rows"),
      lan ? ", the pending LAN change" : "");
}

ClockCheck watch_clock() {
  const double wall = clock::now();
  const std::int64_t monotonic_ns = clock::monotonic_ns();
  ClockCheck check{static_cast<std::int64_t>(std::floor(wall)), 0};
  // Rounded to whole seconds: a wall clock of 5000.4 with the monotonic clock at 200.1 gives 4800.
  Base now{"", std::llround(wall - static_cast<double>(monotonic_ns) / 1e9)};
  try {
    now.boot_id = std::string(text::strip(files::read_all(BOOT_ID_PATH)));
    const std::optional<Base> seen = kept_base();
    // step_since also answers 0 for another boot, so the boot id is compared here too; otherwise a
    // new boot's base would not be stored. Returning keeps the old base, so small drifts add up
    // against it until they pass the tolerance and count as one step.
    if (seen && seen->boot_id == now.boot_id && step_since(seen, now) == 0) return check;
    SQLite::Database conn = db::open_db(false);
    auto tx = db::begin_immediate(conn);
    // Measured again from the base read inside the write transaction: if another connection stored
    // a newer one after the first look, the deadlines are not moved twice.
    const std::int64_t step = step_since(stored_base(conn), now);
    std::string line;
    if (step != 0) line = shift_deadlines(conn, step);
    store_base(conn, now);
    tx.commit();
    if (step != 0) logger()->warn(line);
    // Set only after the commit, so a failure before it reports step 0.
    check.step_s = step;
  } catch (const std::exception& e) {
    logger()->error("clock watch failed (continuing): {}", e.what());
  }
  return check;
}

}  // namespace taluvex::session
