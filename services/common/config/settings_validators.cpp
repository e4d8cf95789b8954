// The validators of the settings store. They keep no state, log nothing and never touch the
// database; only the time-zone check looks at the file system, and the DNS check asks the
// kernel for the box's own addresses.
#include <fmt/format.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <locale.h>
#include <netinet/in.h>
#include <wctype.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/base/files.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::settings_store {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw ValidationError(message); }

// The raw value as messages quote it: text quoted, numbers bare, a missing value as None.
std::string raw_repr(const RawValue& raw) {
  if (const auto* s = std::get_if<std::string>(&raw)) return text::repr(*s);
  if (std::holds_alternative<std::monostate>(raw)) return "None";
  return raw_text(raw);
}

std::string trimmed(const RawValue& raw) { return std::string(text::strip(raw_text(raw))); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || is_ascii_lower(c) || (c >= 'A' && c <= 'Z');
}
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hex_color(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (const char c : s.substr(1)) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::string checked_ipv4(const std::string& s, const char* example) {
  if (!ipv4::is_valid(s)) {
    refuse(fmt::format("must be a valid IPv4 address like {}, got {}", example, text::repr(s)));
  }
  return s;
}

// Unicode letters and digits as the C library classifies them in its UTF-8 locale, which
// covers every script; plain ASCII classes should that locale be missing.
locale_t letter_locale() {
  static const locale_t loc = [] {
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return utf8 ? utf8 : newlocale(LC_CTYPE_MASK, "C", nullptr);
  }();
  return loc;
}

bool is_letter(char32_t cp) { return iswalpha_l(static_cast<wint_t>(cp), letter_locale()) != 0; }

bool is_letter_or_digit(char32_t cp) {
  return iswalnum_l(static_cast<wint_t>(cp), letter_locale()) != 0;
}

bool is_iface_name(std::string_view name) {
  const std::u32string cps = text::decode_utf8(name);
  if (cps.empty() || cps.size() > 15 || !is_letter(cps[0])) return false;
  for (const char32_t cp : cps) {
    if (!is_letter_or_digit(cp) && cp != '-' && cp != '.' && cp != '_' && cp != '@') {
      return false;
    }
  }
  return true;
}

constexpr const char* ZONEINFO_DIR = "/usr/share/zoneinfo";
// tzdata's own list of its zones and their links. The directory beside it holds more than
// zones (localtime, posixrules, right/, the tables), which timedatectl must not be handed.
constexpr const char* ZONE_LIST = "/usr/share/zoneinfo/tzdata.zi";

// Whether the list names the zone: a zone line "Z <name> ..." or a link line
// "L <target> <name>". "Factory" is listed, but is the time of no place. A list that cannot
// be read names nothing.
bool in_zone_list(const std::string& name) {
  if (name == "Factory") return false;
  std::string list;
  try {
    list = files::read_all(ZONE_LIST);
  } catch (const std::exception&) {
    return false;
  }
  for (const std::string& line : text::split(list, '\n')) {
    const std::vector<std::string> words = text::split_space(line);
    if (words.size() >= 2 && words[0] == "Z" && words[1] == name) return true;
    if (words.size() == 3 && words[0] == "L" && words[2] == name) return true;
  }
  return false;
}

}  // namespace

std::string raw_text(const RawValue& raw) {
  struct {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return text::py_bool(b); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
  } visitor;
  return std::visit(visitor, raw);
}

bool is_domain_name(std::string_view name) {
  const std::vector<std::string> labels = text::split(name, '.');
  if (labels.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    if (labels[i].empty()) return false;
    for (const char c : labels[i]) {
      if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-') return false;
    }
  }
  const std::string& last = labels.back();
  if (last.size() < 2) return false;
  for (const char c : last) {
    if (!is_ascii_lower(c)) return false;
  }
  return true;
}

std::string normalised_domain(std::string_view piece) {
  std::string d = text::lower(text::strip(piece));
  d.erase(0, d.find_first_not_of('*'));
  d.erase(0, d.find_first_not_of('.'));
  d.erase(d.find_last_not_of('.') + 1);
  return d;
}

Validator validate_int_range(std::int64_t min_v, std::int64_t max_v) {
  return [min_v, max_v](const RawValue& raw) -> Value {
    const std::optional<std::int64_t> n = to_int(raw);
    if (!n) refuse("must be an integer, got " + raw_repr(raw));
    if (*n < min_v || *n > max_v) refuse(fmt::format("must be between {} and {}", min_v, max_v));
    return *n;
  };
}

Validator validate_text(std::size_t max_len) {
  return [max_len](const RawValue& raw) -> Value {
    std::string s = trimmed(raw);
    if (text::code_point_count(s) > max_len) {
      refuse(fmt::format("must be {} characters or fewer", max_len));
    }
    return s;
  };
}

std::string validate_hex_color(const RawValue& raw) {
  std::string s = text::lower(trimmed(raw));
  if (!is_hex_color(s)) refuse("must be a 6-digit hex color like #38bdf8");
  return s;
}

bool validate_bool(const RawValue& raw) {
  static const std::set<std::string, std::less<>> TRUE_WORDS = {"on", "true", "1", "yes"};
  return TRUE_WORDS.contains(text::lower(trimmed(raw)));
}

std::string validate_optional_ipv4(const RawValue& raw) {
  std::string s = trimmed(raw);
  if (s.empty()) return s;
  return checked_ipv4(s, "10.0.10.2 (or blank)");
}

std::string validate_ipv4(const RawValue& raw) {
  const std::string s = trimmed(raw);
  if (s.empty()) refuse("must be a valid IPv4 address, got empty");
  return checked_ipv4(s, "10.0.10.100");
}

namespace {

// Whether one of the box's interfaces holds the address, as the kernel says now. Addresses
// that cannot be listed are taken as held: no upstream is accepted unchecked.
bool box_holds(std::uint32_t address) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return true;
  bool held = false;
  for (const ifaddrs* it = all; it != nullptr && !held; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    held = ntohl(in->sin_addr.s_addr) == address;
  }
  freeifaddrs(all);
  return held;
}

// Why an address cannot be a DNS server the box forwards to: none when it is a unicast host
// address the box does not hold itself.
const char* not_an_upstream(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  if (first == 0) return "not a host address (0.0.0.0/8)";
  if (first == 127) return "a loopback address, the box itself";
  if (first >= 224 && first <= 239) return "a multicast address";
  if (first >= 240) return "a reserved or broadcast address";
  if (box_holds(address)) return "an address of the box itself";
  return nullptr;
}

}  // namespace

std::string validate_dns_upstream(const RawValue& raw) {
  std::vector<std::string> servers;
  for (const std::string& piece : text::split(trimmed(raw), ',')) {
    const std::string_view server = text::strip(piece);
    if (!server.empty()) servers.emplace_back(server);
  }
  if (servers.size() > 3) {
    refuse(fmt::format("at most 3 DNS servers supported, got {}", servers.size()));
  }
  for (const std::string& server : servers) {
    const ipv4::ParseResult parsed = ipv4::parse(server);
    if (!parsed.address) {
      refuse(fmt::format("invalid DNS IP {}: {}", text::repr(server), parsed.error));
    }
    // dnsmasq would forward every customer's lookup there and answer REFUSED.
    if (const char* why = not_an_upstream(*parsed.address)) {
      refuse(fmt::format("invalid DNS IP {}: {}", text::repr(server), why));
    }
  }
  return text::join(servers, ", ");
}

std::string validate_walled_garden_domains(const RawValue& raw) {
  std::vector<std::string> domains;
  for (const std::string& piece : text::split_commas_and_space(trimmed(raw))) {
    const std::string domain = normalised_domain(piece);
    if (domain.empty()) continue;
    if (!is_domain_name(domain)) refuse("invalid domain " + text::repr(piece));
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) {
      domains.push_back(domain);
    }
  }
  return text::join(domains, ", ");
}

std::string validate_lan_subnet(const RawValue& raw) {
  std::string s = trimmed(raw);
  if (s.empty()) refuse("must be a /24 subnet like 192.168.50.0/24, got empty");
  if (s.find('/') == std::string::npos) s += "/24";
  const std::optional<ipv4::Network> net = ipv4::parse_network(s, false);
  if (!net) refuse("must be a valid /24 subnet like 192.168.50.0/24, got " + raw_repr(raw));
  if (net->prefix != 24) {
    refuse(fmt::format("must be a /24 subnet (got /{}); the LAN is fixed at /24", net->prefix));
  }
  if (!ipv4::is_rfc1918(*net)) {
    refuse("must be a private subnet (10.x, 172.16-31.x, or 192.168.x)");
  }
  return net->to_string();
}

std::string validate_role(const RawValue& raw) {
  std::string role = text::lower(trimmed(raw));
  if (role != "vendo" && role != "server") refuse("must be 'vendo' or 'server'");
  return role;
}

std::string validate_timezone(const RawValue& raw) {
  std::string name = trimmed(raw);
  if (name.empty()) refuse("must be an IANA timezone name like Asia/Manila");
  for (const char c : name) {
    if (!is_ascii_alnum(c) && std::string_view("/_-+.").find(c) == std::string_view::npos) {
      refuse("invalid timezone name (only A-Z, a-z, 0-9, /, _, -, +, . allowed)");
    }
  }
  for (const std::string& component : text::split(name, '/')) {
    if (component == "..") refuse("invalid timezone name");
  }
  std::error_code ec;
  if (std::filesystem::is_directory(ZONEINFO_DIR, ec) && !in_zone_list(name)) {
    refuse(fmt::format("unknown timezone {} (not in {})", text::repr(name), ZONE_LIST));
  }
  return name;
}

std::string validate_iface(const RawValue& raw) {
  std::string name = trimmed(raw);
  if (!is_iface_name(name)) refuse("invalid interface name");
  return name;
}

}  // namespace taluvex::settings_store
