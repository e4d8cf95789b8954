/*
 * Builds the portal's route table by having each feature add its own routes to the app, with the
 * pages sharing one renderer. Requests are matched in the order of these calls, so moving one can
 * change which handler answers.
 */
#include "portal/routes.hpp"

#include "common/web/renderer.hpp"
#include "portal/captive.hpp"
#include "portal/connect.hpp"
#include "portal/extend.hpp"
#include "portal/pages.hpp"
#include "portal/paying.hpp"
#include "portal/pause.hpp"
#include "portal/relay.hpp"
#include "portal/session.hpp"

namespace taluvex::portal {

void register_routes(web::App& app, const Paths& paths) {
  app.mount_static("/static", paths.static_dir);
  const web::Renderer pages = pages::renderer(paths.templates_dir);
  captive::add_banner_route(app);
  captive::add_root_route(app);
  pages::add_login_route(app, pages);
  pages::add_status_route(app, pages);
  pages::add_logout_route(app, pages);
  paying::add_routes(app);
  connect::add_routes(app);
  extend::add_routes(app);
  pause::add_route(app);
  session::add_route(app);
  captive::add_health_route(app);
  relay::add_routes(app);
  // Stays last, since a route registered after it would lose to it every request that both match.
  captive::add_catch_all(app);
}

}  // namespace taluvex::portal
