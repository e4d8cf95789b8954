/*
 * Makes the handlers that stand in for pages still to come, from a route's row or from a
 * placeholder page's own texts. The fixed values are captured when the handler is made, while the
 * page context is built anew for each request.
 */
#include "admin/frame/placeholder.hpp"

#include <string>

#include "admin/frame/page.hpp"
#include "common/web/answer.hpp"

namespace taluvex::admin {

namespace {

constexpr int NOT_BUILT = 501;

}  // namespace

Handler placeholder_for(const routes::Route& row) {
  // The path decides, not the row's access. The closing slash counts: "/api" alone would get the
  // HTML page.
  if (row.path.starts_with("/api/")) {
    return [](Call&) { return web::json(web::error_answer(NOT_BUILT, "not_built")); };
  }
  return [current_page = nav_key_of(row.path)](Call& call) {
    return render(call, "placeholder.html",
                  page_context(call, {{"title", "Coming later \u2014 Taluvex Admin"},
                                      {"current_page", current_page},
                                      {"page_title", "Coming later"},
                                      {"page_body", PLACEHOLDER_TEXT}}),
                  NOT_BUILT);
  };
}

Handler placeholder_page(const routes::PlaceholderPage& page) {
  // Copied into strings the handler owns, so it does not rely on page outliving this call.
  return [title = std::string(page.title), body = std::string(page.body),
          key = std::string(page.key)](Call& call) {
    return render(call, "placeholder.html",
                  page_context(call, {{"title", title + " \u2014 Taluvex Admin"},
                                      {"current_page", key},
                                      {"page_title", title},
                                      {"page_body", body}}));
  };
}

}  // namespace taluvex::admin
