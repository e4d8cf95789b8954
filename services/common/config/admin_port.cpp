/*
 * Takes the admin port from the environment or from the config table and puts both through the
 * same parser, so neither source can yield a number outside 1 to 65535.
 */
#include "common/config/admin_port.hpp"

#include <cstdlib>
#include <exception>
#include <string>

#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin_port {

std::optional<int> parse(std::string_view raw) {
  const std::optional<std::int64_t> port = text::parse_int(raw);
  // The range is tested on the 64-bit value before it is narrowed; otherwise 4294975376 could wrap
  // to 8080 and pass as a port.
  if (port && *port >= 1 && *port <= 65535) return static_cast<int>(*port);
  return std::nullopt;
}

std::optional<int> from_environment() {
  const char* raw = std::getenv("TALUVEX_ADMIN_PORT");
  return raw == nullptr ? std::optional<int>(DEFAULT_PORT) : parse(raw);
}

std::optional<int> recorded() {
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn, "SELECT value FROM config WHERE key = ?");
    q.bind(1, CONFIG_KEY);
    if (!q.executeStep()) return DEFAULT_PORT;
    return parse(q.getColumn(0).getString()).value_or(DEFAULT_PORT);
  } catch (const std::exception& e) {
    log::get("common.admin_port")->warn("admin port unreadable: {}", e.what());
    return std::nullopt;
  }
}

void record(int port) {
  SQLite::Database conn = db::open_db();
  db::put_config(conn, CONFIG_KEY, std::to_string(port));
}

}  // namespace taluvex::admin_port
