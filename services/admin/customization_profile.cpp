// The customization profile: the portal's look (ten settings and the live banner) as one JSON
// file, downloaded from one box and applied to another.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin.hpp"
#include "admin/base64.hpp"
#include "admin/constants.hpp"
#include "admin/customization.hpp"
#include "admin/customization_upload.hpp"
#include "admin/page.hpp"
#include "common/config/branding.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::admin::customization {

namespace {

namespace ss = settings_store;
using nlohmann::ordered_json;

constexpr int MAX_PROFILE_NESTING = 32;
constexpr std::string_view UTF8_BOM = "\xef\xbb\xbf";

ordered_json json_of(const ss::Value& value) {
  return std::visit([](const auto& held) { return ordered_json(held); }, value);
}

// The active banner inlined, or none: missing, unreadable (logged) or over the limit.
std::optional<ordered_json> inlined_banner() {
  if (!branding::has_active_banner()) return std::nullopt;
  try {
    const std::optional<std::filesystem::path> path = branding::active_banner_path();
    const std::optional<std::string> ext = branding::active_banner_ext();
    if (!path || !ext) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path->string());
    const base64::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read " + path->string());
    if (bytes.size() > static_cast<std::size_t>(MAX_BANNER_BYTES)) return std::nullopt;
    return ordered_json{{"ext", *ext}, {"data_base64", base64::encode(bytes)}};
  } catch (const std::exception& e) {
    logger()->warn("profile export: banner read failed: {}", e.what());
    return std::nullopt;
  }
}

// What a profile's value is to the settings' validators; none for an array or an object,
// which no setting takes.
std::optional<ss::RawValue> raw_of(const nlohmann::json& value) {
  if (value.is_string()) return ss::RawValue(value.get<std::string>());
  if (value.is_boolean()) return ss::RawValue(value.get<bool>());
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return ss::RawValue(value.get<std::int64_t>());
  }
  if (value.is_number()) return ss::RawValue(value.get<double>());
  if (value.is_null()) return ss::RawValue();
  return std::nullopt;
}

bool truthy(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

const ss::Setting& setting_of(std::string_view key) {
  for (const ss::Setting& row : ss::SETTINGS()) {
    if (row.key == key) return row;
  }
  throw std::out_of_range("no setting " + std::string(key));
}

// The profile's settings that their validators accept, in the profile's key order; each
// refused one is logged and left out.
std::vector<std::pair<std::string, ss::RawValue>> accepted_settings(const nlohmann::json& profile) {
  std::vector<std::pair<std::string, ss::RawValue>> out;
  const auto member = profile.find("settings");
  if (member == profile.end() || !member->is_object()) return out;
  for (const std::string_view key : PROFILE_KEYS) {
    const auto value = member->find(key);
    if (value == member->end()) continue;
    const std::optional<ss::RawValue> raw = raw_of(*value);
    try {
      if (!raw) throw ss::ValidationError("must be a text, a number, a boolean or null");
      setting_of(key).validator(*raw);
      out.emplace_back(key, *raw);
    } catch (const std::exception& e) {
      logger()->warn("profile import: skipping {} ({})", key, e.what());
    }
  }
  return out;
}

struct Banner {
  std::string content;
  std::string ext;
};

// The profile's banner, decoded and typed, before any file is touched; none when it has none,
// or one of an unknown type or over the limit; a banner that cannot be decoded is logged.
std::optional<Banner> profile_banner(const nlohmann::json& profile) {
  const auto banner = profile.find("banner");
  if (banner == profile.end() || !banner->is_object()) return std::nullopt;
  const auto data = banner->find("data_base64");
  if (data == banner->end() || !truthy(*data)) return std::nullopt;
  if (!data->is_string()) {
    logger()->warn("profile import: banner failed: {}", "data_base64 is not a text");
    return std::nullopt;
  }
  const std::optional<base64::Bytes> bytes = base64::decode_lenient(data->get_ref<const std::string&>());
  if (!bytes) {
    logger()->warn("profile import: banner failed: {}", "incorrect base64 padding");
    return std::nullopt;
  }
  Banner out{std::string(bytes->begin(), bytes->end()), ""};
  const std::optional<std::string> ext = detect_banner_ext(std::string_view(out.content).substr(0, 16));
  if (!ext || out.content.size() > static_cast<std::size_t>(MAX_BANNER_BYTES)) return std::nullopt;
  out.ext = *ext;
  return out;
}

// A banner from a profile goes live at once, without the staging step's preview.
void apply_banner(const Banner& banner) {
  try {
    branding::save_staging(banner.content, banner.ext);
    branding::confirm_staging();
  } catch (const std::exception& e) {
    logger()->warn("profile import: banner failed: {}", e.what());
  }
}

// The upload parsed as a profile; none (logged where the reason is the text's) for anything
// that is not one.
std::optional<nlohmann::json> parsed_profile(const std::string& content) {
  std::string failure;
  nlohmann::json parsed;
  if (content.starts_with(UTF8_BOM)) {
    failure = "the file begins with a byte-order mark";
  } else if (!nesting_within(content, MAX_PROFILE_NESTING)) {
    failure = "nested deeper than 32 levels";
  } else {
    try {
      parsed = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) {
    logger()->warn("profile import: parse failed: {}", failure);
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  const auto marker = parsed.find("taluvex_portal_profile");
  if (marker == parsed.end() || !truthy(*marker)) return std::nullopt;
  return parsed;
}

}  // namespace

bool nesting_within(std::string_view json_text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : json_text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

web::Response customization_export(Call& call) {
  ordered_json settings = ordered_json::object();
  const std::vector<ss::SettingEntry> all = ss::load_all_settings();
  for (const std::string_view key : PROFILE_KEYS) {
    for (const ss::SettingEntry& entry : all) {
      if (entry.key == key) settings[entry.key] = json_of(entry.value);
    }
  }
  ordered_json profile{{"taluvex_portal_profile", true}, {"version", 1}, {"settings", std::move(settings)}};
  if (std::optional<ordered_json> banner = inlined_banner()) profile["banner"] = std::move(*banner);
  audit_log(call, "customization.profile_export", "settings_store");

  web::Response answer;
  answer.body = profile.dump(2, ' ', true);
  answer.set_header("Content-Type", "application/json");
  answer.set_header("Content-Disposition", "attachment; filename=\"taluvex-portal-profile.json\"");
  return answer;
}

web::Response customization_import(Call& call) {
  const KeptUpload* upload = kept_upload(call.request);
  if (upload == nullptr) return error("/customization", "import_bad_file");
  if (upload->kept().size() > MAX_PROFILE_BYTES) return error("/customization", "import_too_large");
  const std::optional<nlohmann::json> profile = parsed_profile(upload->kept());
  if (!profile) return error("/customization", "import_bad_file");

  const std::vector<std::pair<std::string, ss::RawValue>> settings = accepted_settings(*profile);
  const std::optional<Banner> banner = profile_banner(*profile);
  // The accepted settings go in together: a failed write leaves every one of them as it was.
  if (!settings.empty()) {
    try {
      ss::set_values(settings);
    } catch (const std::exception& e) {
      logger()->error("profile import: settings write failed: {}", e.what());
      return error("/customization", "server");
    }
  }
  if (banner) apply_banner(*banner);
  audit_log(call, "customization.profile_import", "settings_store", {},
            {{"applied", settings.size()}});
  return flash("/customization", "profile_loaded");
}

}  // namespace taluvex::admin::customization
