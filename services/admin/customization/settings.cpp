// The Customization page and its settings post.
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/customization/customization.hpp"
#include "admin/frame/admin.hpp"
#include "admin/frame/constants.hpp"
#include "admin/frame/kbps_display.hpp"
#include "admin/frame/page.hpp"
#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/config/branding.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::admin::customization {

namespace {

namespace ss = settings_store;

// Each key must end in "_kbps": incoming() cuts that ending off to find the form's fields, and
// customization_page() uses the same list to choose which settings also get a display value.
constexpr std::array<std::string_view, 4> BANDWIDTH_KEYS = {
    "portal_bandwidth_per_client_down_kbps", "portal_bandwidth_per_client_up_kbps",
    "portal_bandwidth_total_wan_down_kbps", "portal_bandwidth_total_wan_up_kbps"};
// These keys double as the form's field names, so a key renamed here must be renamed in the form
// too.
constexpr std::array<std::string_view, 4> ABUSE_KEYS = {
    "portal_abuse_max_no_coin_attempts", "portal_abuse_lock_duration_minutes",
    "portal_abuse_decay_window_minutes", "portal_abuse_lock_max_minutes"};
constexpr std::array<std::string_view, 9> PORTAL_KEYS = {
    "portal_coin_countdown_secs", "portal_welcome_message",   "portal_business_name",
    "portal_theme_color",         "portal_bg_color",          "portal_card_color",
    "portal_text_color",          "portal_card_border_color", "portal_insert_coin_label"};

// The visitor is generic, so the JSON keeps the type the setting holds: a number stays a number
// and is not turned into text.
nlohmann::json json_of(const ss::Value& value) {
  return std::visit([](const auto& held) { return nlohmann::json(held); }, value);
}

// Needed because kbps_display() is given a raw value here, while the store hands out typed ones.
ss::RawValue raw_of(const ss::Value& value) {
  return std::visit([](const auto& held) { return ss::RawValue(held); }, value);
}

// No text becomes JSON null, not "", so the page can tell a missing extension from an empty one.
nlohmann::json json_of(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

audit::Detail detail_of(const ss::Value& value) {
  return std::visit([](const auto& held) { return audit::Detail(held); }, value);
}

// The form's fields of the section, as the settings they write, in their order.
std::vector<std::pair<std::string, ss::RawValue>> incoming(const Call& call,
                                                           std::string_view section) {
  // The order counts: customization_portal_settings() later pairs these entries by index with the
  // values that were saved.
  std::vector<std::pair<std::string, ss::RawValue>> out;
  if (section == "bandwidth") {
    for (const std::string_view key : BANDWIDTH_KEYS) {
      // For example, "portal_bandwidth_total_wan_up_kbps" loses its last five characters, and the
      // value is then read from "portal_bandwidth_total_wan_up_value" and
      // "portal_bandwidth_total_wan_up_unit".
      const std::string field(key.substr(0, key.size() - std::string_view("_kbps").size()));
      out.emplace_back(key, to_kbps(call.fields.text(field + "_value"),
                                    call.fields.text(field + "_unit")));
    }
  } else if (section == "abuse") {
    // The texts go on as typed; set_values() is what accepts or refuses them.
    for (const std::string_view key : ABUSE_KEYS) out.emplace_back(key, call.fields.text(key));
  } else if (section == "autoreconnect") {
    out.emplace_back("portal_mac_auto_reconnect", call.fields.text("portal_mac_auto_reconnect"));
  } else {
    // Any section name not matched above lands here, while the banner is settled only when the
    // name is exactly "portal".
    for (const std::string_view key : PORTAL_KEYS) out.emplace_back(key, call.fields.text(key));
  }
  return out;
}

// A saved portal section also settles the banner: removed with both slots when asked, else a
// staged image goes live. The settings stay saved whatever happens here.
void settle_banner(bool remove) {
  // A failure ends in the log, so the caller still goes on to its audit entry and its success
  // message.
  try {
    if (remove) {
      // The active banner goes first; if that throws, the staged image is left in place.
      branding::delete_active_banner();
      branding::delete_staging();
    } else {
      branding::confirm_staging();
    }
  } catch (const std::exception& e) {
    logger()->warn("banner save action failed: {}", e.what());
  }
}

// The portal rebuilds its shaping tree from the saved caps on SIGHUP. Its main process alone:
// the unit's other processes (a running tc batch) must not get the signal.
void tell_portal_to_reshape(Call& call) {
  // Declared outside the block so that it outlives the gate release below.
  command::Result result;
  {
    // Lives only as long as the command, which may take up to its three-second timeout; the block
    // ends it before the result is looked at.
    web::GateRelease open(call.gate);
    result = command::run(
        {"systemctl", "kill", "--kill-whom=main", "--signal=SIGHUP", "taluvex-portal"},
        {.timeout = std::chrono::seconds(3), .input = {}});
  }
  // The outcome is not passed back: the caps are already saved by now, and the request goes on
  // either way.
  if (result.not_found || result.timed_out) {
    logger()->warn("bandwidth SIGHUP to taluvex-portal failed: {}", result.error);
  }
}

}  // namespace

// Turns a number and its unit into kbps, as text for the setting's validator. "5" with " Mbps "
// gives "5000"; "512" with any other unit stays "512"; a value that does not parse counts as 0.
std::string to_kbps(std::string_view value, std::string_view unit) {
  std::int64_t n = text::parse_int(value).value_or(0);
  if (text::lower(text::strip(unit)) == "mbps") {
    // Beyond the caps' range either way; saturating keeps it there without overflow.
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1000;
    // LIMIT is 9223372036854775, the largest count whose product with 1000 still fits in 64 bits.
    // One more would overflow a signed integer, which is undefined, so the comparison has to come
    // before the multiplication.
    n = n > LIMIT ? LIMIT * 1000 : n < -LIMIT ? -LIMIT * 1000 : n * 1000;
  }
  return std::to_string(n);
}

web::Response customization_page(Call& call) {
  nlohmann::json settings = nlohmann::json::object();
  nlohmann::json bandwidth = nlohmann::json::object();
  for (const ss::SettingEntry& entry : ss::load_all_settings()) {
    settings[entry.key] = {{"value", json_of(entry.value)},
                           {"label", entry.label},
                           {"default", json_of(entry.default_value)},
                           {"kind", entry.kind}};
    // A bandwidth setting lands in both objects under the same key: its stored value in settings,
    // its display form here.
    for (const std::string_view key : BANDWIDTH_KEYS) {
      if (entry.key == key) bandwidth[entry.key] = to_json(kbps_display(raw_of(entry.value)));
    }
  }
  return render(call, "customization.html",
                page_context(call, messages::Page::customization,
                             {{"title", "Customization \u2014 Taluvex Admin"},
                              {"current_page", "customization"},
                              {"settings", std::move(settings)},
                              {"bw_display", std::move(bandwidth)},
                              {"banner_active", branding::has_active_banner()},
                              {"banner_active_ext", json_of(branding::active_banner_ext())},
                              {"banner_staged", branding::has_staged_banner()},
                              {"banner_staged_ext", json_of(branding::active_staging_ext())},
                              {"max_banner_kb", MAX_BANNER_BYTES / 1024}}));
}

// Saves one section of the form. The save comes before the banner, the signal and the audit entry,
// so a refused or failed save returns with none of them done.
web::Response customization_portal_settings(Call& call) {
  std::string section = call.fields.text("section");
  // " Portal " becomes "portal", so incoming() and the checks after the save compare the same form
  // of the name.
  section = text::lower(text::strip(section));
  const std::vector<std::pair<std::string, ss::RawValue>> raw = incoming(call, section);

  // The whole section is validated first and written in one transaction: a refused value or a
  // failed write leaves every setting of it as it was.
  std::vector<ss::Value> saved;
  try {
    // The returned values are kept for the audit entry, which records what was saved and not the
    // text that was typed.
    saved = ss::set_values(raw);
  } catch (const ss::ValidationError& e) {
    // This handler must stay ahead of the general one: handlers are tried in order, and the
    // general one would answer "server" where the user should see "invalid_setting".
    logger()->warn("portal-settings validation: {}", e.what());
    return error("/customization", "invalid_setting");
  } catch (const std::exception& e) {
    logger()->error("portal-settings save failed: {}", e.what());
    return error("/customization", "server");
  }

  if (section == "portal") settle_banner(call.fields.text("banner_remove") == "1");
  // Must follow the save, since the portal rebuilds from the saved caps.
  if (section == "bandwidth") tell_portal_to_reshape(call);

  audit::Details details;
  // Relies on saved holding one value for each entry of raw, in the same order.
  for (std::size_t i = 0; i < raw.size(); ++i) details.emplace_back(raw[i].first, detail_of(saved[i]));
  audit_log(call, "customization.portal_settings", "settings_store", {}, details);
  return flash("/customization", "settings_saved");
}

}  // namespace taluvex::admin::customization

namespace taluvex::admin {

// The compiler does not check a name against the function beside it, so a change to either must
// keep the pair matched by hand.
void add_customization_handlers(Handlers& handlers) {
  namespace c = customization;
  handlers.emplace("customization_page", c::customization_page);
  handlers.emplace("customization_portal_settings", c::customization_portal_settings);
  handlers.emplace("customization_preview", c::customization_preview);
  handlers.emplace("customization_banner_active", c::customization_banner_active);
  handlers.emplace("customization_banner_staging", c::customization_banner_staging);
  handlers.emplace("customization_banner_upload", c::customization_banner_upload);
  handlers.emplace("customization_banner_confirm", c::customization_banner_confirm);
  handlers.emplace("customization_banner_cancel", c::customization_banner_cancel);
  handlers.emplace("customization_banner_delete", c::customization_banner_delete);
  handlers.emplace("customization_export", c::customization_export);
  handlers.emplace("customization_import", c::customization_import);
}

}  // namespace taluvex::admin
