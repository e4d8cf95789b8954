/*
 * Runs the portal's restart as one time-limited child process and folds each way it can end
 * (success, a failed exit, a timeout, a missing program, an exception) into a RestartResult.
 */
#include "admin/network/portal_restart.hpp"

#include <exception>

#include "common/base/command.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin {

RestartResult restart_portal_after_rebuild() {
  try {
    const command::Result r = command::run({"systemctl", "restart", "taluvex-portal"},
                                           {.timeout = PORTAL_RESTART_TIMEOUT, .input = ""});
    if (r.ok()) return {true, ""};
    if (r.timed_out || r.not_found) return {false, r.error};
    return {false, std::string(text::strip(r.err.empty() ? r.out : r.err))};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace taluvex::admin
