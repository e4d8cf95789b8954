// The init of the records' own tables, shared by the modules of this folder.
#pragma once

#include <spdlog/logger.h>

#include <string_view>

#include "common/base/fmt.hpp"

namespace taluvex::records {

// Runs a script of CREATE ... IF NOT EXISTS statements in one transaction. A failure is
// logged as a warning "<what> init failed: <error>" and left to the next start.
void create_tables(const char* schema_sql, spdlog::logger& log, std::string_view what);

}  // namespace taluvex::records
