#include "admin/service.hpp"

#include <signal.h>

#include <optional>
#include <string>

#include "admin/about.hpp"
#include "admin/admin.hpp"
#include "admin/sessions.hpp"
#include "admin/startup.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"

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

// ---- Seam: the HTTP side. ----
// The web server comes with the shared web frame: the static mount, the route table of
// routes.hpp bound to its handlers through the binder, the session rule, the cross-site check
// and the gate, serving until SIGTERM or SIGINT (exit 0). Until then the program stops here.
int serve(const Serving& serving) {
  logger()->critical("taluvex-admin: this build has no web server; nothing listens on {}:{}",
                     serving.host, serving.port);
  return 1;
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
