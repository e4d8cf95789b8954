/*
 * Stores the operator's actions as rows of the audit_log table. audit_log turns the target and
 * details into text and inserts the row; both it and init_audit_log catch exceptions and log a
 * warning, so the caller's work goes on.
 */
#include "admin/frame/audit.hpp"

#include <cmath>
#include <stdexcept>

#include "admin/frame/admin.hpp"
#include "common/base/clock.hpp"
#include "common/base/db.hpp"
#include "common/base/json.hpp"
#include "common/base/json_text.hpp"

namespace taluvex::admin::audit {

namespace {

nlohmann::ordered_json to_json(const Detail::Value& value, const std::string& key) {
  return std::visit(
      [&key](const auto& held) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, and the library would write null for them without a word.
          if (!std::isfinite(held)) {
            throw std::domain_error("detail " + key + " is not a finite number");
          }
        }
        return held;
      },
      value);
}

}  // namespace

void init_audit_log() {
  try {
    SQLite::Database conn = db::open_db(false);
    // If a statement fails, the transaction is rolled back on leaving the scope, so no table is
    // left without its indexes.
    SQLite::Transaction txn(conn);
    conn.exec(AUDIT_LOG_SCHEMA_SQL);
    txn.commit();
  } catch (const std::exception& e) {
    logger()->warn("init_audit_log failed: {}", e.what());
  }
}

std::optional<std::string> details_json(const Details& details) {
  if (details.empty()) return std::nullopt;
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // A repeated key keeps its first position but takes the last value.
  for (const auto& [key, detail] : details) object[key] = to_json(detail.value(), key);
  return json_text::dumps(object);
}

void audit_log(const std::optional<std::string>& ip, std::string_view action,
               const std::optional<std::string>& target_kind, const TargetId& target_id,
               const Details& details) {
  // details_json runs inside the try, so a detail it refuses costs the row and not the action.
  try {
    db::exec(INSERT_SQL, clock::now_unix(), action, target_kind, target_id.text(),
             details_json(details), ip);
  } catch (const std::exception& e) {
    logger()->warn("audit_log failed for action={}: {}", action, e.what());
  }
}

}  // namespace taluvex::admin::audit
