#include "admin/pppoe/router_access.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "admin/frame/admin.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::admin::network {

Outcome api_credentials(const Caller& caller, std::string_view api_user,
                        std::string_view api_pass) {
  const std::string user(text::strip(api_user));
  const std::string pass(text::strip(api_pass));
  // A user name with a control character could break or forge a line of a log that shows it.
  if (user.empty() || log::has_control(user) ||
      text::code_point_count(user) > API_FIELD_MAX_CHARS ||
      text::code_point_count(pass) > API_FIELD_MAX_CHARS) {
    return error("api_creds_invalid");
  }
  std::vector<std::pair<std::string, settings_store::RawValue>> values{{"rosapi_user", user}};
  if (!pass.empty()) values.emplace_back("rosapi_pass", pass);
  // The refused devices listed tried the credentials that were: those that keep trying would
  // keep their places ahead of the board, which is listed at its first try with the new ones.
  // Saving the same pair again changes nothing, and keeps the list.
  std::int64_t unlisted = 0;
  try {
    settings_store::set_values(
        values, [&](SQLite::Database& conn, const std::vector<settings_store::Value>& before,
                    const std::vector<settings_store::Value>& after) {
          if (before != after) unlisted = remote_vendos::unlist_refusals_in(conn);
        });
  } catch (const settings_store::ValidationError&) {
    return error("api_creds_invalid");
  } catch (const std::exception& e) {
    logger()->error("API credential save failed: {}", e.what());
    return error("api_creds_save_failed");
  }
  record(caller, "network.api-credentials", "network", {}, {{"user", user}});
  logger()->info("API credentials updated (user={}) from {}", text::escape_controls(user),
                 caller.ip.value_or("?"));
  if (unlisted == 0) return flash("api_creds_saved");
  logger()->info(
      "{} no longer listed: the new router-API credentials tell the boards apart",
      text::count_of(unlisted, "device refused as a board", "devices refused as boards"));
  return flash("api_creds_saved_unlisted");
}

Outcome walled_garden(const Caller& caller, std::string_view enabled, std::string_view domains) {
  bool on = false;
  // None when the list in force could not be read: taken as changed.
  const std::optional<std::string> before = settings_store::read_text("walled_garden_domains");
  bool list_changed = true;
  try {
    const std::vector<settings_store::Value> stored =
        settings_store::set_values({{"walled_garden_enabled", std::string(enabled)},
                                    {"walled_garden_domains", std::string(domains)}});
    on = std::get<bool>(stored.front());
    list_changed = !before || *before != std::get<std::string>(stored.back());
  } catch (const settings_store::ValidationError&) {
    return error("walled_garden_invalid");
  } catch (const std::exception& e) {
    logger()->error("walled garden save failed: {}", e.what());
    return error("walled_garden_save_failed");
  }
  const dnsmasq_apply::Result reloaded = dnsmasq_apply::write_and_reload();
  if (!reloaded.ok) {
    logger()->error("walled garden: dnsmasq reload failed: {}", reloaded.message);
    return error("walled_garden_save_failed");
  }
  // Addresses already in the set would stay reachable for as long as they are used: each new
  // connection renews its element, and reloads carry it. The domains that stay fill it again
  // at their next lookup.
  if (!on || list_changed) nft::flush_walled_garden();
  record(caller, "network.walled-garden", "network", {},
         {{"enabled", on}, {"domains", text::strip(domains)}});
  return flash("walled_garden_saved");
}

}  // namespace taluvex::admin::network
