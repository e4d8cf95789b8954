#include "admin/frame/page_globals.hpp"

#include <cstdint>
#include <limits>
#include <memory>

#include "admin/frame/shared_reading.hpp"
#include "common/base/clock.hpp"
#include "common/base/version.hpp"
#include "common/config/settings_store.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/netconf/nm.hpp"
#include "common/web/renderer.hpp"

namespace taluvex::admin {

namespace {

// How long pages share one reading of the WAN-admin state; an older one still answers while
// the next is taken.
constexpr std::int64_t WAN_ADMIN_MAX_AGE_NS = std::int64_t{5'000'000'000};

SharedReading<nm::Gate>& wan_admin_reading() {
  static SharedReading<nm::Gate> reading(WAN_ADMIN_MAX_AGE_NS,
                                         ServeKept{std::numeric_limits<std::int64_t>::max()});
  return reading;
}

// A page without a session may be asked for by anyone, as fast as they like: it shows the kept
// reading and never takes one.
nm::Gate wan_admin_gate(bool signed_in) {
  if (!nm::wan_admin_possible()) return {};
  SharedReading<nm::Gate>& reading = wan_admin_reading();
  const std::shared_ptr<const nm::Gate> gate =
      signed_in ? reading.get(clock::monotonic_ns(),
                              [](const nm::Gate*) { return nm::emergency_wan_admin(); })
                : reading.kept();
  return gate ? *gate : nm::Gate{};
}

nlohmann::json wan_admin_state(bool signed_in) {
  const nm::Gate gate = wan_admin_gate(signed_in);
  return {{"active", gate.active},
          {"subnet", gate.subnet},
          {"url", gate.url},
          {"reason", gate.reason}};
}

}  // namespace

nlohmann::json page_globals(const about::LoadTime& load, bool signed_in) {
  const lan_layout::LanState lan = lan_layout::lan_state();
  return {{"sbc_version", version::SBC_VERSION},
          {"git_hash_short", web::text_or_null(about::git_hash_short(load.git))},
          {"is_vendo", settings_store::is_vendo()},
          {"lan_state",
           {{"intent", lan.intent},
            {"effective", lan.effective},
            {"degraded", lan.degraded},
            {"reason", lan.reason}}},
          {"emergency_wan_admin", wan_admin_state(signed_in)}};
}

nlohmann::json with_globals(nlohmann::json page, const about::LoadTime& load, bool signed_in) {
  nlohmann::json globals = page_globals(load, signed_in);
  for (auto& [name, value] : globals.items()) {
    if (!page.contains(name)) page[name] = std::move(value);
  }
  return page;
}

}  // namespace taluvex::admin
