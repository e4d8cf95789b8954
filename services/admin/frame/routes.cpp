#include "admin/frame/routes.hpp"

#include <utility>

namespace taluvex::admin::routes {

namespace {

constexpr Method GET = Method::get;
constexpr Method POST = Method::post;

Field form(std::string_view name) { return {Source::form, name, Kind::text, true, {}}; }
Field form_int(std::string_view name) { return {Source::form, name, Kind::integer, true, {}}; }
Field opt(std::string_view name, std::string_view fallback) {
  return {Source::form, name, Kind::text, false, fallback};
}
Field opt_int(std::string_view name, std::string_view fallback) {
  return {Source::form, name, Kind::integer, false, fallback};
}
Field path(std::string_view name) { return {Source::path, name, Kind::text, true, {}}; }
Field path_int(std::string_view name) { return {Source::path, name, Kind::integer, true, {}}; }
Field query(std::string_view name, std::string_view fallback) {
  return {Source::query, name, Kind::text, false, fallback};
}
Field file(std::string_view name) { return {Source::file, name, Kind::text, true, {}}; }

// The customization page posts one of its sections at a time; none of these is required.
std::vector<Field> portal_settings_fields() {
  std::vector<Field> fields{opt("section", "portal")};
  for (const std::string_view name :
       {"portal_coin_countdown_secs", "portal_welcome_message", "portal_business_name",
        "portal_theme_color", "portal_bg_color", "portal_card_color", "portal_text_color",
        "portal_card_border_color", "banner_remove", "portal_insert_coin_label",
        "portal_mac_auto_reconnect"}) {
    fields.push_back(opt(name, ""));
  }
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
    fields.push_back(opt(name, ""));
  }
  return fields;
}

struct Row {
  Method method;
  std::string_view path;
  std::string_view handler;
  std::vector<Field> fields;
};

// The pages and polls that only read and guard their own state answer while a form post holds
// the gate, so that a page's pollers never queue behind a slow post; the fleet poll also waits
// on the boards.
bool ungated(std::string_view handler) {
  for (const std::string_view name :
       {"dashboard", "api_wan_throughput", "api_network_status", "api_traffic", "api_history",
        "api_stats", "traffic_page", "api_device_census", "api_network_remote_vendos",
        "esp_vouchers_page", "network_page", "system_gpio_looper_state",
        "system_pulse_finder_state", "vouchers_page", "vouchers_print", "rates_page",
        "sales_page", "sales_export", "audit_page", "audit_export", "collections_page",
        "sales_sync_page", "system_page"}) {
    if (handler == name) return true;
  }
  return false;
}

Access access_of(int number, std::string_view path) {
  if (number <= 5) return Access::open;
  if (path == "/wizard" || path.starts_with("/wizard/")) return Access::wizard;
  if (path.starts_with("/api/")) return Access::json;
  return Access::page;
}

std::vector<Route> build() {
  std::vector<Row> rows{
      {GET, "/", "root", {}},  // 1
      {GET, "/login", "login_page", {}},  // 2
      {POST, "/login/setup", "login_setup", {form("password"), form("password_confirm")}},  // 3
      {POST, "/login", "login_submit", {form("password")}},  // 4
      {POST, "/logout", "logout", {}},  // 5
      {GET, "/dashboard", "dashboard", {}},  // 6
      {GET, "/api/wan-throughput", "api_wan_throughput", {}},  // 7
      {GET, "/api/network-status", "api_network_status", {}},  // 8
      {GET, "/api/traffic", "api_traffic", {}},  // 9
      {GET, "/api/history", "api_history", {query("range", "1h")}},  // 10
      {GET, "/api/stats", "api_stats", {query("range", "7d")}},  // 11
      {GET, "/traffic", "traffic_page", {}},  // 12
      {GET, "/api/network/devices", "api_device_census", {}},  // 13
      {GET, "/api/network/sub-vendos", "api_network_remote_vendos", {}},  // 14
      {POST, "/network/grant/disconnect", "network_grant_disconnect", {form_int("vlan"), form("name")}},  // 15
      {POST, "/network/grants/clear-inactive", "network_grants_clear_inactive", {}},  // 16
      {POST, "/network/grant/delete", "network_grant_delete", {form_int("vlan"), form("name")}},  // 17
      {GET, "/esp-vouchers", "esp_vouchers_page", {}},  // 18
      {GET, "/network", "network_page", {}},  // 19
      {GET, "/vouchers", "vouchers_page", {}},  // 20
      {POST, "/vouchers/{code}/revoke", "vouchers_revoke", {path("code")}},  // 21
      {POST, "/vouchers/custom", "vouchers_custom", {form_int("minutes"), form_int("validity_minutes"), opt_int("shelf_life_minutes", "0"), opt_int("paid_pesos", "0"), opt("code", "")}},  // 22
      {POST, "/vouchers/batch", "vouchers_batch", {form_int("quantity"), form_int("minutes"), opt_int("validity_minutes", "0"), opt_int("shelf_life_minutes", "0"), opt_int("face_value_pesos", "0")}},  // 23
      {GET, "/vouchers/print", "vouchers_print", {}},  // 24
      {POST, "/vouchers/{code}/extend", "vouchers_extend", {path("code"), form_int("minutes"), opt_int("validity_minutes", "0"), opt_int("paid_pesos", "0")}},  // 25
      {GET, "/rates", "rates_page", {}},  // 26
      {POST, "/rates/add", "rates_add", {form_int("coins"), form_int("minutes"), form_int("validity_minutes"), form("name")}},  // 27
      {POST, "/rates/{rate_id}/edit", "rates_edit", {path_int("rate_id"), form_int("minutes"), form_int("validity_minutes"), form("name")}},  // 28
      {POST, "/rates/{rate_id}/toggle", "rates_toggle", {path_int("rate_id")}},  // 29
      {POST, "/rates/{rate_id}/delete", "rates_delete", {path_int("rate_id")}},  // 30
      {GET, "/pppoe", "pppoe_page", {}},  // 31
      {POST, "/pppoe/config", "subscriber_link_save", {opt("pppoe_enabled", ""), form("pppoe_vlan_id"), form("pppoe_subnet"), form("pppoe_max_sessions"), opt("pppoe_dns", "")}},  // 32
      {POST, "/pppoe/account/add", "pppoe_account_add", {form("username"), form("password"), opt("down_mbps", "0"), opt("up_mbps", "0"), opt("expires_date", "")}},  // 33
      {POST, "/pppoe/account/{account_id}/edit", "pppoe_account_edit", {path_int("account_id"), opt("password", ""), opt("down_mbps", "0"), opt("up_mbps", "0"), opt("expires_date", "")}},  // 34
      {POST, "/pppoe/account/{account_id}/toggle", "pppoe_account_toggle", {path_int("account_id")}},  // 35
      {POST, "/pppoe/account/{account_id}/delete", "pppoe_account_delete", {path_int("account_id")}},  // 36
      {GET, "/sales-sync", "sales_sync_page", {}},  // 37
      {GET, "/collections", "collections_page", {}},  // 38
      {POST, "/collections/collect", "collections_collect", {form("device_key"), opt("record_count", ""), opt("counted_coins", ""), opt("note", "")}},  // 39
      {GET, "/sales", "sales_page", {}},  // 40
      {GET, "/sales/export.csv", "sales_export", {}},  // 41
      {GET, "/audit", "audit_page", {}},  // 42
      {GET, "/audit/export.csv", "audit_export", {}},  // 43
      {POST, "/system/check-updates", "system_check_updates", {}},  // 44
      {POST, "/system/install-update", "system_install_update", {}},  // 45
      {GET, "/system", "system_page", {}},  // 46
      {GET, "/system/gpio-tools", "system_gpio_tools_page", {}},  // 47
      {POST, "/system/reboot", "system_reboot", {}},  // 48
      {POST, "/system/restart-service/{unit}", "system_restart_service", {path("unit")}},  // 49
      {POST, "/system/wan", "system_wan", {form("mode"), opt("address", ""), opt("gateway", ""), opt("dns", ""), opt("username", ""), opt("password", "")}},  // 50
      {POST, "/system/timezone", "system_timezone", {form("timezone")}},  // 51
      {POST, "/system/wan-admin", "system_wan_admin", {opt("enabled", "")}},  // 52
      {POST, "/system/sub-vendo-admin", "system_sub_vendo_admin", {opt("enabled", "")}},  // 53
      {POST, "/system/dns", "system_dns", {opt("preset", "google"), opt("custom_ips", "")}},  // 54
      {POST, "/network/api-credentials", "network_api_credentials", {opt("api_user", ""), opt("api_pass", "")}},  // 55
      {POST, "/network/walled-garden", "network_walled_garden", {opt("walled_garden_enabled", ""), opt("walled_garden_domains", "")}},  // 56
      {POST, "/system/lan-subnet", "system_lan_subnet", {form("lan_subnet")}},  // 57
      {POST, "/system/lan-subnet/confirm", "system_lan_subnet_confirm", {}},  // 58
      {POST, "/network/lan-iface", "network_lan_iface", {form("iface")}},  // 59
      {POST, "/network/lan-iface/confirm", "network_lan_iface_confirm", {}},  // 60
      {POST, "/system/lan-subnet/revert", "system_lan_subnet_revert", {}},  // 61
      {POST, "/system/dhcp-pool", "system_dhcp_pool", {form("pool_start"), form("pool_end"), opt("lease_hours", "12")}},  // 62
      {POST, "/network/reservation/add", "network_res_add", {form("mac"), form("ip"), opt("label", "")}},  // 63
      {POST, "/network/reservation/pin", "network_res_pin", {form("mac"), form("ip"), opt("label", "")}},  // 64
      {POST, "/network/reservation/{res_id}/edit", "network_res_edit", {path_int("res_id"), form("mac"), form("ip"), opt("label", "")}},  // 65
      {POST, "/network/reservation/{res_id}/delete", "network_res_delete", {path_int("res_id")}},  // 66
      {POST, "/network/lease/release", "network_lease_release", {form("mac")}},  // 67
      {POST, "/network/segment/add", "network_segment_add", {form("vlan_id")}},  // 68
      {POST, "/network/segment/{vlan_id}/delete", "network_segment_delete", {path_int("vlan_id")}},  // 69
      {POST, "/network/segment/{vlan_id}/pool", "network_segment_pool", {path_int("vlan_id"), form("pool_start_octet"), form("pool_end_octet")}},  // 70
      {POST, "/network/segment/{vlan_id}/bandwidth", "network_segment_bandwidth", {path_int("vlan_id"), opt("per_client_down_value", ""), opt("per_client_down_unit", "kbps"), opt("per_client_up_value", ""), opt("per_client_up_unit", "kbps"), opt("total_down_value", ""), opt("total_down_unit", "kbps"), opt("total_up_value", ""), opt("total_up_unit", "kbps")}},  // 71
      {POST, "/network/segment/{vlan_id}/centralize-vouchers", "network_segment_centralize", {path_int("vlan_id"), opt("enabled", "")}},  // 72
      {POST, "/api/network/rosapi-password", "api_network_rosapi_password", {}},  // 73
      {POST, "/system/gpio-pin-map", "system_gpio_pin_map", {opt("pulse_line", ""), opt("slot_power_line", "")}},  // 74
      {POST, "/system/gpio-test", "system_gpio_test", {opt("line", ""), opt("value", ""), opt("duration_secs", "3")}},  // 75
      {POST, "/system/gpio-looper/start", "system_gpio_looper_start", {}},  // 76
      {POST, "/system/gpio-looper/stop", "system_gpio_looper_stop", {}},  // 77
      {GET, "/api/system/gpio-looper-state", "system_gpio_looper_state", {}},  // 78
      {POST, "/system/pulse-finder/start", "system_pulse_finder_start", {}},  // 79
      {POST, "/system/pulse-finder/stop", "system_pulse_finder_stop", {}},  // 80
      {GET, "/api/system/pulse-finder-state", "system_pulse_finder_state", {}},  // 81
      {GET, "/abuse", "abuse_page", {}},  // 82
      {POST, "/abuse/unlock", "abuse_unlock", {opt("key", "")}},  // 83
      {POST, "/abuse/reset", "abuse_reset", {opt("key", "")}},  // 84
      {POST, "/abuse/manual-lock", "abuse_manual_lock", {opt("identifier", ""), opt("lock_minutes", "")}},  // 85
      {GET, "/customization", "customization_page", {}},  // 86
      {GET, "/customization/preview", "customization_preview", {}},  // 87
      {GET, "/customization/export", "customization_export", {}},  // 88
      {POST, "/customization/import", "customization_import", {file("profile")}},  // 89
      {GET, "/customization/banner/active", "customization_banner_active", {}},  // 90
      {GET, "/customization/banner/staging", "customization_banner_staging", {}},  // 91
      {POST, "/customization/banner/upload", "customization_banner_upload", {file("banner")}},  // 92
      {POST, "/customization/banner/confirm", "customization_banner_confirm", {}},  // 93
      {POST, "/customization/banner/cancel", "customization_banner_cancel", {}},  // 94
      {POST, "/customization/banner/delete", "customization_banner_delete", {}},  // 95
      {POST, "/customization/portal-settings", "customization_portal_settings", portal_settings_fields()},  // 96
      {GET, "/about", "about_page", {}},  // 97
      {GET, "/wizard", "wizard_root", {}},  // 98
      {GET, "/wizard/welcome", "wizard_welcome", {}},  // 99
      {POST, "/wizard/welcome/setup", "wizard_welcome_setup", {form("password"), form("password_confirm")}},  // 100
      {POST, "/wizard/welcome/login", "wizard_welcome_login", {form("password")}},  // 101
      {POST, "/wizard/welcome/change", "wizard_welcome_change", {form("current_password"), form("password"), form("password_confirm")}},  // 102
      {POST, "/wizard/welcome/keep", "wizard_welcome_keep", {}},  // 103
      {GET, "/wizard/hostname", "wizard_hostname_page", {}},  // 104
      {POST, "/wizard/hostname", "wizard_hostname_apply", {form("hostname")}},  // 105
      {GET, "/wizard/wan", "wizard_wan_page", {}},  // 106
      {POST, "/wizard/wan", "wizard_wan_apply", {form("mode"), opt("address", ""), opt("gateway", ""), opt("dns", ""), opt("username", ""), opt("password", "")}},  // 107
      {GET, "/wizard/test", "wizard_test_page", {}},  // 108
      {POST, "/wizard/test/skip", "wizard_test_skip", {}},  // 109
      {GET, "/wizard/done", "wizard_done_page", {}},  // 110
      {POST, "/wizard/done", "wizard_done_finish", {opt("device_role", "")}},  // 111
  };
  std::vector<Route> routes;
  routes.reserve(rows.size());
  for (Row& row : rows) {
    const int number = static_cast<int>(routes.size()) + 1;
    routes.push_back({number, row.method, row.path, row.handler, access_of(number, row.path),
                      !ungated(row.handler), std::move(row.fields)});
  }
  return routes;
}

}  // namespace

const std::vector<Route>& ROUTES() {
  static const std::vector<Route> routes = build();
  return routes;
}

}  // namespace taluvex::admin::routes
