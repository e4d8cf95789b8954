#include "admin/wizard_state.hpp"

#include <string>

#include "admin/admin.hpp"
#include "common/base/db.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin {

bool wizard_completed() {
  try {
    // Every entry route asks this: on the thread's kept connection, not a new one each time.
    const db::SharedRead q("SELECT value FROM config WHERE key = 'wizard_completed'");
    if (!q->executeStep() || q->getColumn(0).isNull()) return false;
    const std::string value = text::lower(text::strip(q->getColumn(0).getString()));
    return value == "1" || value == "true" || value == "yes" || value == "on";
  } catch (const std::exception& e) {
    logger()->warn("wizard_completed read failed: {}", e.what());
    return false;
  }
}

}  // namespace taluvex::admin
