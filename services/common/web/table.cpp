#include "common/web/table.hpp"

#include <stdexcept>
#include <utility>

#include "common/web/cross_site.hpp"

namespace taluvex::web {

void add_table_route(App& app, Gate& gate, const TableRoute& route, TableHandler handler) {
  RouteOptions options = route.options;
  options.signed_in = static_cast<bool>(route.access);
  // Decided from the head, so that a request that may not go on is answered before its body
  // is read, and nothing of an upload it carries is kept.
  options.head = [post = route.method == "POST", access = route.access,
                  own = std::move(options.head)](const Request& head) -> std::optional<Response> {
    if (post && cross_site(head)) return cross_site_refusal();
    if (access) {
      if (std::optional<Response> refusal = access(head)) return refusal;
    }
    if (own) return own(head);
    return std::nullopt;
  };
  Handler run = [&gate, fields = route.fields, gated = route.gated, access = route.access,
                 handler = std::move(handler)](Request& request) -> Response {
    const Binding binding = bind_fields(fields, request);
    if (!binding.bound) return invalid_request(binding.refused_field);
    GateHold hold = gated ? GateHold(gate) : GateHold();
    // Asked again now, under the gate: the head may have come long before the body, and the
    // caller's right to act may have ended meanwhile (a logout, a password change).
    if (access) {
      if (std::optional<Response> refusal = access(request)) return std::move(*refusal);
    }
    return handler(request, *binding.bound, hold);
  };
  if (route.method == "GET") {
    app.get(route.pattern, std::move(run), std::move(options));
  } else if (route.method == "POST") {
    app.post(route.pattern, std::move(run), std::move(options));
  } else {
    throw std::invalid_argument("a table route answers GET or POST: " + route.pattern);
  }
}

}  // namespace taluvex::web
