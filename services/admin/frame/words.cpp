/*
 * Turns stored values into the text the admin pages print. Most functions map one known key or
 * number to a phrase. The audit details are walked recursively: details() takes an object's pairs,
 * value_words() words each value and calls details() again for an object inside it. Nothing here
 * keeps state.
 */
#include "admin/frame/words.hpp"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "admin/frame/filters.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin::words {

namespace {

constexpr std::string_view MAC_PREFIX = "mac:";
constexpr std::string_view IP_PREFIX = "ip:";

// Decides by the name alone whether an integer is printed as a local time, so a new detail holding
// a unix time needs one of these endings.
bool is_time_key(std::string_view key) { return key.ends_with("_unix") || key.ends_with("_at"); }

// "lock_minutes" as "lock minutes", "locked_until_unix" as "locked until".
std::string key_words(std::string_view key) {
  // Only "_unix" is cut, its five characters; "_at" stays, so "last_attempt_at" reads "last
  // attempt at".
  if (key.ends_with("_unix")) key.remove_suffix(5);
  std::string out(key);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

// False and 0 are not left out: they say something, and print as "no" and "0".
bool left_out(const nlohmann::ordered_json& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty());
}

std::string value_words(std::string_view key, const nlohmann::ordered_json& value) {
  // Taken before the dump at the end, which would put the string in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  // Zero and negative values fall through and print as plain numbers, not as a date around 1970.
  if (value.is_number_integer() && is_time_key(key) && value.get<std::int64_t>() > 0) {
    return filters::format_localtime(value.get<std::int64_t>());
  }
  if (value.is_array()) {
    std::vector<std::string> items;
    for (const nlohmann::ordered_json& item : value) {
      // Items are worded with an empty key, so a unix time inside a list prints as a number.
      if (!left_out(item)) items.push_back(value_words("", item));
    }
    return text::join(items, ", ");
  }
  if (value.is_object()) {
    const std::string inner = details(value);
    // An object with nothing to show gives an empty string and not "()", which lets details() drop
    // the whole pair.
    return inner.empty() ? inner : "(" + inner + ")";
  }
  return value.dump();
}

}  // namespace

std::string link_speed(std::int64_t mbps) {
  if (mbps <= 0) return "\u2014";
  if (mbps < 1000) return fmt::format("{} Mbit/s", mbps);
  // Whole gigabits are divided as integers, 10000 to "10"; the rest go through a double, 2500 to
  // "2.5".
  if (mbps % 1000 == 0) return fmt::format("{} Gbit/s", mbps / 1000);
  return fmt::format("{} Gbit/s", static_cast<double>(mbps) / 1000);
}

std::string device_state(std::string_view nm_state) {
  const std::size_t open = nm_state.find(" (");
  // The text must be a number, " (" and a closing bracket; requiring the number keeps other
  // bracketed text whole.
  if (open == std::string_view::npos || !nm_state.ends_with(")") ||
      !text::parse_int(nm_state.substr(0, open))) {
    return std::string(nm_state);
  }
  // Skips the two characters of " (" and drops the last bracket: "100 (connected)" has 15
  // characters with open at 3, so 9 are taken from position 5.
  return std::string(nm_state.substr(open + 2, nm_state.size() - open - 3));
}

std::string wan_mode(std::string_view mode) {
  if (mode == "dhcp") return "DHCP (from the modem)";
  if (mode == "static") return "static address";
  if (mode == "pppoe") return "PPPoE dial-up";
  return "not set up";
}

std::string update_state(std::string_view result) {
  if (result == "never") return "not checked yet";
  if (result == "error") return "the last check failed";
  if (result == "up_to_date") return "up to date";
  if (result == "update_available") return "an update is available";
  if (result == "installing") return "installing";
  if (result == "installed") return "installed";
  if (result == "install_failed") return "the install failed";
  return std::string(result);
}

std::string pesos(double amount) {
  std::string out = fmt::format("{:.2f}", amount);
  while (out.ends_with('0')) out.pop_back();
  // The zeros stop at the point, so those of the whole part are kept: "100.00" becomes "100." and
  // then "100". A tiny negative sum rounds to "-0.00" and ends as "-0", shown as "0".
  if (out.ends_with('.')) out.pop_back();
  return out == "-0" ? "0" : out;
}

std::string paid(std::int64_t pesos, std::int64_t coins) {
  return fmt::format("\u20b1{} ({})", pesos,
                     coins == 0 ? std::string("no coins") : text::count_of(coins, "coin", "coins"));
}

std::string sales_range(std::string_view key) {
  if (key == "today") return "today";
  if (key == "7d") return "the last 7 days";
  if (key == "30d") return "the last 30 days";
  if (key == "all") return "all time";
  return std::string(key);
}

std::string sale_source(std::string_view key) {
  if (key == "all") return "every source";
  if (key == "vend") return "coin sale";
  if (key == "extend") return "extension";
  if (key == "custom") return "operator's voucher";
  if (key == "batch") return "printed batch";
  if (key == "esp") return "sub-vendo sale";
  return std::string(key);
}

std::string audit_kind(std::string_view key) {
  if (key == "all") return "every entry";
  if (key == "auth") return "sign-in and sign-out";
  if (key == "rate") return "rates";
  if (key == "voucher") return "vouchers";
  if (key == "wizard") return "setup wizard";
  return std::string(key);
}

std::string audit_action(std::string_view action) {
  const std::size_t dot = action.find('.');
  // Without a dot there is no area to name, and with a leading one the area would be empty and
  // have no first letter to raise.
  if (dot == std::string_view::npos || dot == 0) return std::string(action);
  std::string area(action.substr(0, dot));
  area[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(area[0])));
  std::string rest(action.substr(dot + 1));
  // Done before the abbreviations are sought, since the word test below knows only spaces and the
  // ends of the text.
  for (char& c : rest) {
    if (c == '.' || c == '-' || c == '_') c = ' ';
  }
  // The abbreviations the actions use, as they are written.
  for (const char* word : {"lan", "wan", "dns", "dhcp", "vlan", "gpio", "pppoe", "ota", "mac"}) {
    const std::string lower(word);
    for (std::size_t at = 0; (at = rest.find(lower, at)) != std::string::npos;
         at += lower.size()) {
      const bool starts = at == 0 || rest[at - 1] == ' ';
      const bool ends = at + lower.size() == rest.size() || rest[at + lower.size()] == ' ';
      // Only whole words are raised: "wan" in "wan mode" is, in "wander" it is not. The
      // replacement has the same length, so the step to the next position stays right.
      if (starts && ends) rest.replace(at, lower.size(), text::upper(lower));
    }
  }
  return area + ": " + rest;
}

std::string device_key(std::string_view key) {
  if (key.starts_with(MAC_PREFIX)) return "MAC " + std::string(key.substr(MAC_PREFIX.size()));
  if (key.starts_with(IP_PREFIX)) return "IP address " + std::string(key.substr(IP_PREFIX.size()));
  return std::string(key);
}

std::string details(const nlohmann::ordered_json& details) {
  if (!details.is_object()) return left_out(details) ? std::string() : value_words("", details);
  std::vector<std::string> pairs;
  for (const auto& [key, value] : details.items()) {
    if (left_out(value)) continue;
    const std::string words = value_words(key, value);
    // Tested again after wording, because a list of nulls or an object of empty values passes the
    // first test and still yields nothing.
    if (!words.empty()) pairs.push_back(key_words(key) + ": " + words);
  }
  return text::join(pairs, "; ");
}

}  // namespace taluvex::admin::words
