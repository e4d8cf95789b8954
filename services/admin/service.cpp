#include "admin/service.hpp"

#include <signal.h>

#include <chrono>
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
#include "common/web/server.hpp"

namespace taluvex::admin {

namespace {

// What the web server is handed: the address and port, the deployed files, the values the
// program took while it loaded, and the process's one session store.
struct Serving {
  std::string host;
  int port = 0;
  Paths paths;
  about::LoadTime load;
  SessionStore& sessions;
  signals::SignalSet& signals;
};

// The web server on the chosen address until SIGTERM or SIGINT, then 0; 1 when it cannot
// listen.
int serve(const Serving& serving) {
  const gpio_tools::Lifetime tools;  // gives the coin daemon back before the admin exits
  Program program = make_program(serving.paths, serving.load, serving.sessions);
  web::App app(web_settings());
  app.mount_static("/static", serving.paths.static_dir);
  web::Gate gate;
  add_routes(app, gate, program, all_handlers());
  web::Server server(app);
  if (!server.bind(serving.host, serving.port)) return 1;
  server.start();
  while (!serving.signals.wait(std::chrono::minutes{10})) {
  }
  logger()->info("taluvex-admin stopping");
  server.stop();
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

  const std::string host = startup::start(preferred, *port, paths);
  return serve({host, *port, paths, load, sessions, signals});
}

}  // namespace taluvex::admin
