// One setting that cannot be read while every other reads as stored: the config table goes
// behind a view whose row for the key makes the read fail (json() refuses the text), as a
// read of a locked or damaged database fails, without the busy time-out's wait.
#pragma once

#include <string>

#include "support.hpp"

namespace taluvex::testing {

inline void make_setting_unreadable(const std::string& key) {
  exec_sql(
      "ALTER TABLE config RENAME TO config_rows;"
      "CREATE VIEW config AS SELECT key, CASE WHEN key = '" +
      key + "' THEN json('{') ELSE value END AS value, updated_at FROM config_rows");
}

}  // namespace taluvex::testing
