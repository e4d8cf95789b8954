/*
 * Changes and reads the set of MACs that pass the captive portal. Changes go through run_nft, one
 * nft process per command, after the MAC has been normalised and any time-out checked. Reads take
 * one of two ways: nft's JSON listing, which also carries each element's times, or a direct
 * question to the kernel, which yields only MACs or a yes or no. The listing and the dump report a
 * failure as nullopt with its reason, so that it is not mistaken for an empty set.
 */
#include <fmt/format.h>

#include <system_error>

#include "common/base/json.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

using internal::logger;
using nlohmann::json;

std::string element(const std::string& mac) { return "{ " + mac + " }"; }

// For 30 seconds this gives "{ aa:bb:cc:dd:ee:ff timeout 30s }", the form nft reads for an element
// with its own time-out.
std::string element(const std::string& mac, std::int64_t timeout_seconds) {
  return "{ " + mac + " timeout " + std::to_string(timeout_seconds) + "s }";
}

// The braces and what they hold stay one argv word; run_nft uses no shell that would split or
// expand them.
std::vector<std::string> set_command(const char* verb, std::string elem) {
  return {verb, "element", TABLE_FAMILY, TABLE_NAME, SET_NAME, std::move(elem)};
}

std::optional<std::int64_t> seconds_field(const json& elem, const char* key) {
  const auto it = elem.find(key);
  if (it == elem.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// An element with a time-out is an object under "elem"; a bare element is the MAC text.
std::optional<AuthorizedMac> parse_element(const json& entry) {
  if (entry.is_string()) return AuthorizedMac{entry.get<std::string>(), {}, {}};
  if (!entry.is_object()) return std::nullopt;
  const auto inner = entry.find("elem");
  if (inner == entry.end() || !inner->is_object()) return std::nullopt;
  const auto val = inner->find("val");
  if (val == inner->end() || !val->is_string()) return std::nullopt;
  return AuthorizedMac{val->get<std::string>(), seconds_field(*inner, "timeout"),
                       seconds_field(*inner, "expires")};
}

// A listing also holds items that are not sets, and these are passed over. A set without an "elem"
// array adds nothing to out.
void append_set_elements(const json& item, std::vector<AuthorizedMac>& out) {
  if (!item.is_object()) return;
  const auto set = item.find("set");
  if (set == item.end() || !set->is_object() || set->value("name", json()) != SET_NAME) return;
  const auto elems = set->find("elem");
  if (elems == set->end() || !elems->is_array()) return;
  for (const json& entry : *elems) {
    // An entry of an unexpected form is left out without a word, so the result can be shorter than
    // the listing.
    if (auto mac = parse_element(entry)) out.push_back(std::move(*mac));
  }
}

std::optional<std::vector<AuthorizedMac>> parse_listing(const std::string& output) {
  // With exceptions turned off, text that does not parse gives a discarded value, which the next
  // line turns into nullopt.
  const json doc = json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<AuthorizedMac> macs;
  const auto items = doc.find("nftables");
  if (items == doc.end() || !items->is_array()) return macs;
  for (const json& item : *items) append_set_elements(item, macs);
  return macs;
}

}  // namespace

void add_authorized_mac(std::string_view mac, std::int64_t timeout_seconds) {
  const std::string normalized = normalize_mac(mac);
  internal::require_positive(timeout_seconds);
  run_nft(set_command("add", element(normalized, timeout_seconds)));
  logger()->info("authorized MAC {} for {} seconds", normalized, timeout_seconds);
}

// The delete has to come first, because adding a MAC that is present keeps its old time: one with
// 5 seconds left, refreshed for 30, would still lapse after 5. These are two nft runs, so the MAC
// is out of the set between them.
void refresh_authorized_mac(std::string_view mac, std::int64_t timeout_seconds) {
  const std::string normalized = normalize_mac(mac);
  internal::require_positive(timeout_seconds);
  try {
    run_nft(set_command("delete", element(normalized)));
  } catch (const NftError& e) {
    // A MAC that has already lapsed is no obstacle to adding it; any other refusal ends the
    // refresh before the add.
    if (!internal::is_absent(e)) throw;
  }
  run_nft(set_command("add", element(normalized, timeout_seconds)));
  logger()->debug("refreshed MAC {} for {} seconds", normalized, timeout_seconds);
}

void remove_authorized_mac(std::string_view mac) {
  const std::string normalized = normalize_mac(mac);
  try {
    run_nft(set_command("delete", element(normalized)));
  } catch (const NftError& e) {
    if (!internal::is_absent(e)) throw;
    logger()->debug("MAC {} not in set; remove is no-op", normalized);
    // Returning here keeps the "revoked" line below for MACs that were really taken out.
    return;
  }
  logger()->info("revoked MAC {}", normalized);
}

std::optional<std::vector<AuthorizedMac>> read_authorized_macs(std::string& failure) {
  std::string output;
  try {
    output = run_nft({"--json", "list", "set", TABLE_FAMILY, TABLE_NAME, SET_NAME});
  } catch (const NftError& e) {
    failure = e.what();
    return std::nullopt;
  }
  auto macs = parse_listing(output);
  // failure is written only when the read fails; after a success it still holds whatever the
  // caller had in it.
  if (!macs) failure = "nft printed no JSON listing";
  return macs;
}

std::optional<std::vector<AuthorizedMac>> read_authorized_macs() {
  std::string failure;
  return read_authorized_macs(failure);
}

std::optional<std::vector<std::string>> dump_authorized_macs(std::string& failure) {
  std::vector<internal::KernelSetElement> elements;
  try {
    // The hook runs inside the try, so a std::system_error it throws is reported just as one from
    // the dump.
    if (const auto& hook = internal::seams().before_dumping_authorized) hook();
    elements = internal::dump_inet_set_elements(TABLE_NAME, SET_NAME);
  } catch (const std::system_error& e) {
    failure = e.what();
    return std::nullopt;
  }
  std::vector<std::string> macs;
  macs.reserve(elements.size());
  for (const internal::KernelSetElement& element : elements) {
    const std::vector<unsigned char>& key = element.key;
    if (key.size() != 6) continue;  // an ether_addr key is six bytes
    // Each byte is padded to two digits, so 0x0a prints as "0a" and the text has the lower-case
    // form normalize_mac gives.
    macs.push_back(fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", key[0], key[1], key[2],
                               key[3], key[4], key[5]));
  }
  return macs;
}

bool authorized_mac_present(std::string_view mac) {
  const std::string normalized = normalize_mac(mac);  // "aa:bb:cc:dd:ee:ff"
  std::vector<unsigned char> key;
  // Steps over two digits and a colon at a time: positions 0, 3, 6, 9, 12 and 15 of the 17
  // characters give the six key bytes, "aa" becoming 170 and "ff" 255. normalize_mac has already
  // refused anything but hex pairs, so stoi finds digits at each position.
  for (std::size_t at = 0; at < normalized.size(); at += 3) {
    key.push_back(static_cast<unsigned char>(std::stoi(normalized.substr(at, 2), nullptr, 16)));
  }
  return internal::inet_set_has(TABLE_NAME, SET_NAME, key);
}

std::vector<AuthorizedMac> list_authorized_macs() {
  return read_authorized_macs().value_or(std::vector<AuthorizedMac>{});
}

}  // namespace taluvex::nft
