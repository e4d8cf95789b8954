// The Customization page: the captive portal's texts, colours, caps, abuse limits and
// auto-reconnect, saved one section at a time; its banner, staged before it goes live; its
// look moved between boxes as a profile file; and a preview of the portal's own pages.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "admin/frame/handlers.hpp"

namespace taluvex::admin::customization {

// The settings a profile carries, in the file's order.
inline constexpr std::array<std::string_view, 10> PROFILE_KEYS = {
    "portal_business_name",  "portal_welcome_message", "portal_insert_coin_label",
    "portal_coin_countdown_secs", "portal_theme_color", "portal_bg_color",
    "portal_card_color",     "portal_text_color",      "portal_card_border_color",
    "portal_mac_auto_reconnect"};

// A cap as the settings form sends it (a whole number and "kbps" or "mbps") in decimal kbps.
// A value that is no whole number is 0, which the cap's range refuses; a unit other than
// "mbps" (any case, blanks around it) counts as kbps, so a malformed post never multiplies a
// cap by 1000.
std::string to_kbps(std::string_view value, std::string_view unit);

// "png" or "jpg" by the file's first bytes alone; none for anything else.
std::optional<std::string> detect_banner_ext(std::string_view head);

// The page without its script elements: "<script" (any case) followed by a character that
// cannot continue a tag name, up to the next "</script>". An element that is never closed
// stays. A plain scan: a large page costs one pass and no recursion.
std::string strip_scripts(std::string_view html);
// Every `id="ver">` (with or without a "v" after it) followed by "v" and the version.
std::string stamp_version(std::string_view html, std::string_view version);

// Whether no array or object of the JSON text lies deeper than max_depth, counted outside
// strings, before anything is parsed.
bool nesting_within(std::string_view json_text, int max_depth);

// The handlers, under their rows' names.
web::Response customization_page(Call& call);
web::Response customization_portal_settings(Call& call);
web::Response customization_preview(Call& call);
web::Response customization_banner_active(Call& call);
web::Response customization_banner_staging(Call& call);
web::Response customization_banner_upload(Call& call);
web::Response customization_banner_confirm(Call& call);
web::Response customization_banner_cancel(Call& call);
web::Response customization_banner_delete(Call& call);
web::Response customization_export(Call& call);
web::Response customization_import(Call& call);

}  // namespace taluvex::admin::customization
