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

#include "coin/debouncer.hpp"
#include "coin/gpio_manager.hpp"
#include "coin/ipc_server.hpp"
#include "coin/logger.hpp"
#include "coin/pulse_loop.hpp"
#include "common/base/db.hpp"
#include "common/config/hardware.hpp"
#include "common/base/log.hpp"
#include "common/config/schema.hpp"
#include "common/base/signals.hpp"
#include "common/base/text.hpp"

namespace taluvex::coin {

namespace {

constexpr std::chrono::seconds IPC_JOIN_LIMIT{2};

bool is_secret_key(const std::string& key) {
  const std::string lowered = text::lower(key);
  for (const char* word : {"pass", "secret", "hash"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

int idle_until_signal(signals::SignalSet& stop_signals) {
  std::optional<int> sig;
  while (!sig) sig = stop_signals.wait(std::chrono::milliseconds(-1));
  logger()->info("received signal {}, shutting down (server/idle mode)", *sig);
  logger()->info("taluvex-coin stopped (was idle in server mode)");
  return 0;
}

bool stop_signal_received(signals::SignalSet& stop_signals) {
  bool received = false;
  while (const auto sig = stop_signals.wait(std::chrono::milliseconds(0))) {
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

int watch_coins(std::optional<SQLite::Database>& conn, const Config& cfg,
                BackendFactory make_backend) {
  auto gpio = std::make_shared<GpioManager>(cfg, make_backend());
  CoinDebouncer debouncer(config_int(cfg, "coin_pulse_ms"),
                          config_int(cfg, "max_coins_per_minute"));
  auto stats = std::make_shared<CoinStats>();
  // Blocked before the socket thread starts, so that it inherits the block and the stop
  // signals are read only here.
  signals::SignalSet stop_signals{SIGTERM, SIGINT};
  IpcServer ipc(gpio, stats);
  ipc.start();
  logger()->info("watching for coin pulses on line {} ...", gpio->pulse_line());

  std::exception_ptr failure;
  try {
    PulseLoop(*gpio, debouncer, *conn, *stats).run([&] {
      return stop_signal_received(stop_signals);
    });
  } catch (...) {
    failure = std::current_exception();
  }

  logger()->info("shutting down — accepted={} rejected={}", stats->accepted.load(),
                 stats->rejected.load());
  ipc.request_stop();
  const bool joined = ipc.join(IPC_JOIN_LIMIT);
  gpio->close();
  conn.reset();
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
    std::optional<SQLite::Database> conn(schema::init_db());
    const Config cfg = load_config(*conn);
    logger()->info("config: {}", render_config(cfg));
    const std::string role = resolve_role(cfg);
    logger()->info("device_role: {}", role);
    if (role == hardware::ROLE_SERVER) {
      // Blocked before the idle line, so that a stop sent once the line is out is never lost.
      signals::SignalSet stop_signals{SIGTERM, SIGINT};
      logger()->info(
          "device_role=server — this device has no coin slot; taluvex-coin is idling (no GPIO "
          "claimed, no coin counting, no IPC socket). Coins on a server come from the ESP "
          "sub-vendos.");
      conn.reset();
      return idle_until_signal(stop_signals);
    }
    return watch_coins(conn, cfg, make_backend);
  } catch (const std::exception& e) {
    logger()->error("taluvex-coin failed: {}", e.what());
    return 1;
  }
}

}  // namespace taluvex::coin
