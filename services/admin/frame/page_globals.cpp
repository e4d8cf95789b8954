#include "admin/frame/page_globals.hpp"

#include "common/base/version.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nm.hpp"
#include "common/web/renderer.hpp"

namespace taluvex::admin {

namespace {

nlohmann::json wan_admin_state() {
  const nm::Gate gate = nm::wan_admin_possible() ? nm::emergency_wan_admin() : nm::Gate{};
  return {{"active", gate.active},
          {"subnet", gate.subnet},
          {"url", gate.url},
          {"reason", gate.reason}};
}

}  // namespace

nlohmann::json page_globals(const about::LoadTime& load) {
  const lan_layout::LanState lan = lan_layout::lan_state();
  return {{"sbc_version", version::SBC_VERSION},
          {"git_hash_short", web::text_or_null(about::git_hash_short(load.git))},
          {"is_vendo", settings_store::is_vendo()},
          {"lan_state",
           {{"intent", lan.intent},
            {"effective", lan.effective},
            {"degraded", lan.degraded},
            {"reason", lan.reason}}},
          {"emergency_wan_admin", wan_admin_state()}};
}

nlohmann::json with_globals(nlohmann::json page, const about::LoadTime& load) {
  nlohmann::json globals = page_globals(load);
  for (auto& [name, value] : globals.items()) {
    if (!page.contains(name)) page[name] = std::move(value);
  }
  return page;
}

}  // namespace taluvex::admin
