/*
 * Holds the admin's route table: for each method and path, the handler's name, who may call it,
 * and the fields to be read from the request. The small helpers at the top write those fields,
 * build lists the rows and turns each into a Route with a running number and a gate flag, and
 * ROUTES keeps the one finished list. Handlers appear only as names, so the table can be read
 * without them. The gate flag is not written in the row but looked up by handler name in ungated,
 * so adding a route may mean a change in two places.
 */
#include "admin/frame/routes.hpp"

#include <utility>

namespace taluvex::admin::routes {

namespace {

// Short names for the enumerators, so that a row of the table fits on one line.
constexpr Method GET = Method::get;
constexpr Method POST = Method::post;
// Carried by the root, the login pages and posts, and logout, which must answer a visitor who has
// no session yet or no longer.
constexpr Access OPEN = Access::open;
// Also carried by form posts and downloads such as /sales/export.csv, not only by HTML pages.
constexpr Access PAGE = Access::page;
// Every row with this access has a path under /api/, and every path under /api/ has this access.
// placeholder_for picks its JSON answer by that same prefix, so a new row should keep the two
// together.
constexpr Access JSON = Access::json;
// Every path from /wizard down carries this one, the wizard's password posts included.
constexpr Access WIZARD = Access::wizard;

// A form value that must be posted. Its fallback is left empty because a required field has no use
// for one. Text is also the kind of some numeric values, such as vlan_id of /network/segment/add,
// whose handler then receives the characters as they were sent.
Field form(std::string_view name) { return {Source::form, name, Kind::text, true, {}}; }
Field form_int(std::string_view name) { return {Source::form, name, Kind::integer, true, {}}; }
// A form value that may be missing. A browser leaves an unticked checkbox out of its post
// altogether, which a required field could not allow for. An empty fallback makes a missing value
// look like one posted empty, so it suits only fields where the two mean the same.
Field opt(std::string_view name, std::string_view fallback) {
  return {Source::form, name, Kind::text, false, fallback};
}
// The fallback is given as text although the kind is integer, so it must itself be a valid number,
// as "0" is in every row that uses it.
Field opt_int(std::string_view name, std::string_view fallback) {
  return {Source::form, name, Kind::integer, false, fallback};
}
// The name must be the one between the braces of the row's path: /vouchers/{code}/revoke goes with
// path("code"). Always required, since a path that matched has a value there.
Field path(std::string_view name) { return {Source::path, name, Kind::text, true, {}}; }
// For the ids of database rows and VLANs, as in /rates/{rate_id}/edit; a path part that is not a
// number does not fit this kind.
Field path_int(std::string_view name) { return {Source::path, name, Kind::integer, true, {}}; }
// Takes no form without a fallback, so a plain link works: /api/history alone stands for range 1h,
// and /api/stats alone for 7d.
Field query(std::string_view name, std::string_view fallback) {
  return {Source::query, name, Kind::text, false, fallback};
}
// An uploaded file, always required. The kind is filled in only because Field has a place for it.
Field file(std::string_view name) { return {Source::file, name, Kind::text, true, {}}; }

// The customization page posts one of its sections at a time; none of these is required.
std::vector<Field> portal_settings_fields() {
  // The list comes to 24 fields: section, then 11 with an empty fallback, 8 bandwidth fields and 4
  // abuse limits. A post without a section counts as one for "portal".
  std::vector<Field> fields{opt("section", "portal")};
  for (const std::string_view name :
       {"portal_coin_countdown_secs", "portal_welcome_message", "portal_business_name",
        "portal_theme_color", "portal_bg_color", "portal_card_color", "portal_text_color",
        "portal_card_border_color", "banner_remove", "portal_insert_coin_label",
        "portal_mac_auto_reconnect"}) {
    // The empty fallback stands for "not posted", since no real setting is made up for a field
    // that belongs to another section.
    fields.push_back(opt(name, ""));
  }
  // Only the first pair names its type: the compiler takes the type of the whole list from it, and
  // the bare braces after it are converted to that type. Value and unit are separate fields, so
  // each limit needs two entries, and a limit left out reads as 0 kbps.
  for (const auto& [name, fallback] :
       {std::pair<std::string_view, std::string_view>{"portal_bandwidth_per_client_down_value", "0"},
        {"portal_bandwidth_per_client_down_unit", "kbps"},
        {"portal_bandwidth_per_client_up_value", "0"},
        {"portal_bandwidth_per_client_up_unit", "kbps"},
        {"portal_bandwidth_total_wan_down_value", "0"},
        {"portal_bandwidth_total_wan_down_unit", "kbps"},
        {"portal_bandwidth_total_wan_up_value", "0"},
        {"portal_bandwidth_total_wan_up_unit", "kbps"}}) {
    fields.push_back(opt(name, fallback));
  }
  for (const std::string_view name :
       {"portal_abuse_max_no_coin_attempts", "portal_abuse_lock_duration_minutes",
        "portal_abuse_decay_window_minutes", "portal_abuse_lock_max_minutes"}) {
    // Empty and not "0", so that a limit left out can be told from a limit of zero.
    fields.push_back(opt(name, ""));
  }
  return fields;
}

// Every part is named on every row: a row written without its access must not compile into
// one that any visitor may call.
struct Row {
  // Having a constructor without default arguments is what enforces the rule above. As a plain
  // aggregate, Row would accept a shorter brace list and fill the missing parts with zero values;
  // now such a row does not compile. A route without fields therefore still writes {}.
  Row(Method method, std::string_view path, std::string_view handler, Access access,
      std::vector<Field> fields)
      : method(method), path(path), handler(handler), access(access), fields(std::move(fields)) {}
  Method method;
  // Views, not copies: path and handler must point to text that lasts as long as the program, as
  // the literals in build do.
  std::string_view path;
  std::string_view handler;
  Access access;
  std::vector<Field> fields;
};

// The pages and polls that only read and guard their own state answer while a form post holds
// the gate, so that a page's pollers never queue behind a slow post; the fleet poll also waits
// on the boards.
bool ungated(std::string_view handler) {
  // Handler names, not paths: api_device_census serves /api/network/devices. All of the names
  // belong to GET routes. A handler renamed in the table but not here does not fail to compile;
  // its route just becomes gated.
  for (const std::string_view name :
       {"dashboard", "api_wan_throughput", "api_network_status", "api_traffic", "api_history",
        "api_stats", "traffic_page", "api_device_census", "api_network_remote_vendos",
        "esp_vouchers_page", "network_page", "system_gpio_looper_state",
        "system_pulse_finder_state", "vouchers_page", "vouchers_print", "rates_page",
        "sales_page", "sales_export", "audit_page", "audit_export", "collections_page",
        "sales_sync_page", "system_page"}) {
    if (handler == name) return true;
  }
  // Gated is the default, so a new route waits its turn until someone has made sure that it may
  // run beside a form post and adds it above.
  return false;
}

// Builds the table in two steps: the rows as written, then the routes with what is derived from
// them. The order of the rows gives the numbers, so a row put in the middle raises the number of
// every row after it by one, while one added at the end changes none.
std::vector<Route> build() {
  // Method, path, handler, who may call it, and what the binder reads.
  std::vector<Row> rows{
      {GET, "/", "root", OPEN, {}},
      {GET, "/login", "login_page", OPEN, {}},
      {POST, "/login/setup", "login_setup", OPEN, {form("password"), form("password_confirm")}},
      {POST, "/login", "login_submit", OPEN, {form("password")}},
      {POST, "/logout", "logout", OPEN, {}},
      {GET, "/dashboard", "dashboard", PAGE, {}},
      {GET, "/api/wan-throughput", "api_wan_throughput", JSON, {}},
      {GET, "/api/network-status", "api_network_status", JSON, {}},
      {GET, "/api/traffic", "api_traffic", JSON, {}},
      {GET, "/api/history", "api_history", JSON, {query("range", "1h")}},
      {GET, "/api/stats", "api_stats", JSON, {query("range", "7d")}},
      {GET, "/traffic", "traffic_page", PAGE, {}},
      {GET, "/api/network/devices", "api_device_census", JSON, {}},
      {GET, "/api/network/sub-vendos", "api_network_remote_vendos", JSON, {}},
      {POST, "/network/grant/disconnect", "network_grant_disconnect", PAGE, {form_int("vlan"), form("name")}},
      {POST, "/network/grants/clear-inactive", "network_grants_clear_inactive", PAGE, {}},
      {POST, "/network/grant/delete", "network_grant_delete", PAGE, {form_int("vlan"), form("name")}},
      {GET, "/esp-vouchers", "esp_vouchers_page", PAGE, {}},
      {GET, "/network", "network_page", PAGE, {}},
      {GET, "/vouchers", "vouchers_page", PAGE, {}},
      {POST, "/vouchers/{code}/revoke", "vouchers_revoke", PAGE, {path("code")}},
      {POST, "/vouchers/custom", "vouchers_custom", PAGE, {form_int("minutes"), form_int("validity_minutes"), opt_int("shelf_life_minutes", "0"), opt_int("paid_pesos", "0"), opt("code", "")}},
      {POST, "/vouchers/batch", "vouchers_batch", PAGE, {form_int("quantity"), form_int("minutes"), opt_int("validity_minutes", "0"), opt_int("shelf_life_minutes", "0"), opt_int("face_value_pesos", "0")}},
      {GET, "/vouchers/print", "vouchers_print", PAGE, {}},
      {POST, "/vouchers/{code}/extend", "vouchers_extend", PAGE, {path("code"), form_int("minutes"), opt_int("validity_minutes", "0"), opt_int("paid_pesos", "0")}},
      {GET, "/rates", "rates_page", PAGE, {}},
      {POST, "/rates/add", "rates_add", PAGE, {form_int("coins"), form_int("minutes"), form_int("validity_minutes"), form("name")}},
      {POST, "/rates/{rate_id}/edit", "rates_edit", PAGE, {path_int("rate_id"), form_int("minutes"), form_int("validity_minutes"), form("name")}},
      {POST, "/rates/{rate_id}/toggle", "rates_toggle", PAGE, {path_int("rate_id")}},
      {POST, "/rates/{rate_id}/delete", "rates_delete", PAGE, {path_int("rate_id")}},
      {GET, "/pppoe", "pppoe_page", PAGE, {}},
      {POST, "/pppoe/config", "subscriber_link_save", PAGE, {opt("pppoe_enabled", ""), form("pppoe_vlan_id"), form("pppoe_subnet"), form("pppoe_max_sessions"), opt("pppoe_dns", "")}},
      {POST, "/pppoe/account/add", "pppoe_account_add", PAGE, {form("username"), form("password"), opt("down_mbps", "0"), opt("up_mbps", "0"), opt("expires_date", "")}},
      {POST, "/pppoe/account/{account_id}/edit", "pppoe_account_edit", PAGE, {path_int("account_id"), opt("password", ""), opt("down_mbps", "0"), opt("up_mbps", "0"), opt("expires_date", "")}},
      {POST, "/pppoe/account/{account_id}/toggle", "pppoe_account_toggle", PAGE, {path_int("account_id")}},
      {POST, "/pppoe/account/{account_id}/delete", "pppoe_account_delete", PAGE, {path_int("account_id")}},
      {GET, "/sales-sync", "sales_sync_page", PAGE, {}},
      {GET, "/collections", "collections_page", PAGE, {}},
      {POST, "/collections/collect", "collections_collect", PAGE, {form("device_key"), opt("record_count", ""), opt("counted_coins", ""), opt("note", "")}},
      {GET, "/sales", "sales_page", PAGE, {}},
      {GET, "/sales/export.csv", "sales_export", PAGE, {}},
      {GET, "/audit", "audit_page", PAGE, {}},
      {GET, "/audit/export.csv", "audit_export", PAGE, {}},
      {POST, "/system/check-updates", "system_check_updates", PAGE, {}},
      {POST, "/system/install-update", "system_install_update", PAGE, {}},
      {GET, "/system", "system_page", PAGE, {}},
      {GET, "/system/gpio-tools", "system_gpio_tools_page", PAGE, {}},
      {POST, "/system/reboot", "system_reboot", PAGE, {}},
      {POST, "/system/restart-service/{unit}", "system_restart_service", PAGE, {path("unit")}},
      {POST, "/system/wan", "system_wan", PAGE, {form("mode"), opt("address", ""), opt("gateway", ""), opt("dns", ""), opt("username", ""), opt("password", "")}},
      {POST, "/system/timezone", "system_timezone", PAGE, {form("timezone")}},
      {POST, "/system/wan-admin", "system_wan_admin", PAGE, {opt("enabled", "")}},
      {POST, "/system/sub-vendo-admin", "system_sub_vendo_admin", PAGE, {opt("enabled", "")}},
      {POST, "/system/dns", "system_dns", PAGE, {opt("preset", "google"), opt("custom_ips", "")}},
      {POST, "/network/api-credentials", "network_api_credentials", PAGE, {opt("api_user", ""), opt("api_pass", "")}},
      {POST, "/network/walled-garden", "network_walled_garden", PAGE, {opt("walled_garden_enabled", ""), opt("walled_garden_domains", "")}},
      {POST, "/system/lan-subnet", "system_lan_subnet", PAGE, {form("lan_subnet")}},
      {POST, "/system/lan-subnet/confirm", "system_lan_subnet_confirm", PAGE, {}},
      {POST, "/network/lan-iface", "network_lan_iface", PAGE, {form("iface")}},
      {POST, "/network/lan-iface/confirm", "network_lan_iface_confirm", PAGE, {}},
      {POST, "/system/lan-subnet/revert", "system_lan_subnet_revert", PAGE, {}},
      {POST, "/system/dhcp-pool", "system_dhcp_pool", PAGE, {form("pool_start"), form("pool_end"), opt("lease_hours", "12")}},
      {POST, "/network/reservation/add", "network_res_add", PAGE, {form("mac"), form("ip"), opt("label", "")}},
      {POST, "/network/reservation/pin", "network_res_pin", PAGE, {form("mac"), form("ip"), opt("label", "")}},
      {POST, "/network/reservation/{res_id}/edit", "network_res_edit", PAGE, {path_int("res_id"), form("mac"), form("ip"), opt("label", "")}},
      {POST, "/network/reservation/{res_id}/delete", "network_res_delete", PAGE, {path_int("res_id")}},
      {POST, "/network/lease/release", "network_lease_release", PAGE, {form("mac")}},
      {POST, "/network/segment/add", "network_segment_add", PAGE, {form("vlan_id")}},
      {POST, "/network/segment/{vlan_id}/delete", "network_segment_delete", PAGE, {path_int("vlan_id")}},
      {POST, "/network/segment/{vlan_id}/pool", "network_segment_pool", PAGE, {path_int("vlan_id"), form("pool_start_octet"), form("pool_end_octet")}},
      {POST, "/network/segment/{vlan_id}/bandwidth", "network_segment_bandwidth", PAGE, {path_int("vlan_id"), opt("per_client_down_value", ""), opt("per_client_down_unit", "kbps"), opt("per_client_up_value", ""), opt("per_client_up_unit", "kbps"), opt("total_down_value", ""), opt("total_down_unit", "kbps"), opt("total_up_value", ""), opt("total_up_unit", "kbps")}},
      {POST, "/network/segment/{vlan_id}/centralize-vouchers", "network_segment_centralize", PAGE, {path_int("vlan_id"), opt("enabled", "")}},
      {POST, "/network/segment/{vlan_id}/board/take", "network_segment_board_take", PAGE, {path_int("vlan_id"), form("refused_ip"), form("refused_mac")}},
      {POST, "/network/segment/{vlan_id}/board/forget", "network_segment_board_forget", PAGE, {path_int("vlan_id"), form("board_ip"), opt("board_mac", "")}},
      {POST, "/api/network/rosapi-password", "api_network_rosapi_password", JSON, {}},
      {POST, "/system/gpio-pin-map", "system_gpio_pin_map", PAGE, {opt("pulse_line", ""), opt("slot_power_line", "")}},
      {POST, "/system/gpio-test", "system_gpio_test", PAGE, {opt("line", ""), opt("value", ""), opt("duration_secs", "3")}},
      {POST, "/system/gpio-looper/start", "system_gpio_looper_start", PAGE, {}},
      {POST, "/system/gpio-looper/stop", "system_gpio_looper_stop", PAGE, {}},
      {GET, "/api/system/gpio-looper-state", "system_gpio_looper_state", JSON, {}},
      {POST, "/system/pulse-finder/start", "system_pulse_finder_start", PAGE, {}},
      {POST, "/system/pulse-finder/stop", "system_pulse_finder_stop", PAGE, {}},
      {GET, "/api/system/pulse-finder-state", "system_pulse_finder_state", JSON, {}},
      {GET, "/abuse", "abuse_page", PAGE, {}},
      {POST, "/abuse/unlock", "abuse_unlock", PAGE, {opt("key", "")}},
      {POST, "/abuse/reset", "abuse_reset", PAGE, {opt("key", "")}},
      {POST, "/abuse/manual-lock", "abuse_manual_lock", PAGE, {opt("identifier", ""), opt("lock_minutes", "")}},
      {GET, "/customization", "customization_page", PAGE, {}},
      {GET, "/customization/preview", "customization_preview", PAGE, {}},
      {GET, "/customization/export", "customization_export", PAGE, {}},
      {POST, "/customization/import", "customization_import", PAGE, {file("profile")}},
      {GET, "/customization/banner/active", "customization_banner_active", PAGE, {}},
      {GET, "/customization/banner/staging", "customization_banner_staging", PAGE, {}},
      {POST, "/customization/banner/upload", "customization_banner_upload", PAGE, {file("banner")}},
      {POST, "/customization/banner/confirm", "customization_banner_confirm", PAGE, {}},
      {POST, "/customization/banner/cancel", "customization_banner_cancel", PAGE, {}},
      {POST, "/customization/banner/delete", "customization_banner_delete", PAGE, {}},
      {POST, "/customization/portal-settings", "customization_portal_settings", PAGE, portal_settings_fields()},
      {GET, "/about", "about_page", PAGE, {}},
      {GET, "/wizard", "wizard_root", WIZARD, {}},
      {GET, "/wizard/welcome", "wizard_welcome", WIZARD, {}},
      {POST, "/wizard/welcome/setup", "wizard_welcome_setup", WIZARD, {form("password"), form("password_confirm")}},
      {POST, "/wizard/welcome/login", "wizard_welcome_login", WIZARD, {form("password")}},
      {POST, "/wizard/welcome/change", "wizard_welcome_change", WIZARD, {form("current_password"), form("password"), form("password_confirm")}},
      {POST, "/wizard/welcome/keep", "wizard_welcome_keep", WIZARD, {}},
      {GET, "/wizard/hostname", "wizard_hostname_page", WIZARD, {}},
      {POST, "/wizard/hostname", "wizard_hostname_apply", WIZARD, {form("hostname")}},
      {GET, "/wizard/wan", "wizard_wan_page", WIZARD, {}},
      {POST, "/wizard/wan", "wizard_wan_apply", WIZARD, {form("mode"), opt("address", ""), opt("gateway", ""), opt("dns", ""), opt("username", ""), opt("password", "")}},
      {GET, "/wizard/test", "wizard_test_page", WIZARD, {}},
      {POST, "/wizard/test/skip", "wizard_test_skip", WIZARD, {}},
      {GET, "/wizard/done", "wizard_done_page", WIZARD, {}},
      {POST, "/wizard/done", "wizard_done_finish", WIZARD, {opt("device_role", "")}},
  };
  std::vector<Route> routes;
  // The final size is known, so the vector is allocated once and no route is moved while the list
  // grows.
  routes.reserve(rows.size());
  // Not const, because the fields are moved out of each row below; rows is not used after this
  // loop.
  for (Row& row : rows) {
    // Counts from 1 and must be read before the push: with two routes already in the list, the row
    // for /login/setup becomes number 3.
    const int number = static_cast<int>(routes.size()) + 1;
    // The sixth value is the gate flag, the reverse of ungated: rates_page is listed there and
    // gets false, rates_add is not and gets true. The handler's name is only a view, so it is
    // still valid for the lookup after being copied into the route.
    routes.push_back({number, row.method, row.path, row.handler, row.access,
                      !ungated(row.handler), std::move(row.fields)});
  }
  return routes;
}

}  // namespace

const std::vector<Route>& ROUTES() {
  // Built on the first call, which the language makes safe when several threads arrive at once,
  // and before any other static object that calls ROUTES needs it. The list never changes
  // afterwards, so callers may keep the reference or pointers to single routes while the program
  // runs.
  static const std::vector<Route> routes = build();
  return routes;
}

}  // namespace taluvex::admin::routes
