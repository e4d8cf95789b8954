/*
 * Assembles what the admin's routes run on: the program they share, with its two template
 * renderers, and the table of handlers by name, which each area of the admin fills in turn.
 */
#include "admin/frame/handlers.hpp"

#include <utility>

namespace taluvex::admin {

Program make_program(const Paths& paths, about::LoadTime load, SessionStore& sessions) {
  return {paths, std::move(load), sessions,
          web::Renderer(paths.templates_dir, {"layout_head", "layout_foot"}),
          web::Renderer(paths.portal_templates_dir, {"layout_head", "layout_foot", "rate_table"})};
}

// Built on the first call and shared from then on; C++ makes that first build happen once even
// with several threads. An area missing from this list leaves its routes without handlers, and
// add_routes then throws.
const Handlers& all_handlers() {
  static const Handlers handlers = [] {
    Handlers all;
    add_entry_handlers(all);
    add_about_handlers(all);
    add_wizard_handlers(all);
    add_dashboard_handlers(all);
    add_traffic_handlers(all);
    add_esp_grants_handlers(all);
    add_update_handlers(all);
    add_network_handlers(all);
    add_gpio_handlers(all);
    add_abuse_handlers(all);
    add_sales_handlers(all);
    add_system_handlers(all);
    add_pppoe_handlers(all);
    add_customization_handlers(all);
    return all;
  }();
  return handlers;
}

}  // namespace taluvex::admin
