#include "common/base/package_update.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

#include "common/base/files.hpp"
#include "common/base/text.hpp"

namespace taluvex::package_update {

namespace {

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool upstream_char(char c) { return is_alnum(c) || c == '.' || c == '+' || c == '~' || c == '-'; }

// One repository entry: a stanza of a .sources file or a line of a .list file.
struct Entry {
  std::vector<std::string> uris;
  std::vector<std::string> signed_by;
  bool lowers_checks = false;  // Trusted, Allow-Insecure, Allow-Weak, Allow-Downgrade-To-Insecure
  bool enabled = true;
};

bool is_false(std::string_view value) {
  static constexpr std::string_view NO[] = {"no", "false", "without", "off", "disable", "0"};
  const std::string v = text::lower(text::strip(value));
  return std::find(std::begin(NO), std::end(NO), v) != std::end(NO);
}

// apt reads these options as booleans; anything but a plain "no" is taken as a yes here, so
// that an odd spelling can never switch a check off behind our back.
bool lowers(std::string_view option, std::string_view value) {
  static constexpr std::string_view LOWERING[] = {"trusted", "allow-insecure", "allow-weak",
                                                  "allow-downgrade-to-insecure"};
  const std::string name = text::lower(option);
  return std::find(std::begin(LOWERING), std::end(LOWERING), name) != std::end(LOWERING) &&
         !is_false(value);
}

// The deb822 stanzas of a .sources file: fields (names in lower case) with their values,
// continuation lines joined with line breaks, comments dropped.
std::vector<Entry> parse_sources(std::string_view content) {
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, std::string>> fields;
  auto finish = [&] {
    if (fields.empty()) return;
    Entry e;
    for (const auto& [name, value] : fields) {
      if (name == "uris") {
        e.uris = text::split_space(value);
      } else if (name == "signed-by") {
        e.signed_by = text::split_commas_and_space(value);
      } else if (name == "enabled") {
        e.enabled = !is_false(value);
      } else if (lowers(name, value)) {
        e.lowers_checks = true;
      }
    }
    entries.push_back(std::move(e));
    fields.clear();
  };
  for (const std::string& raw : text::split(content, '\n')) {
    const std::string_view line = text::rstrip(raw);
    if (line.starts_with('#')) continue;
    if (line.empty()) {
      finish();
      continue;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += "\n" + std::string(text::strip(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(text::lower(text::strip(line.substr(0, colon))),
                        std::string(text::strip(line.substr(colon + 1))));
  }
  finish();
  return entries;
}

// The one-line entries of a .list file: "deb [opt=value ...] URI suite [component ...]".
std::vector<Entry> parse_list(std::string_view content) {
  std::vector<Entry> entries;
  for (const std::string& raw : text::split(content, '\n')) {
    std::string_view line = text::strip(raw);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = text::strip(line.substr(0, hash));
    }
    const std::size_t type_end = line.find_first_of(" \t");
    if (type_end == std::string_view::npos) continue;
    const std::string_view type = line.substr(0, type_end);
    if (type != "deb" && type != "deb-src") continue;
    Entry e;
    std::string_view rest = text::lstrip(line.substr(type_end));
    if (rest.starts_with('[')) {
      const std::size_t close = rest.find(']');
      const std::string_view options =
          rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      for (const std::string& option : text::split_space(options)) {
        const std::size_t eq = option.find('=');
        if (eq == std::string::npos) continue;
        std::string name = option.substr(0, eq);
        if (!name.empty() && (name.back() == '+' || name.back() == '-')) name.pop_back();
        const std::string value = option.substr(eq + 1);
        if (text::lower(name) == "signed-by") {
          const auto keys = text::split_commas_and_space(value);
          e.signed_by.insert(e.signed_by.end(), keys.begin(), keys.end());
        } else if (lowers(name, value)) {
          e.lowers_checks = true;
        }
      }
      rest = close == std::string_view::npos ? std::string_view{}
                                             : text::lstrip(rest.substr(close + 1));
    }
    const std::vector<std::string> words = text::split_space(rest);
    if (!words.empty()) e.uris.push_back(words.front());
    entries.push_back(std::move(e));
  }
  return entries;
}

// URIs are compared without case and without trailing slashes: more entries match that way,
// and each match is only checked more.
std::string uri_key(std::string_view uri) {
  std::string key = text::lower(uri);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool keyring_usable(const std::string& item) {
  if (!item.starts_with('/')) return false;  // a fingerprint or an embedded key: no keyring
  std::error_code ec;
  return std::filesystem::is_regular_file(item, ec) && std::filesystem::file_size(item, ec) > 0 &&
         !ec;
}

bool verified(const Entry& e) {
  return !e.lowers_checks && !e.signed_by.empty() &&
         std::all_of(e.signed_by.begin(), e.signed_by.end(), keyring_usable);
}

std::string host_of(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  try {
    return files::read_all(p);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_debian_version(std::string_view version) {
  std::string_view v = version;
  if (const std::size_t colon = v.find(':'); colon != std::string_view::npos) {
    const std::string_view epoch = v.substr(0, colon);
    if (epoch.empty() || !std::all_of(epoch.begin(), epoch.end(), is_digit)) return false;
    v = v.substr(colon + 1);
  }
  if (v.empty() || !is_digit(v.front()) || !std::all_of(v.begin(), v.end(), upstream_char)) {
    return false;
  }
  const std::size_t dash = v.rfind('-');
  return dash == std::string_view::npos || dash + 1 < v.size();
}

std::string archive_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    if (c == ':') {
      out += "%3a";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> strict_apt_options() {
  return {"-o", "APT::Get::AllowUnauthenticated=false",
          "-o", "Acquire::AllowInsecureRepositories=false",
          "-o", "Acquire::AllowWeakRepositories=false",
          "-o", "Acquire::AllowDowngradeToInsecureRepositories=false"};
}

command::Environment apt_environment() {
  return {{"DEBIAN_FRONTEND", "noninteractive"}, {"LC_ALL", "C"}};
}

SourceCheck check_sources() {
  SourceCheck check;
  const std::filesystem::path own(SOURCES_PATH);
  std::error_code ec;
  if (!std::filesystem::exists(own, ec)) return check;
  check.verdict = SourceCheck::Verdict::not_signed;
  check.file = own;
  const std::optional<std::string> own_text = read_text(own);
  if (!own_text) return check;
  std::vector<std::string> own_uris;
  for (const Entry& e : parse_sources(*own_text)) {
    if (!e.enabled) continue;
    if (!verified(e)) return check;
    for (const std::string& uri : e.uris) own_uris.push_back(uri_key(uri));
    if (check.domain.empty() && !e.uris.empty()) check.domain = host_of(e.uris.front());
  }
  if (own_uris.empty() || check.domain.empty()) return check;

  // Every other definition of the same repository: apt merges them, so one of them could
  // switch the signature check off for all.
  std::vector<std::filesystem::path> others{std::filesystem::path(APT_DIR) / "sources.list"};
  for (const auto& item : std::filesystem::directory_iterator(
           std::filesystem::path(APT_DIR) / "sources.list.d", ec)) {
    const std::string ext = item.path().extension().string();
    if ((ext == ".list" || ext == ".sources") && item.path() != own) others.push_back(item.path());
  }
  std::sort(others.begin() + 1, others.end());
  for (const std::filesystem::path& file : others) {
    if (!std::filesystem::exists(file, ec)) continue;
    const std::optional<std::string> content = read_text(file);
    if (!content) {
      check.file = file;
      return check;
    }
    const std::vector<Entry> entries =
        file.extension() == ".sources" ? parse_sources(*content) : parse_list(*content);
    for (const Entry& e : entries) {
      const bool same_repository = std::any_of(e.uris.begin(), e.uris.end(), [&](const auto& u) {
        return std::find(own_uris.begin(), own_uris.end(), uri_key(u)) != own_uris.end();
      });
      if (e.enabled && same_repository && !verified(e)) {
        check.file = file;
        return check;
      }
    }
  }
  check.verdict = SourceCheck::Verdict::trusted;
  check.file.clear();
  return check;
}

}  // namespace taluvex::package_update
