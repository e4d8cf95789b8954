// Preparing, launching and watching the pppoe-server daemon.
#include <signal.h>

#include <filesystem>
#include <thread>

#include "common/base/command.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "pppoe/processes.hpp"
#include "pppoe/supervisor.hpp"

namespace taluvex::pppoe {

namespace link = subscriber_link;

namespace {

// How long a leftover daemon gets to go before the new one starts.
constexpr int LEFTOVER_CHECKS = 20;
constexpr std::chrono::milliseconds LEFTOVER_INTERVAL = 100ms;

// The first word of the pidfile as a number; none when absent, empty or not a number.
std::optional<std::int64_t> pidfile_pid() {
  try {
    const std::vector<std::string> words = text::split_space(files::read_all(link::PIDFILE));
    if (words.empty()) return std::nullopt;
    return text::parse_int(words[0]);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

void prepare() {
  std::filesystem::create_directories(link::SESSION_DIR);
  if (const auto [ok, err] = link::apply_vlan(); !ok) {
    logger()->error("PPPoE VLAN bring-up failed: {} (pppoe-server may fail to bind {})", err,
                    link::vlan_iface());
  }
  if (const auto [ok, err] = link::write_options(); !ok) {
    logger()->error("pppd options write failed: {}", err);
  }
  if (const auto [ok, err] = subscriber_accounts::write_secrets(); !ok) {
    logger()->error("chap-secrets write failed: {}", err);
  }
}

void clear_pidfile() {
  // A daemon that outlived an earlier run would answer beside the new one.
  if (const std::optional<std::int64_t> old = pidfile_pid(); old && daemon_alive(*old)) {
    logger()->info("stopping leftover pppoe-server daemon pid={}", *old);
    signal_named(*old, SERVER_NAME, SIGTERM);
    for (int i = 0; i < LEFTOVER_CHECKS && daemon_alive(*old); ++i) {
      std::this_thread::sleep_for(LEFTOVER_INTERVAL);
    }
  }
  std::error_code ignored;
  std::filesystem::remove(link::PIDFILE, ignored);
}

bool launch(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // The daemon moves into a new session with its streams closed, so the run returns as soon
  // as the process that was started exits.
  const command::Result r = command::run(argv, {.timeout = timeout, .input = {}});
  if (r.not_found || r.timed_out) {
    logger()->error("failed to launch pppoe-server: {}", r.error);
    return false;
  }
  if (r.exit_code != 0 || r.term_signal != 0) {
    std::string_view output = text::strip(r.err);
    if (output.empty()) output = text::strip(r.out);
    logger()->error("pppoe-server launch failed rc={}: {}",
                    r.term_signal != 0 ? -r.term_signal : r.exit_code, output);
    return false;
  }
  return true;
}

std::int64_t await_pidfile(int attempts, std::chrono::milliseconds interval) {
  std::int64_t daemon_pid = 0;
  for (int i = 0; i < attempts; ++i) {
    if (const std::optional<std::int64_t> pid = pidfile_pid()) daemon_pid = *pid;
    if (daemon_pid > 0 && daemon_alive(daemon_pid)) return daemon_pid;
    std::this_thread::sleep_for(interval);
  }
  return 0;
}

bool daemon_alive(std::int64_t daemon_pid) { return is_running(daemon_pid, SERVER_NAME); }

void stop_daemon(std::int64_t daemon_pid) {
  if (!daemon_alive(daemon_pid)) return;
  logger()->info("stopping pppoe-server daemon pid={}", daemon_pid);
  signal_named(daemon_pid, SERVER_NAME, SIGTERM);
}

}  // namespace taluvex::pppoe
