/*
 * Turns database rows into CSV text and sends them as a download. statement_rows wraps a statement
 * in a source that gives one record per call; download pulls the first record before it chooses
 * between a plain response and a stream, and the stream then holds one record in hand while it
 * fills each chunk. The guard against formulas sits in statement_rows and covers its text columns
 * only, so a source built elsewhere has to apply its own.
 */
#include "admin/sales/csv.hpp"

#include <utility>

#include "admin/frame/admin.hpp"

namespace taluvex::admin::csv {

namespace {

// The text as a cell a spreadsheet shows as text.
std::string spreadsheet_text(std::string text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(text.begin(), '\'');
  }
  return text;
}

}  // namespace

void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  // The field 5" pipe, long becomes "5"" pipe, long".
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_record(std::string& out, const Record& record) {
  bool first = true;
  for (const std::optional<std::string>& field : record) {
    if (!first) out += ',';
    first = false;
    // A null adds nothing after its comma, so "a", null, "c" gives a,,c and the columns stay
    // aligned.
    if (field) append_field(out, *field);
  }
  out += "\r\n";
}

RowSource statement_rows(std::unique_ptr<SQLite::Database> conn,
                         std::unique_ptr<SQLite::Statement> q) {
  struct Open {
    std::unique_ptr<SQLite::Database> conn;
    std::unique_ptr<SQLite::Statement> q;
  };
  // Shared because std::function needs a callable that can be copied, which one holding unique_ptr
  // members is not.
  auto open = std::make_shared<Open>(Open{std::move(conn), std::move(q)});
  return [open]() -> std::optional<Record> {
    // Once the rows have run out, further calls answer none again instead of stepping a closed
    // statement.
    if (!open->q) return std::nullopt;
    if (!open->q->executeStep()) {
      // The statement goes before the connection it was prepared on; the member order in Open
      // gives the same order when the source is dropped early.
      open->q.reset();
      open->conn.reset();
      return std::nullopt;
    }
    Record record;
    const int n = open->q->getColumnCount();
    record.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const SQLite::Column column = open->q->getColumn(i);
      if (column.isNull()) {
        record.emplace_back();
      } else if (column.isInteger() || column.isFloat()) {
        record.emplace_back(column.getString());
      } else {
        record.emplace_back(spreadsheet_text(column.getString()));
      }
    }
    return record;
  };
}

web::Response download(const std::string& file_name, const Record& header, RowSource rows,
                       const std::string& failure_line) {
  std::string first;
  append_record(first, header);
  std::optional<Record> next;
  try {
    next = rows();
  } catch (const std::exception& e) {
    logger()->error(fmt::runtime(failure_line), e.what());
    next.reset();
  }
  web::Response response;
  if (!next) {
    response = web::plain_text(200, std::move(first));
    response.set_header("Content-Type", "text/csv; charset=utf-8");
  } else {
    struct Stream {
      std::string pending;
      std::optional<Record> next;
      RowSource rows;
      std::string failure_line;
    };
    auto state = std::make_shared<Stream>(
        Stream{std::move(first), std::move(next), std::move(rows), failure_line});
    response = web::stream("text/csv; charset=utf-8", [state](std::string& out) {
      // Ends the stream only when no record is in hand and no text is waiting.
      if (!state->next && state->pending.empty()) return false;
      // The size is checked before a record is added, so a chunk may exceed CHUNK_BYTES by part of
      // its last record.
      while (state->next && state->pending.size() < CHUNK_BYTES) {
        append_record(state->pending, *state->next);
        try {
          state->next = state->rows();
        } catch (const std::exception& e) {
          logger()->error(fmt::runtime(state->failure_line), e.what());
          state->rows = nullptr;
          throw;
        }
      }
      if (!state->next) state->rows = nullptr;  // the connection closes now, not with the stream
      out += state->pending;
      state->pending.clear();
      return true;
    });
  }
  response.set_header("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  return response;
}

}  // namespace taluvex::admin::csv
