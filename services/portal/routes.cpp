#include "portal/routes.hpp"

#include "portal/captive.hpp"
#include "portal/connect.hpp"
#include "portal/extend.hpp"
#include "portal/pages.hpp"
#include "portal/paying.hpp"
#include "portal/pause.hpp"
#include "portal/relay.hpp"
#include "portal/session.hpp"

namespace taluvex::portal {

void register_routes(web::App& app) {
  captive::add_banner_route(app);
  captive::add_root_route(app);
  pages::add_login_route(app);
  pages::add_status_route(app);
  pages::add_logout_route(app);
  paying::add_routes(app);
  connect::add_routes(app);
  extend::add_routes(app);
  pause::add_route(app);
  session::add_route(app);
  captive::add_health_route(app);
  relay::add_routes(app);
  app.finish(captive::catch_all);
}

}  // namespace taluvex::portal
