// The CSV downloads: fields quoted only when they hold a comma, a quote, CR or LF (inner
// quotes doubled), CR LF after every record, a null as an empty field; UTF-8 without a BOM.
// A text value that a spreadsheet would take for a formula (it begins with =, +, -, @, a tab
// or CR; a voucher code a board made may) is written with a leading ', so that opening the
// file never runs it; numbers stay numbers.
// A download streams: its records are written in chunks of about CHUNK_BYTES while the
// client reads, so a year of sales never sits whole in memory.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/response.hpp"

namespace taluvex::admin::csv {

inline constexpr std::size_t CHUNK_BYTES = std::size_t{64} * 1024;

using Record = std::vector<std::optional<std::string>>;

void append_field(std::string& out, std::string_view field);
void append_record(std::string& out, const Record& record);

// The next record, none after the last; throws when the rows cannot be read.
using RowSource = std::function<std::optional<Record>()>;

// The rows of a prepared statement on its own connection (every column as text, a text value
// guarded as above, NULL as none); both close after the last row, or when the source goes.
RowSource statement_rows(std::unique_ptr<SQLite::Database> conn,
                         std::unique_ptr<SQLite::Statement> q);

// A 200 download named file_name ("attachment; filename=\"...\""): the header row, then the
// source's records. The first record is read here: when that fails, failure_line is logged
// with the error and the file holds the header row alone. A failure later is logged the same
// way and ends the transfer without its last chunk, so the client sees an incomplete download
// rather than a short file that looks whole.
web::Response download(const std::string& file_name, const Record& header, RowSource rows,
                       const std::string& failure_line);

}  // namespace taluvex::admin::csv
