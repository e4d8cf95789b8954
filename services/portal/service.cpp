#include "portal/service.hpp"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/base/text.hpp"
#include "common/firewall/ruleset_state.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nm.hpp"
#include "common/netconf/segment_vlans.hpp"
#include "common/web/app.hpp"
#include "common/web/server.hpp"
#include "portal/coin_slot.hpp"
#include "portal/holding.hpp"
#include "portal/http.hpp"
#include "portal/paying.hpp"
#include "portal/portal.hpp"
#include "portal/rebuilder.hpp"
#include "portal/routes.hpp"
#include "portal/shaping.hpp"
#include "portal/watchdog.hpp"

namespace taluvex::portal {

namespace {

constexpr const char* DEFAULT_PORT = "80";
constexpr std::chrono::milliseconds SIGNAL_WAIT{500};

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

std::optional<int> listen_port() {
  const std::string raw = env_or("TALUVEX_PORTAL_PORT", DEFAULT_PORT);
  const std::optional<std::int64_t> port = text::parse_int(raw);
  if (port && *port >= 1 && *port <= 65535) return static_cast<int>(*port);
  std::fprintf(stderr, "invalid TALUVEX_PORTAL_PORT %s (a port number, 1-65535)\n",
               text::repr(raw).c_str());
  return std::nullopt;
}

// The web server takes only these five names; the shared set-up also knows aliases.
bool log_level_accepted() {
  const std::string level = text::lower(env_or("TALUVEX_LOG_LEVEL", "info"));
  for (const char* name : {"debug", "info", "warning", "error", "critical"}) {
    if (level == name) return true;
  }
  std::fprintf(stderr,
               "invalid TALUVEX_LOG_LEVEL %s (use debug, info, warning, error or critical)\n",
               text::repr(env_or("TALUVEX_LOG_LEVEL", "")).c_str());
  return false;
}

// All addresses once segments exist: each segment's redirect points at its own gateway.
std::string preferred_bind_host() {
  const char* host = std::getenv("TALUVEX_PORTAL_HOST");
  if (host && *host) return host;
  if (remote_vendos::count() > 0) return "0.0.0.0";
  return lan_layout::sbc_ip();
}

void check_primary_lan() {
  const nm::LanState lan = nm::ensure_primary_lan();
  if (lan.degraded) {
    logger()->warn(
        "taluvex-portal: DEGRADED LAN \u2014 configured interface {} is missing; serving on {} "
        "(reason={}).",
        lan.intent, lan.effective, lan.reason);
  }
}

// Until SIGTERM or SIGINT, or until `keep_serving`, asked between signals, says no; a SIGHUP
// meanwhile rebuilds the shaping state.
void wait_for_stop(signals::SignalSet& signals, Rebuilder& rebuilder,
                   const std::function<bool()>& keep_serving) {
  for (;;) {
    const std::optional<int> sig = signals.wait(SIGNAL_WAIT);
    if (!sig) {
      if (!keep_serving()) return;
      continue;
    }
    if (*sig != SIGHUP) {
      logger()->info("received signal {}, stopping", *sig);
      return;
    }
    logger()->info("SIGHUP received \u2014 rebuilding bandwidth tree");
    rebuilder.request();
  }
}

}  // namespace

int run() {
  // glibc gives every thread that allocates an arena of its own, up to eight per core, and
  // keeps what each arena grew to: the workers would hold several times the idle portal's
  // memory after one busy minute. Threads wait on an arena's lock only while they run at once,
  // so one arena a core (two at least, eight at most) leaves them none to wait for: with two
  // on eight cores, a busy login page cost a quarter more CPU and made two thirds the pages.
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2U, 8U)));
  // Each connection holds a 16 KiB block (its head's buffer) from its start to its close. At
  // glibc's 128 KiB an arena hands its top back once eight such blocks there are freed, and the
  // next connections fault the same pages in again: under a connection per request that churn
  // cost more than the answers. An arena keeps up to 1 MiB free at its top (64 connections'
  // blocks); the worker pool still gives everything back when it falls idle.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Blocked before any thread starts, so that every thread inherits the block: SIGHUP before
  // the first rebuild has ended waits for it instead of ending the process.
  signals::SignalSet signals{SIGTERM, SIGINT, SIGHUP};
  signals::ignore_sigpipe();
  const std::optional<int> port = listen_port();
  if (!port || !log_level_accepted() || !log::setup()) return 2;

  const Paths paths = paths_beside(program_dir());
  const std::string bind_host = preferred_bind_host();
  web::App app(http::settings());
  const watchdog::Watchdog slot_watchdog(coin_slot());
  register_routes(app, paths);

  log::keep_going(*logger(), "taluvex-portal: LAN resolve failed ({}) \u2014 binding anyway",
                  check_primary_lan);
  std::string host = bind_host;
  try {
    host = nm::resolve_bind_address(bind_host);
  } catch (const std::exception& e) {
    logger()->warn("taluvex-portal: bind resolve failed ({}) \u2014 using {}", e.what(), bind_host);
  }
  logger()->info("taluvex-portal starting on {}:{}", host, *port);
  logger()->info("templates: {}", paths.templates_dir.string());
  logger()->info("static:    {} (exists={})", paths.static_dir.string(),
                 text::py_bool(app.has_static()));

  if (ruleset_state::table_loaded() == false) {
    logger()->error(
        "taluvex-portal: the firewall table inet taluvex is MISSING \u2014 no customer can be let "
        "through and no unpaid device is held back; /health answers 503 until the ruleset is "
        "loaded (systemctl status taluvex-firewall)");
  }
  log::keep_going(*logger(), "sub-vendo reconcile failed (continuing): {}",
                  [] { remote_vendos::reconcile(); });
  log::keep_going(*logger(), "bandwidth tree setup failed (continuing unshaped): {}",
                  rebuild_shaping);
  Rebuilder rebuilder(rebuild_shaping);
  paying::power_slot_off_at_start();
  // A purchase a killed portal left open is settled before anyone can start another.
  watchdog::settle_stored(coin_slot(), clock::now_unix());

  std::unique_ptr<web::Server> server = web::listen(app, host, *port, "taluvex-portal");
  if (!server) return 1;
  // On all addresses only because its own was not there in time: it moves there once it comes.
  bool waiting_for_own = host != bind_host;
  std::int64_t next_test_ns = 0;
  wait_for_stop(signals, rebuilder, [&] {
    if (!waiting_for_own || !nm::came_up_late(bind_host, next_test_ns)) return true;
    waiting_for_own = false;
    server = web::move_to(std::move(server), app, bind_host, *port, "taluvex-portal");
    return server != nullptr;
  });
  if (!server) return 1;
  server->stop();
  return 0;
}

}  // namespace taluvex::portal
