// The customer pages: mustache templates read from the templates directory when a page is
// rendered (a missing or broken template fails that page alone), with the layout partials
// they share. Values from outside reach a page only escaped, and its scripts only through
// data- attributes.
#pragma once

#include "portal/web.hpp"

namespace taluvex::portal::pages {

void add_login_route(web::App& app);

}  // namespace taluvex::portal::pages
