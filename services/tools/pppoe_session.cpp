// taluvex-pppoe-session: what pppd's link-up and link-down hooks run for each PPPoE subscriber
// session. Up: records the session (interface, subscriber, pppd pid and its start) for the
// supervisor's reap and caps the interface with the account's bandwidth; down: forgets and
// uncaps it.
//   taluvex-pppoe-session up|down IFACE USERNAME PPPD_PID
// Exit status: 0 done, 1 the session file could not be written or removed or the account
// could not be read, 2 refused arguments (nothing done).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/firewall/tc.hpp"
#include "common/subscribers/subscriber_accounts.hpp"
#include "common/subscribers/subscriber_link.hpp"

namespace {

namespace accounts = taluvex::subscriber_accounts;
namespace sessions = taluvex::subscriber_link;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = taluvex::log::get("taluvex-pppoe-session");
  return l;
}

struct Session {
  std::string iface;
  std::string username;
  pid_t pid = 0;
};

// The values come from pppd's script environment: they name a file, a process to be
// signalled later and a tc device, so each must be exactly what pppd would give.
std::optional<Session> checked(const std::string& iface, const std::string& username,
                               const std::string& pid_text) {
  using taluvex::text::repr;
  // ^ppp[0-9]+$
  const std::string_view unit =
      std::string_view(iface).substr(std::min<std::size_t>(3, iface.size()));
  if (!iface.starts_with("ppp") || unit.empty() ||
      !std::all_of(unit.begin(), unit.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    logger()->error("refused: interface {} is not a ppp interface", repr(iface));
    return std::nullopt;
  }
  try {
    if (accounts::validate_username(username) != username) throw accounts::AccountError("");
  } catch (const accounts::AccountError&) {
    logger()->error("refused: {} is not a subscriber username", repr(username));
    return std::nullopt;
  }
  const std::optional<std::int64_t> pid = taluvex::text::parse_int(pid_text);
  if (!pid || *pid <= 1 || *pid > 4194304) {
    logger()->error("refused: {} is not a pppd pid", repr(pid_text));
    return std::nullopt;
  }
  return Session{iface, username, static_cast<pid_t>(*pid)};
}

int link_up(const Session& s) {
  int rc = 0;
  // The reaper signals the pid only while the process holding it started when this says.
  const std::optional<std::int64_t> started = sessions::process_start(s.pid);
  if (!started) {
    logger()->warn("pppd pid {} not found: {} recorded without its start, never reaped", s.pid,
                   s.iface);
  }
  try {
    sessions::write_session(s.iface, s.username, s.pid, started);
  } catch (const std::exception& e) {
    logger()->error("session file for {} not written: {}", s.iface, e.what());
    rc = 1;
  }
  // A database that cannot be read is not "no account": the session stays unshaped and the
  // exit status says so.
  const accounts::AccountRead read = accounts::read_account(s.username);
  if (!read.answered) {
    logger()->error("account {} unreadable: {}; {} left unshaped", s.username, read.error,
                    s.iface);
    return 1;
  }
  if (!read.account) {
    logger()->warn("no account {}: {} left unshaped", s.username, s.iface);
    return rc;
  }
  taluvex::tc::shape_ppp_iface(s.iface, read.account->down_kbps, read.account->up_kbps);
  return rc;
}

int link_down(const Session& s) {
  int rc = 0;
  try {
    sessions::remove_session(s.iface);
  } catch (const std::exception& e) {
    logger()->error("session file for {} not removed: {}", s.iface, e.what());
    rc = 1;
  }
  taluvex::tc::unshape_ppp_iface(s.iface);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // A hook must not fail on a mistyped log level: it runs at INFO then.
  taluvex::log::setup(false, taluvex::log::UnknownLevel::info);
  CLI::App app{"Records and caps a PPPoE subscriber session for pppd's link hooks"};
  std::string direction;
  std::string iface;
  std::string username;
  std::string pid;
  app.add_option("direction", direction, "up or down")
      ->required()
      ->check(CLI::IsMember({"up", "down"}));
  app.add_option("iface", iface, "the session's interface (IFNAME)")->required();
  app.add_option("username", username, "the authenticated subscriber (PEERNAME)")->required();
  app.add_option("pid", pid, "the session's pppd (PPPD_PID)")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  const std::optional<Session> session = checked(iface, username, pid);
  if (!session) return 2;
  return direction == "up" ? link_up(*session) : link_down(*session);
}
