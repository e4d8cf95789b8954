// A result row as template values: every column under its name, integers as numbers, text as
// text, NULL as null.
#pragma once

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <string>

#include "common/base/json.hpp"

namespace taluvex::admin {

inline nlohmann::json column_json(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  if (column.isInteger()) return column.getInt64();
  if (column.isFloat()) return column.getDouble();
  return column.getString();
}

inline nlohmann::json row_values(const SQLite::Statement& q) {
  nlohmann::json row = nlohmann::json::object();
  for (int i = 0; i < q.getColumnCount(); ++i) row[q.getColumnName(i)] = column_json(q.getColumn(i));
  return row;
}

// A text column's value from such a row, "" for NULL.
inline std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace taluvex::admin
