// The admin's handlers by the names of routes.cpp's rows. Every row needs its handler: the
// wiring refuses to start without one.
//
// Adding a page (the handler of a row):
//  1. In the page's own file, in its page group's folder of services/admin, write the handler as
//       web::Response vouchers_page(Call& call);
//     By the time it runs, the frame has applied the row's rules: the cross-site check (POST),
//     the binder (call.fields.text("code"), call.fields.integer("minutes"): the declared
//     fields only, each present, empty ones at their default), the session rule of the row's
//     access class, and the gate when the row's gated flag is on.
//  2. Give the file an add_<area>_handlers(Handlers&) that inserts each handler under its row's
//     name, and call it from all_handlers() in services/admin/handlers.cpp (the program's
//     assembly, above the page groups: the frame declares the function, never calls it).
//  3. Answer through page.hpp: render(call, "vouchers.html", page_context(call,
//     messages::Page::vouchers, {{"title", "Vouchers \u2014 Taluvex Admin"}, {"current_page",
//     "vouchers"}, ...})) adds the five globals, the navigation and the page's flash/error
//     texts for the query; flash(path, key) and error(path, key) are a form post's 303 answers
//     (every value percent-encoded); audit_log(call, action, ...) writes the audit row with the
//     client's address; signed_in(call) is the session check (the wizard's own rule).
//  4. Slow work (a command, a wait on another service or a board) runs without the gate:
//       { web::GateRelease open(call.gate); ... }
//     Changes of dnsmasq, the ruleset or NetworkManager run under the network lock instead,
//     which lets the gate go first: { NetworkTurn turn(call.gate); ... } (network/lock.hpp).
//  5. A row whose handler only reads and guards its own state may have its gated flag cleared
//     in routes.cpp.
//  6. The page's template goes in templates/ ({{> layout_head}} ... {{> layout_foot}}) and in
//     admin_files of services/admin/CMakeLists.txt, which copies it beside the program; its
//     scripts in static/; the page's file in its folder's CMakeLists.txt.
//  7. Tests, in tests/admin/<group>/: support/program.hpp runs the program with a signed-in
//     client (set_up_box, sign_in, ask); frame/wiring_test.cpp binds rows in-process.
#pragma once

#include <functional>
#include <map>
#include <string_view>

#include "admin/frame/about.hpp"
#include "admin/frame/admin.hpp"
#include "admin/frame/sessions.hpp"
#include "common/web/binder.hpp"
#include "common/web/gate.hpp"
#include "common/web/renderer.hpp"
#include "common/web/request.hpp"
#include "common/web/response.hpp"

namespace taluvex::admin {

// What every handler shares, made once when the program starts.
struct Program {
  Paths paths;
  about::LoadTime load;
  SessionStore& sessions;
  web::Renderer pages;         // the admin's templates, with the layout partials
  web::Renderer portal_pages;  // the captive portal's templates, for the customization preview
};
Program make_program(const Paths& paths, about::LoadTime load, SessionStore& sessions);

// One request as a handler receives it.
struct Call {
  web::Request& request;
  const web::Bound& fields;
  web::GateHold& gate;
  Program& program;
};

using Handler = std::function<web::Response(Call&)>;
using Handlers = std::map<std::string_view, Handler, std::less<>>;

// Every handler built so far.
const Handlers& all_handlers();

// Each area's handlers, under their rows' names.
// entry.cpp: /, /login, /login/setup, /logout
void add_entry_handlers(Handlers& handlers);
// dashboard/dashboard.cpp: /dashboard, /api/history, /api/stats
void add_dashboard_handlers(Handlers& handlers);
// dashboard/traffic_routes.cpp: /traffic and the live polls under /api/
void add_traffic_handlers(Handlers& handlers);
// dashboard/esp_grants.cpp: /esp-vouchers, /network/grant*
void add_esp_grants_handlers(Handlers& handlers);
// system/updates.cpp: /system/check-updates, /system/install-update
void add_update_handlers(Handlers& handlers);
// network/page.cpp: /network, the LAN and segment forms, /api/network/rosapi-password
void add_network_handlers(Handlers& handlers);
// system/gpio_tools_page.cpp: /system/gpio-*, /system/pulse-finder/*, their polls
void add_gpio_handlers(Handlers& handlers);
// hardware/abuse_page.cpp: /abuse/*
void add_abuse_handlers(Handlers& handlers);
// about_page.cpp: /about
void add_about_handlers(Handlers& handlers);
// sales/sales.cpp: /vouchers/*, /rates/*, /sales*, /collections/*, /audit/*
void add_sales_handlers(Handlers& handlers);
// system/page.cpp: /system and its other forms
void add_system_handlers(Handlers& handlers);
// pppoe/page.cpp: /pppoe/*, /network/api-credentials, /network/walled-garden
void add_pppoe_handlers(Handlers& handlers);
// wizard/: /wizard/*
void add_wizard_handlers(Handlers& handlers);
// customization/settings.cpp: /customization/*
void add_customization_handlers(Handlers& handlers);

}  // namespace taluvex::admin
