// The wizard's last steps: the connectivity test (one ping, the cloud check) and the done
// step, which stores the device role and finishes the wizard. A finish that cannot write its
// flag says so, instead of sending the owner to a dashboard that sends them back; one that
// asks for a vendo on a box without a coin slot is refused, never stored.
#include <string>

#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/frame/words.hpp"
#include "admin/frame/wizard_state.hpp"
#include "admin/wizard/cloud.hpp"
#include "admin/wizard/hostname.hpp"
#include "admin/wizard/wizard.hpp"
#include "common/access/coin_link.hpp"
#include "common/config/hardware.hpp"
#include "common/config/settings_store.hpp"
#include "common/netconf/nm.hpp"
#include "common/web/renderer.hpp"

namespace taluvex::admin::wizard {

namespace {

web::Response wizard_test_page(Call& call) {
  if (auto gate = page_gate(call)) return *gate;
  nm::Reachability ping;
  CloudCheck cloud;
  {
    const web::GateRelease open(call.gate);
    ping = nm::internet_reachable(2);
    cloud = vendor_cloud_reachable(5.0);
  }
  return page(call, "test",
              {{"ping_ok", ping.answered},
               {"ping_cannot_run", web::text_or_null(ping.cannot_run)},
               {"server_ok", cloud.ok},
               {"server_detail", cloud.detail}});
}

web::Response wizard_test_skip(Call& call) {
  if (auto gate = post_gate(call)) return *gate;
  audit_log(call, "wizard.wan_test_skipped", "wizard");
  return web::see_other("/wizard/done");
}

// Whether this box can take coins itself: a board with a coin header, or a coin daemon that
// serves a coin slot (the run's scripted one on any machine). Asks the daemon: run it without
// the gate.
bool has_coin_slot() {
  if (hardware::supports_vendo()) return true;
  try {
    coin_link::status();
    return true;
  } catch (const coin_link::CoinIpcError&) {
    return false;
  }
}

web::Response wizard_done_page(Call& call) {
  if (auto gate = page_gate(call)) return *gate;
  nlohmann::json own;
  bool coin_slot = false;
  {
    const web::GateRelease open(call.gate);
    own["current_hostname"] = current_hostname();
    const nm::WanState wan = nm::wan_state();
    own["wan_state"] = wan_state_json(wan);
    own["wan_words"] = {{"mode", words::wan_mode(wan.mode)}};
    coin_slot = has_coin_slot();
  }
  // The role checked is one the form can post: a vendo without a coin slot is shown, and
  // kept, as the server it can only be.
  std::string role = settings_store::device_role();
  if (role == hardware::ROLE_VENDO && !coin_slot) role = hardware::ROLE_SERVER;
  own["device_role"] = role;
  const std::string board = hardware::board_model();
  own["board"] = board.empty() ? "\u2014" : board;
  own["supports_vendo"] = coin_slot;
  own["role_is"] = {{role, true}};
  // No step asks for it: the finish says it is left, so that "done" promises nothing more.
  own["rosapi_pass_shipped"] = settings_store::rosapi_password_is_shipped().value_or(false);
  return page(call, "done", std::move(own));
}

web::Response wizard_done_finish(Call& call) {
  if (auto gate = post_gate(call)) return *gate;
  const std::string& role = call.fields.text("device_role");
  bool coin_slot = true;
  if (role == hardware::ROLE_VENDO) {
    const web::GateRelease open(call.gate);
    coin_slot = has_coin_slot();
  }
  if (!coin_slot) return refuse("done", "role_unsupported");
  if (role == "vendo" || role == "server") {
    try {
      settings_store::set_value("device_role", role);
      audit_log(call, "wizard.device_role", "config", {}, {{"role", role}});
    } catch (const std::exception& e) {
      logger()->warn("wizard device_role persist failed: {}", e.what());
    }
  }
  if (!mark_wizard_completed()) return refuse("done", "server");
  audit_log(call, "wizard.completed", "wizard");
  logger()->info("first-boot wizard completed from {}", client_of(call.request));
  return flash("/dashboard", "wizard_done");
}

}  // namespace

void add_finish_handlers(Handlers& handlers) {
  handlers.emplace("wizard_test_page", wizard_test_page);
  handlers.emplace("wizard_test_skip", wizard_test_skip);
  handlers.emplace("wizard_done_page", wizard_done_page);
  handlers.emplace("wizard_done_finish", wizard_done_finish);
}

}  // namespace taluvex::admin::wizard
