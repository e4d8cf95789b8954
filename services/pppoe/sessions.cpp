// The reload and the reap: new dial-ins follow the rewritten secrets file, live sessions of
// accounts that may no longer hold one are ended through their pppd.
#include <signal.h>

#include <set>

#include "common/subscribers/subscriber_accounts.hpp"
#include "common/subscribers/subscriber_link.hpp"
#include "pppoe/processes.hpp"
#include "pppoe/supervisor.hpp"

namespace taluvex::pppoe {

void reap() {
  const subscriber_accounts::AccountsRead read = subscriber_accounts::read_authorizable_accounts();
  if (!read.accounts) {
    logger()->warn("reap: authorizable_accounts failed: {}", read.error);
    return;
  }
  std::set<std::string> authorizable;
  for (const auto& account : *read.accounts) authorizable.insert(account.username);
  // The session files belong to pppd's hooks: the reap only signals.
  for (const subscriber_link::Session& s : subscriber_link::read_sessions()) {
    if (authorizable.contains(s.username)) continue;
    logger()->info("reaping PPPoE session {} (user={} no longer authorized) pid={}", s.iface,
                   s.username, s.pid);
    const SignalOutcome outcome = signal_session(s, SESSION_NAME, SIGTERM);
    if (outcome.delivery == Delivery::refused || outcome.delivery == Delivery::failed) {
      logger()->warn("reap: kill pid={} failed: {}", s.pid, outcome.reason);
    }
  }
}

void rewrite_and_reap() {
  if (const auto [ok, err] = subscriber_accounts::write_secrets(); ok) {
    logger()->info("reload: chap-secrets rewritten");
  } else {
    logger()->warn("reload: chap-secrets rewrite failed: {}", err);
  }
  reap();
}

void periodic_pass() {
  // A failure logs itself and leaves the file as it was.
  if (subscriber_accounts::write_secrets().first) {
    logger()->debug("periodic pass: chap-secrets up to date");
  }
  reap();
}

}  // namespace taluvex::pppoe
