/*
 * Keeps the flag for a finished setup in one config row, read and written through the shared
 * database helpers. Both functions catch what the database throws, log it and answer false, so a
 * caller has only the result to go by.
 */
#include "admin/frame/wizard_state.hpp"

#include <string>

#include "admin/frame/admin.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin {

bool wizard_completed() {
  try {
    // Every entry route asks this: on the thread's kept connection, not a new one each time.
    const db::SharedRead q("SELECT value FROM config WHERE key = 'wizard_completed'");
    // The query above spells the key out while the write below binds WIZARD_COMPLETED_KEY; the two
    // must change together.
    if (!q->executeStep() || q->getColumn(0).isNull()) return false;
    const std::string value = text::lower(text::strip(q->getColumn(0).getString()));
    return value == "1" || value == "true" || value == "yes" || value == "on";
  } catch (const std::exception& e) {
    logger()->warn("wizard_completed read failed: {}", e.what());
    return false;
  }
}

bool mark_wizard_completed() {
  try {
    // Inserting or updating in one statement makes a repeated call harmless: it stores "1" again
    // and moves updated_at.
    db::exec(
        "INSERT INTO config(key, value, updated_at) VALUES (?, '1', ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        std::string(WIZARD_COMPLETED_KEY), clock::now_unix());
    return true;
  } catch (const std::exception& e) {
    logger()->error("mark_wizard_completed failed: {}", e.what());
    return false;
  }
}

}  // namespace taluvex::admin
