// The About page: which software the box runs and how long it has been up.
#include "admin/frame/about.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/page.hpp"

namespace taluvex::admin {

namespace {

web::Response about_page(Call& call) {
  return render(call, "about.html", page_context(call, about::about_context(call.program.load)));
}

}  // namespace

void add_about_handlers(Handlers& handlers) { handlers.emplace("about_page", about_page); }

}  // namespace taluvex::admin
