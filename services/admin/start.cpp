/*
 * Prepares the admin up to the point where it can serve. start settles the listen address first,
 * because the log lines, the WAN consistency check and the wizard address all use it; then it sets
 * up the tables and begins the update recovery last. The chosen address goes back to the caller.
 */
#include "admin/start.hpp"

#include <filesystem>

#include "admin/frame/audit.hpp"
#include "admin/frame/password.hpp"
#include "admin/frame/startup.hpp"
#include "admin/frame/wizard_state.hpp"
#include "admin/sales/sale_time.hpp"
#include "admin/sales/vouchers_page.hpp"
#include "admin/system/updates.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/records/cashbox_ledger.hpp"
#include "common/records/report_log.hpp"

namespace taluvex::admin::startup {

namespace {

void log_paths(const Paths& paths) {
  std::error_code ec;
  // With an error_code passed in, a failed test does not throw and counts as not existing, so a
  // missing directory is only logged and the start goes on.
  const bool static_exists = std::filesystem::exists(paths.static_dir, ec);
  logger()->info("templates: {}", paths.templates_dir.string());
  logger()->info("static:    {} (exists={})", paths.static_dir.string(),
                 text::py_bool(static_exists));
}

// Each creates its table when missing and logs its own failure.
void init_tables() {
  audit::init_audit_log();
  address_reservations::init();
  remote_vendos::init();
  cashbox_ledger::init();
  report_log::init();
  init_sale_ts_index();
  vouchers::init_list_indexes();
}

// Notes only: the entry pages do the redirects themselves.
void log_first_boot_notes(const std::string& bind, int port) {
  // The two checks are independent: a device with no password and an unfinished wizard logs both
  // notes.
  if (!password::password_is_set()) {
    logger()->info(
        "owner password is not yet set \u2014 first-boot wizard at http://{}:{}/wizard will "
        "handle initial setup.",
        bind, port);
  }
  if (!wizard_completed()) {
    logger()->info("first-boot wizard pending \u2014 / and /login redirect to /wizard");
  }
}

}  // namespace

BindChoice start(const std::string& preferred, int port, const Paths& paths) {
  BindChoice bind = choose_bind_address(preferred);
  logger()->info("taluvex-admin starting on {}:{}", bind.host, port);
  log_wan_admin_consistency(bind.host, port);
  log_paths(paths);
  init_tables();
  log_first_boot_notes(bind.host, port);
  updates::start_recovery();
  return bind;
}

}  // namespace taluvex::admin::startup
