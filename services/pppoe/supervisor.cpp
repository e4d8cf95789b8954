// The service's states: starting, idling while PPPoE is switched off, preparing and
// launching the daemon, then supervising it until a stop request or its death.
#include "pppoe/supervisor.hpp"

#include <signal.h>

#include <exception>

#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/base/text.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "common/subscribers/subscriber_link.hpp"

namespace taluvex::pppoe {

namespace {

// What the signals asked for. The flags carry the requests, so a wake-up that a wait misses
// never loses one.
struct Requests {
  bool term = false;    // SIGTERM or SIGINT; never cleared
  bool reload = false;  // SIGHUP; cleared before the reload runs
};

// Waits up to limit for a signal, then takes every other pending one too.
void collect(signals::SignalSet& signals, Requests& requests, std::chrono::milliseconds limit) {
  for (std::optional<int> sig = signals.wait(limit); sig; sig = signals.wait(0ms)) {
    if (*sig == SIGHUP) {
      requests.reload = true;
    } else {
      requests.term = true;
    }
  }
}

double monotonic_seconds() { return static_cast<double>(clock::monotonic_ns()) / 1e9; }

int idle(signals::SignalSet& signals, Requests& requests) {
  logger()->warn(
      "PPPoE disabled (pppoe_enabled=false) \u2014 idling; enable it on the admin PPPoE page");
  while (!requests.term) collect(signals, requests, IDLE_WAIT);
  return 0;
}

// The daemon's pid, or 0 when the start failed (logged).
std::int64_t start_daemon() {
  prepare();
  const std::vector<std::string> argv = subscriber_link::server_argv();
  logger()->info("launching: {}", text::join(argv, " "));
  clear_pidfile();
  if (!launch(argv)) return 0;
  const std::int64_t daemon_pid = await_pidfile();
  if (daemon_pid <= 0) {
    logger()->error("pppoe-server pidfile {} missing/dead after launch", subscriber_link::PIDFILE);
    return 0;
  }
  logger()->info("pppoe-server daemon pid={}", daemon_pid);
  return daemon_pid;
}

int supervise(signals::SignalSet& signals, Requests& requests, std::int64_t daemon_pid) {
  double last_reap = monotonic_seconds();
  int rc = 0;
  // Requests that arrived during the start are acted on by the first pass.
  collect(signals, requests, 0ms);
  try {
    while (!requests.term) {
      if (!daemon_alive(daemon_pid)) {
        logger()->error("pppoe-server daemon (pid {}) gone \u2014 exiting for restart", daemon_pid);
        rc = 1;
        break;
      }
      if (requests.reload) {
        requests.reload = false;
        rewrite_and_reap();
      }
      // A reload does not move last_reap: a pass may run both.
      if (monotonic_seconds() - last_reap >= static_cast<double>(REAP_INTERVAL.count())) {
        periodic_pass();
        last_reap = monotonic_seconds();
      }
      collect(signals, requests, POLL);
    }
  } catch (...) {
    stop_daemon(daemon_pid);
    throw;
  }
  stop_daemon(daemon_pid);
  logger()->info("taluvex-pppoe stopped (rc={})", rc);
  return rc;
}

}  // namespace

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("taluvex-pppoe");
  return l;
}

int run() {
  if (!log::setup()) return 1;
  signals::ignore_sigpipe();
  signals::SignalSet signals{SIGTERM, SIGINT, SIGHUP};
  Requests requests;
  try {
    logger()->info("taluvex-pppoe starting");
    subscriber_accounts::init();
    // A database that cannot be read is no answer: idling on it would leave the subscribers
    // without service until someone restarts the unit.
    const std::optional<bool> enabled = subscriber_link::read_enabled();
    if (!enabled) {
      logger()->error(
          "cannot read pppoe_enabled from the state database \u2014 exiting for restart");
      return 1;
    }
    if (!*enabled) return idle(signals, requests);
    const std::int64_t daemon_pid = start_daemon();
    if (daemon_pid == 0) return 1;
    return supervise(signals, requests, daemon_pid);
  } catch (const std::exception& e) {
    logger()->critical("taluvex-pppoe failed: {}", e.what());
    return 1;
  }
}

}  // namespace taluvex::pppoe
