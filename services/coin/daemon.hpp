// The coin daemon's run: create or update the state database, resolve the device role, and
// either idle (server) or, once the database has passed its check and the spooled coins are
// stored, watch the coin slot (vendo); until SIGTERM, SIGINT, SIGHUP or SIGQUIT.
#pragma once

#include <SQLiteCpp/Database.h>

#include <memory>
#include <string>

#include "coin/settings.hpp"
#include "common/gpio/gpio_backend.hpp"

namespace taluvex::coin {

using gpio::BackendFactory;

// The whole program; returns the exit status (0 after a stop by signal).
int run(BackendFactory make_backend);

// Every config row, key to value.
Config load_config(SQLite::Database& conn);
// The stored device_role when it is "vendo" or "server" (any case, blanks around it),
// otherwise the board's default role.
std::string resolve_role(const Config& cfg);
// The settings as the start-up line shows them, the values of secret keys as ***.
std::string render_config(const Config& cfg);

}  // namespace taluvex::coin
