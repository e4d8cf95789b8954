// The portal's own login and status pages rendered with the form's unsaved values and the
// box's rates, as a static page: no script runs in the admin's origin, and the portal's
// stylesheet is written into the page, so the preview shows the portal's look. The pages
// render their buttons as their scripts show them at load, so the Insert Coin button shows.
#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "admin/customization/customization.hpp"
#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "common/access/rate_table.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"
#include "common/config/branding.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::admin::customization {

namespace {

namespace ss = settings_store;
using nlohmann::ordered_json;

constexpr const char* FAILURE_BODY =
    "<p style=\"font-family:sans-serif;padding:24px;color:#64748b\">Preview unavailable.</p>";
constexpr std::string_view SCRIPT_OPEN = "<script";
constexpr std::string_view SCRIPT_CLOSE = "</script>";
constexpr std::string_view VERSION_MARKER = "id=\"ver\">";
constexpr const char* PORTAL_STYLESHEET = "portal.css";

// A character that may continue a tag name after "<script".
bool continues_name(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::size_t find_ci(std::string_view haystack, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= haystack.size(); ++at) {
    if (text::starts_with_ci(haystack.substr(at), needle)) return at;
  }
  return std::string_view::npos;
}

bool is_color(std::string_view value) {
  if (value.size() != 7 || value[0] != '#') return false;
  for (const char c : value.substr(1)) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

std::optional<std::string> sent(const web::Request& request, std::string_view key) {
  std::optional<std::string> value = web::field(request.query, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The stored settings, from one read of the table.
class Stored {
 public:
  Stored() {
    for (ss::SettingEntry& entry : ss::load_all_settings()) {
      values_.emplace(std::move(entry.key), std::move(entry.value));
    }
  }
  std::string text(const std::string& key) const {
    const ss::Value& value = values_.at(key);
    if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
    if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
    return std::get<std::string>(value);
  }
  // The device role as settings_store::is_vendo reads it: anything but "server" is a vendo.
  bool vendo() const { return text("device_role") != "server"; }

 private:
  std::map<std::string, ss::Value, std::less<>> values_;
};

// Text overrides reach the page as escaped text. Colours land inside a style attribute, where
// escaping does not keep CSS out: anything but #rrggbb keeps the stored colour.
ordered_json text_or(const web::Request& request, const Stored& stored, std::string_view key,
                     const std::string& setting) {
  if (std::optional<std::string> value = sent(request, key)) return *value;
  return stored.text(setting);
}

ordered_json color_or(const web::Request& request, const Stored& stored, std::string_view key,
                      const std::string& setting) {
  std::optional<std::string> value = sent(request, key);
  if (value && is_color(*value)) return *value;
  return stored.text(setting);
}

ordered_json countdown_or(const web::Request& request, const Stored& stored) {
  const std::optional<std::string> value = sent(request, "countdown");
  const bool digits = value && value->size() <= 3 &&
                      value->find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    const int n = std::stoi(*value);
    if (n >= 10 && n <= 300) return n;
  }
  return std::stoll(stored.text("portal_coin_countdown_secs"));
}

std::optional<std::string> banner_url(const web::Request& request) {
  if (web::field(request.query, "nobanner") == "1") return std::nullopt;
  if (branding::has_staged_banner()) return "/customization/banner/staging";
  if (branding::has_active_banner()) return "/customization/banner/active";
  return std::nullopt;
}

ordered_json preview_context(const web::Request& request) {
  const Stored stored;
  const bool vendo = stored.vendo();
  const std::optional<std::string> banner = banner_url(request);
  return {
      {"title", text_or(request, stored, "title", "portal_business_name")},
      {"is_sub_vendo", !vendo},
      {"show_own_coin", vendo},
      {"sub_esp_ready", !vendo},
      // The box's own rates, as its customers see them: a sub-vendo's are shown at its board.
      {"rates", vendo ? rate_table::rows(rate_table::load_active_rates()) : ordered_json::array()},
      {"banner_url", banner ? ordered_json(*banner) : ordered_json()},
      {"welcome_message", text_or(request, stored, "welcome", "portal_welcome_message")},
      {"theme_color", color_or(request, stored, "accent", "portal_theme_color")},
      {"bg_color", color_or(request, stored, "bg", "portal_bg_color")},
      {"card_color", color_or(request, stored, "card", "portal_card_color")},
      {"text_color", color_or(request, stored, "text", "portal_text_color")},
      {"card_border_color", color_or(request, stored, "cardborder", "portal_card_border_color")},
      {"insert_coin_label", text_or(request, stored, "label", "portal_insert_coin_label")},
      {"coin_countdown_secs", countdown_or(request, stored)},
  };
}

}  // namespace

std::string strip_scripts(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t done = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = find_ci(html, SCRIPT_OPEN, from);
    if (open == std::string_view::npos) break;
    const std::size_t after = open + SCRIPT_OPEN.size();
    if (after < html.size() && continues_name(html[after])) {
      from = after;
      continue;
    }
    const std::size_t tag_end = html.find('>', after);
    const std::size_t close =
        tag_end == std::string_view::npos ? tag_end : find_ci(html, SCRIPT_CLOSE, tag_end + 1);
    // Without a closing tag no later element closes either: the rest stays as it is.
    if (close == std::string_view::npos) break;
    out.append(html.substr(done, open - done));
    done = from = close + SCRIPT_CLOSE.size();
  }
  out.append(html.substr(done));
  return out;
}

std::string stamp_version(std::string_view html, std::string_view version) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = html.find(VERSION_MARKER); at != std::string_view::npos;
       at = html.find(VERSION_MARKER, done)) {
    const std::size_t marker_end = at + VERSION_MARKER.size();
    out.append(html.substr(done, marker_end - done));
    out += 'v';
    out.append(version);
    done = marker_end < html.size() && html[marker_end] == 'v' ? marker_end + 1 : marker_end;
  }
  out.append(html.substr(done));
  return out;
}

namespace {

// The portal's stylesheet, to be written into the preview: the admin's origin has no
// /static/portal.css. None (logged) when it cannot be read, or when it could close the
// element it goes into.
std::optional<std::string> portal_stylesheet(const Paths& paths) {
  const std::filesystem::path file =
      paths.portal_templates_dir.parent_path() / "static" / PORTAL_STYLESHEET;
  try {
    std::string css = files::read_all(file);
    if (css.find("</") == std::string::npos) return css;
    logger()->warn("portal preview: {} holds \"</\": not inlined", file.string());
  } catch (const std::exception& e) {
    logger()->warn("portal preview: stylesheet unreadable: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace

web::Response customization_preview(Call& call) {
  const std::string page = web::field(call.request.query, "page") == "status" ? "status.html" : "login.html";
  ordered_json context = preview_context(call.request);
  context["sbc_version"] = version::SBC_VERSION;
  if (std::optional<std::string> css = portal_stylesheet(call.program.paths)) {
    context["inline_stylesheet"] = std::move(*css);
  }
  std::string html;
  try {
    html = call.program.portal_pages.render(page, context);
  } catch (const std::exception& e) {
    logger()->warn("portal preview render failed: {}", e.what());
    return web::html(FAILURE_BODY);
  }
  return web::html(stamp_version(strip_scripts(html), version::SBC_VERSION));
}

}  // namespace taluvex::admin::customization
