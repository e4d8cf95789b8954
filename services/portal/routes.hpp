// The route table, in the order a request is matched against it.
#pragma once

#include "portal/web.hpp"

namespace taluvex::portal {

void register_routes(web::App& app);

}  // namespace taluvex::portal
