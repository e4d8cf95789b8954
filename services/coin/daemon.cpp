#include "coin/daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "coin/coin_store.hpp"
#include "coin/debouncer.hpp"
#include "coin/gpio_manager.hpp"
#include "coin/ipc_server.hpp"
#include "coin/logger.hpp"
#include "coin/pulse_loop.hpp"
#include "coin/spool.hpp"
#include "coin/state_db.hpp"
#include "common/base/db.hpp"
#include "common/config/hardware.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/base/text.hpp"

namespace taluvex::coin {

namespace {

constexpr std::chrono::seconds IPC_JOIN_LIMIT{2};
constexpr const char* SECRET_KEY_WORDS[] = {"pass", "secret", "hash", "key", "pw"};

bool is_secret_key(const std::string& key) {
  const std::string lowered = text::lower(key);
  for (const char* word : SECRET_KEY_WORDS) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// The signals sent to stop a daemon (SIGTERM, SIGINT, SIGHUP, SIGQUIT) stop it cleanly, the
// slot off and the socket file removed; SIGUSR1 and SIGUSR2 are read and ignored. Blocked
// before any thread starts, so that the threads inherit the block and the signals are read
// only on the main thread.
signals::SignalSet handled_signals() {
  return signals::SignalSet{SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
}

// The next stop signal, waiting up to timeout (-1: no limit); the ignored ones are logged.
std::optional<int> next_stop_signal(signals::SignalSet& set, std::chrono::milliseconds timeout) {
  for (;;) {
    const std::optional<int> sig = set.wait(timeout);
    if (!sig || (*sig != SIGUSR1 && *sig != SIGUSR2)) return sig;
    logger()->debug("ignoring signal {}", *sig);
  }
}

int idle_until_signal(signals::SignalSet& caught) {
  std::optional<int> sig;
  while (!sig) sig = next_stop_signal(caught, std::chrono::milliseconds(-1));
  logger()->info("received signal {}, shutting down (server/idle mode)", *sig);
  logger()->info("taluvex-coin stopped (was idle in server mode)");
  return 0;
}

bool stop_signal_received(signals::SignalSet& caught) {
  bool received = false;
  while (const auto sig = next_stop_signal(caught, std::chrono::milliseconds(0))) {
    logger()->info("received signal {}, shutting down", *sig);
    received = true;
  }
  return received;
}

// The socket thread did not end in time and may still log: leaving through exit() would
// destroy the logging machinery under it.
[[noreturn]] void exit_past_running_thread(const std::exception_ptr& failure) {
  int status = 0;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logger()->error("taluvex-coin failed: {}", e.what());
    }
    status = 1;
  }
  logger()->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

int watch_coins(SQLite::Database conn, CoinSpool& spool, const Config& cfg,
                BackendFactory make_backend) {
  signals::SignalSet caught = handled_signals();
  auto gpio = std::make_shared<GpioManager>(cfg, make_backend());
  CoinDebouncer debouncer(config_int(cfg, "coin_pulse_ms"),
                          config_int(cfg, "max_coins_per_minute"));
  auto stats = std::make_shared<CoinStats>();
  IpcServer ipc(gpio, stats);
  ipc.start();
  CoinStore store(std::move(conn), spool, *stats);
  store.start();
  logger()->info("watching for coin pulses on line {} ...", gpio->pulse_line());

  std::exception_ptr failure;
  PulseLoop loop(*gpio, debouncer, store, *stats);
  try {
    loop.run([&] { return stop_signal_received(caught) || ipc.failed(); });
    if (ipc.failed()) throw std::runtime_error("the coin socket stopped");
  } catch (...) {
    failure = std::current_exception();
  }

  logger()->info("shutting down — accepted={} rejected={}", stats->accepted.load(),
                 stats->rejected.load());
  ipc.request_stop();
  // Slot off first, then the coins still on their way are counted before the line goes.
  gpio->shut_slot();
  try {
    loop.drain(STOP_DRAIN);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  const bool joined = ipc.join(IPC_JOIN_LIMIT);
  gpio->close();
  // Coins taken before the stop are stored (or left in the spool) with the slot already off.
  try {
    store.finish();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  logger()->info("taluvex-coin stopped");
  if (!joined) exit_past_running_thread(failure);
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace

Config load_config(SQLite::Database& conn) { return db::get_config(conn); }

std::string resolve_role(const Config& cfg) {
  const auto it = cfg.find("device_role");
  std::string stored = it == cfg.end() ? "" : text::lower(text::strip(it->second));
  if (stored == hardware::ROLE_VENDO || stored == hardware::ROLE_SERVER) return stored;
  try {
    return hardware::default_role();
  } catch (const std::exception& e) {
    logger()->warn("device_role unset and platform default unavailable ({}); defaulting to vendo",
                   e.what());
    return hardware::ROLE_VENDO;
  }
}

std::string render_config(const Config& cfg) {
  std::vector<std::string> items;
  for (const auto& [key, value] : cfg) {
    items.push_back(
        fmt::format("{}: {}", text::repr(key), is_secret_key(key) ? "'***'" : text::repr(value)));
  }
  return fmt::format("{{{}}}", text::join(items, ", "));
}

int run(BackendFactory make_backend) {
  if (!log::setup()) return 2;
  signals::ignore_sigpipe();
  logger()->info("taluvex-coin starting (PID {})", getpid());
  try {
    std::optional<SQLite::Database> conn(open_state_db());
    const Config cfg = load_config(*conn);
    logger()->info("config: {}", render_config(cfg));
    const std::string role = resolve_role(cfg);
    logger()->info("device_role: {}", role);
    if (role == hardware::ROLE_SERVER) {
      // Blocked before the idle line, so that a stop sent once the line is out is never lost.
      signals::SignalSet caught = handled_signals();
      logger()->info(
          "device_role=server — this device has no coin slot; taluvex-coin is idling (no GPIO "
          "claimed, no coin counting, no IPC socket). Coins on a server come from the ESP "
          "sub-vendos.");
      conn.reset();
      return idle_until_signal(caught);
    }
    // Before any coin is taken: the database must be able to store one, and the coins a
    // previous run spooled are stored first.
    check_for_coins(*conn);
    CoinSpool spool;
    replay_spool(*conn, spool);
    return watch_coins(std::move(*conn), spool, cfg, make_backend);
  } catch (const std::exception& e) {
    logger()->error("taluvex-coin failed: {}", e.what());
    return 1;
  }
}

}  // namespace taluvex::coin
