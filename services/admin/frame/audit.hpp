// The audit log: one row in audit_log for each action of the operator. A side channel: a
// write that fails is logged and never changes the action or its answer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace taluvex::admin::audit {

inline constexpr const char* AUDIT_LOG_SCHEMA_SQL = R"(
CREATE TABLE IF NOT EXISTS audit_log (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    ts_unix      INTEGER NOT NULL,
    actor        TEXT    NOT NULL,
    action       TEXT    NOT NULL,
    target_kind  TEXT,
    target_id    TEXT,
    details_json TEXT,
    ip           TEXT
);

CREATE INDEX IF NOT EXISTS idx_audit_log_ts     ON audit_log(ts_unix);
CREATE INDEX IF NOT EXISTS idx_audit_log_action ON audit_log(action);
)";

inline constexpr const char* INSERT_SQL =
    "INSERT INTO audit_log(ts_unix, actor, action, target_kind,                        "
    "target_id, details_json, ip) VALUES (?, 'owner', ?, ?, ?, ?, ?)";

// A named value of an action: text, a whole number, a real number, a boolean, a list of texts
// or none.
class Detail {
 public:
  using Value = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string,
                             std::vector<std::string>>;

  Detail(std::nullptr_t) : value_(nullptr) {}
  Detail(std::nullopt_t) : value_(nullptr) {}
  Detail(bool b) : value_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Detail(T n) : value_(static_cast<std::int64_t>(n)) {}
  Detail(double d) : value_(d) {}
  Detail(std::string s) : value_(std::move(s)) {}
  Detail(const char* s) : value_(std::string(s)) {}
  Detail(std::string_view s) : value_(std::string(s)) {}
  Detail(std::vector<std::string> list) : value_(std::move(list)) {}
  template <typename T>
  Detail(const std::optional<T>& v) : Detail(v ? Detail(*v) : Detail(nullptr)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// In the order the caller names them.
using Details = std::vector<std::pair<std::string, Detail>>;

// The object acted on: text, a whole number (stored in decimal) or none.
class TargetId {
 public:
  TargetId() = default;
  TargetId(std::nullopt_t) {}
  TargetId(std::string s) : text_(std::move(s)) {}
  TargetId(const char* s) : text_(s) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) TargetId(T n)
      : text_(std::to_string(static_cast<std::int64_t>(n))) {}

  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// Creates the table and its indexes when missing. Never throws: a failure is a WARNING.
void init_audit_log();

// The details as one JSON object (", " and ": ", raw UTF-8, reals with their decimal point);
// none without details. Throws std::domain_error for a value without a JSON form (a real
// that is not finite).
std::optional<std::string> details_json(const Details& details);

// Appends one row for the action: now, actor "owner", the client address ip (none when the
// request had none). Never throws: a failure is a WARNING and no row.
void audit_log(const std::optional<std::string>& ip, std::string_view action,
               const std::optional<std::string>& target_kind = std::nullopt,
               const TargetId& target_id = {}, const Details& details = {});

}  // namespace taluvex::admin::audit
