#include "api/service.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/db_thread.hpp"
#include "api/logger.hpp"
#include "api/login.hpp"
#include "api/server.hpp"
#include "common/access/guest_grants.hpp"
#include "common/base/db.hpp"
#include "common/base/log.hpp"
#include "common/base/signals.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::api {

namespace {

constexpr const char* DEFAULT_BIND_HOST = "0.0.0.0";
// A connection thread may be inside a database call when the stop comes; the busy time-out
// bounds that.
constexpr std::chrono::seconds CONNECTIONS_STOP_LIMIT{10};
// How run_nft reports a command that ran and exited non-zero; a missing program or a time-out
// reads differently.
constexpr std::string_view NFT_EXIT_FAILURE = "nft failed: ";

std::string bind_host() {
  const char* env = std::getenv("TALUVEX_API_HOST");
  return env && *env ? env : DEFAULT_BIND_HOST;
}

bool ran_and_failed(const nft::NftError& e) {
  return std::string_view(e.what()).starts_with(NFT_EXIT_FAILURE);
}

// A listing that fails, say for want of the table, counts as not mentioning the port.
bool input_chain_mentions_port() {
  try {
    return nft::run_nft({"list", "chain", "inet", "taluvex", "input"}).find("8728") !=
           std::string::npos;
  } catch (const nft::NftError& e) {
    if (!ran_and_failed(e)) throw;
    return false;
  }
}

// The socket thread may still be inside a call when the limit passes: leaving through exit()
// would destroy what it uses.
[[noreturn]] void exit_past_running_connections() {
  logger()->warn("api: connections still busy after {} s; leaving them",
                 CONNECTIONS_STOP_LIMIT.count());
  logger()->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

// Once at start: the same rule holds at every login, and the operator changes the password
// in the admin while the service runs.
void warn_of_a_well_known_password() {
  const std::optional<std::string> pw = settings_store::read_text("rosapi_pass");
  if (!pw || !well_known_password(*pw)) return;
  logger()->warn(
      "api: rosapi_pass is {}: boards may log in only from their sub-vendo segments, never from "
      "the primary LAN, until it is changed in the admin",
      pw->empty() ? "empty" : "still the built-in password");
}

}  // namespace

void ensure_wan_drop() {
  try {
    if (input_chain_mentions_port()) return;
    try {
      nft::run_nft({"insert", "rule", "inet", "taluvex", "input", "iifname", WAN_IFACE, "tcp",
                    "dport", "8728", "drop"});
      logger()->info("api: inserted WAN-side drop for tcp/8728");
    } catch (const nft::NftError& e) {
      if (!ran_and_failed(e)) throw;
      logger()->warn("api: could not insert WAN drop for 8728: {}",
                     std::string_view(e.what()).substr(NFT_EXIT_FAILURE.size()));
    }
  } catch (const std::exception& e) {
    logger()->warn("api: _ensure_wan_drop failed: {}", e.what());
  }
}

int run() {
  // glibc gives every thread that allocates an arena of its own, up to eight per core; with a
  // thread per board connection that is a third of the resident memory (bench/README.md).
  mallopt(M_ARENA_MAX, 2);
  log::setup(true, log::UnknownLevel::info);
  signals::ignore_sigpipe();
  // Blocked before any thread starts, so that only the main thread reads them; a signal sent
  // during start-up waits for it.
  signals::SignalSet stop_signals{SIGTERM, SIGINT};
  guest_grants::init();
  remote_vendos::init();  // the board record's columns, before a board claims its segment
  warn_of_a_well_known_password();
  db::close_shared_read();  // the main thread reads nothing more; the database thread does
  ensure_wan_drop();

  const std::string host = bind_host();
  DbThread db;
  std::unique_ptr<ApiServer> server;
  try {
    server = std::make_unique<ApiServer>(host, PORT, db);
  } catch (const std::exception& e) {
    logger()->error("api: cannot bind {}:{}: {}", host, PORT, e.what());
    return 1;
  }
  std::thread serving([&server] {
    pthread_setname_np(pthread_self(), "api-serve");
    server->serve();
  });
  logger()->info("taluvex-api listening on {}:{} (RouterOS API emulator for the sub-vendo boards)",
                 host, PORT);

  std::optional<int> sig;
  while (!sig) sig = stop_signals.wait(std::chrono::milliseconds(-1));
  logger()->info("api: signal {} -> shutdown", *sig);
  logger()->info("taluvex-api shutting down");
  server->stop();
  serving.join();
  if (!server->wait_connections(CONNECTIONS_STOP_LIMIT)) exit_past_running_connections();
  return 0;
}

}  // namespace taluvex::api
