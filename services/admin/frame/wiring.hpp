// The admin on the web frame: its limits, and every row of routes.cpp registered in order
// through the frame's one path for table routes (cross-site check, binder, session rule, gate).
#pragma once

#include <cstddef>

#include "admin/frame/handlers.hpp"
#include "common/web/app.hpp"
#include "common/web/gate.hpp"

namespace taluvex::admin {

// A form's body, refused beyond (413) and when chunked (411): its length must be known first.
inline constexpr std::size_t FORM_BODY_MAX_BYTES = std::size_t{64} * 1024;
// An upload's body, read as it arrives through the route's sink, never whole in memory.
inline constexpr std::size_t UPLOAD_BODY_MAX_BYTES = std::size_t{16} * 1024 * 1024;

// The server's limits and the admin's two loggers; the requests of a signed-in operator wait
// for a worker ahead of every other, and with every place held, the operator's (signed in, or
// with its browser's mark) come in at the server's door.
web::Settings web_settings(SessionStore& sessions);

// Registers every row in order, each bound to its handler by name; throws std::logic_error
// naming a row whose handler is missing, so that a page left out stops the program at start
// rather than going missing from a running admin. The program and the gate must outlive the app.
void add_routes(web::App& app, web::Gate& gate, Program& program, const Handlers& handlers);

}  // namespace taluvex::admin
