// The About page: which software the box runs and how long it has been up.
#include "admin/about.hpp"
#include "admin/handlers.hpp"
#include "admin/page.hpp"

namespace taluvex::admin {

namespace {

web::Response about_page(Call& call) {
  return render(call, "about.html", page_context(call, about::about_context(call.program.load)));
}

}  // namespace

void add_about_handlers(Handlers& handlers) { handlers.emplace("about_page", about_page); }

}  // namespace taluvex::admin
