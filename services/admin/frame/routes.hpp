// The admin's routes as data: one row per route in registration order (the first row whose
// method and pattern match a request answers it), with what the binder reads from the request
// before the handler runs and which rules the request passes on its way: the session rule of
// its access class and the gate. The handlers are found by name.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/web/binder.hpp"

namespace taluvex::admin::routes {

enum class Method { get, post };

// Who may call a route.
enum class Access {
  open,    // the entry routes: answer without a session
  page,    // without a session: 302 to /login
  json,    // under /api/; without a session: 403 {"ok": false, "error": "unauth"}
  wizard,  // the setup wizard answers a missing session its own way
};

// What the binder reads of the request for a route (the web frame's binder).
using Source = web::Source;
using Kind = web::Kind;
using Field = web::FieldSpec;

struct Route {
  int number = 0;  // position in the registration order, from 1
  Method method = Method::get;
  std::string_view path;     // literal segments and {name} segments
  std::string_view handler;  // the handler's name
  Access access = Access::page;
  // Whether the handler runs under the admin's one gate (one request at a time). Every row
  // but the pages and polls that only read: the dashboard's, traffic's, ESP Vouchers' and the
  // network page's, the GPIO tools' state polls and the sub-vendo fleet poll.
  bool gated = true;
  std::vector<Field> fields;  // in declaration order
};

// Every route, 1 to 111, in registration order.
const std::vector<Route>& ROUTES();

}  // namespace taluvex::admin::routes
