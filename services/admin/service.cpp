#include "admin/service.hpp"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "admin/frame/about.hpp"
#include "admin/frame/admin.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/sessions.hpp"
#include "admin/frame/shared_reading.hpp"
#include "admin/frame/startup.hpp"
#include "admin/frame/wiring.hpp"
#include "admin/hardware/gpio_tools.hpp"
#include "admin/start.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/netconf/nm.hpp"
#include "common/web/server.hpp"

namespace taluvex::admin {

namespace {

// What the web server is handed: the address and port, the deployed files, the values the
// program took while it loaded, and the process's one session store.
struct Serving {
  startup::BindChoice bind;
  std::string preferred;  // the address it would take had it been there in time
  int port = 0;
  Paths paths;
  about::LoadTime load;
  SessionStore& sessions;
  signals::SignalSet& signals;
};

constexpr const char* ALL_ADDRESSES = "0.0.0.0";

// The web server on the chosen address until SIGTERM or SIGINT, then 0; 1 when it cannot
// listen. Listening on all addresses only because its own was not there in time, it moves to
// that address once it comes (the choice made again then, which may keep all addresses).
int serve(const Serving& serving) {
  const gpio_tools::Lifetime tools;  // gives the coin daemon back before the admin exits
  Program program = make_program(serving.paths, serving.load, serving.sessions);
  web::App app(web_settings(serving.sessions));
  app.mount_static("/static", serving.paths.static_dir);
  web::Gate gate;
  add_routes(app, gate, program, all_handlers());
  std::unique_ptr<web::Server> server =
      web::listen(app, serving.bind.host, serving.port, "taluvex-admin");
  if (!server) return 1;
  // Decided when the address was chosen, not tested again now: on a slow board the address may
  // have come while the admin loaded, and it would then stay on all addresses for good.
  bool waiting_for_own = serving.bind.own_missing;
  std::int64_t next_test_ns = 0;
  while (!serving.signals.wait(waiting_for_own ? std::chrono::milliseconds{1000}
                                               : std::chrono::minutes{10})) {
    if (!waiting_for_own || !nm::came_up_late(serving.preferred, next_test_ns)) continue;
    waiting_for_own = false;
    const startup::BindChoice again = startup::choose_bind_address(serving.preferred);
    if (again.host == ALL_ADDRESSES) continue;
    server = web::move_to(std::move(server), app, again.host, serving.port, "taluvex-admin");
    if (!server) return 1;
  }
  logger()->info("taluvex-admin stopping");
  server->stop();
  stop_background_takes();
  return 0;
}

}  // namespace

int run() {
  // Blocked before any thread starts, so that every thread inherits the block.
  signals::SignalSet signals{SIGTERM, SIGINT};
  signals::ignore_sigpipe();
  const std::optional<int> port = startup::read_environment();
  if (!port || !log::setup()) return 2;

  const Paths paths = paths_beside(program_dir());
  const std::string preferred = startup::preferred_bind_host();
  const about::LoadTime load = about::take_load_time();
  SessionStore sessions;

  const startup::BindChoice bind = startup::start(preferred, *port, paths);
  if (!startup::guard_port(*port)) return 2;
  return serve({bind, preferred, *port, paths, load, sessions, signals});
}

}  // namespace taluvex::admin
