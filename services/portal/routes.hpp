// The route table, in the order a request is matched against it.
#pragma once

#include "common/web/app.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal {

// The static files of paths.static_dir when it exists now, then every route; the pages are
// rendered from paths.templates_dir.
void register_routes(web::App& app, const Paths& paths);

}  // namespace taluvex::portal
