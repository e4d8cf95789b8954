// The answers of the routes whose pages come with a later version: a placeholder changes
// nothing and writes no audit row.
#pragma once

#include "admin/frame/handlers.hpp"
#include "admin/frame/routes.hpp"

namespace taluvex::admin {

inline constexpr const char* PLACEHOLDER_TEXT = "This page comes with a later version.";

// The row's stand-in: 501 with placeholder.html, or under /api/ 501
// {"ok": false, "error": "not_built"}.
Handler placeholder_for(const routes::Route& row);

// A page of PLACEHOLDER_PAGES: placeholder.html with its title and body.
Handler placeholder_page(const routes::PlaceholderPage& page);

}  // namespace taluvex::admin
