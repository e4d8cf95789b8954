// The abuse page and its three posts on the web frame; abuse_admin.cpp holds their logic.
#include <optional>
#include <string>

#include "admin/frame/handlers.hpp"
#include "admin/frame/page.hpp"
#include "admin/hardware/abuse_admin.hpp"

namespace taluvex::admin {

namespace {

web::Response abuse_page(Call& call) {
  return render(call, "abuse.html",
                page_context(call, abuse_admin::abuse_page_context(call.request.query)));
}

// The key is passed on as the form sent it. The answer is a 303 to the URL that comes back, so the
// browser fetches the next page with GET and a reload does not post again.
web::Response abuse_unlock(Call& call) {
  return web::see_other(
      abuse_admin::abuse_unlock(call.fields.text("key"), audit_address(call.request)));
}

web::Response abuse_reset(Call& call) {
  return web::see_other(
      abuse_admin::abuse_reset(call.fields.text("key"), audit_address(call.request)));
}

// Both fields travel as text and nothing is parsed at this level: a bad identifier or number is
// for the called function to answer in its redirect.
web::Response abuse_manual_lock(Call& call) {
  return web::see_other(abuse_admin::abuse_manual_lock(call.fields.text("identifier"),
                                                       call.fields.text("lock_minutes"),
                                                       audit_address(call.request)));
}

}  // namespace

// The unqualified functions are the wrappers above, which take a Call; their namesakes in
// abuse_admin take text.
void add_abuse_handlers(Handlers& handlers) {
  handlers.emplace("abuse_page", abuse_page);
  handlers.emplace("abuse_unlock", abuse_unlock);
  handlers.emplace("abuse_reset", abuse_reset);
  handlers.emplace("abuse_manual_lock", abuse_manual_lock);
}

}  // namespace taluvex::admin
