#include "common/web/table.hpp"

#include <stdexcept>
#include <utility>

#include "common/web/cross_site.hpp"

namespace taluvex::web {

void add_table_route(App& app, Gate& gate, const TableRoute& route, TableHandler handler) {
  Handler run = [&gate, fields = route.fields, access = route.access, gated = route.gated,
                 handler = std::move(handler)](Request& request) -> Response {
    if (request.method == "POST" && cross_site(request)) return cross_site_refusal();
    const Binding binding = bind_fields(fields, request);
    if (!binding.bound) return invalid_request(binding.refused_field);
    if (access) {
      if (std::optional<Response> refusal = access(request)) return std::move(*refusal);
    }
    GateHold hold = gated ? GateHold(gate) : GateHold();
    return handler(request, *binding.bound, hold);
  };
  if (route.method == "GET") {
    app.get(route.pattern, std::move(run), route.options);
  } else if (route.method == "POST") {
    app.post(route.pattern, std::move(run), route.options);
  } else {
    throw std::invalid_argument("a table route answers GET or POST: " + route.pattern);
  }
}

}  // namespace taluvex::web
