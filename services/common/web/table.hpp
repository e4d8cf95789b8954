// Routes given as rows of a table, all through one path: the method rules of the App, then
// from the head alone the cross-site check (POST) and the route's access rule, then with the
// body the binder, the gate, the access rule once more (for what ended while the body came),
// and the handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/web/app.hpp"
#include "common/web/binder.hpp"
#include "common/web/gate.hpp"

namespace taluvex::web {

// Who may call a route: none to go on, or the answer that stops the request (a redirect to a
// login page, a 403).
using AccessRule = std::function<std::optional<Response>(const Request&)>;

struct TableRoute {
  std::string method;  // "GET" or "POST"
  std::string pattern;
  std::vector<FieldSpec> fields;
  AccessRule access{};  // empty: anyone
  bool gated = true;
  RouteOptions options{};
};

// The handler of a table route: the request, its bound fields, and what it holds of the gate
// (to let it go around slow work with GateRelease).
using TableHandler = std::function<Response(Request&, const Bound&, GateHold&)>;

// Adds the route at the end of the app's table.
void add_table_route(App& app, Gate& gate, const TableRoute& route, TableHandler handler);

}  // namespace taluvex::web
