// The live table's run-time state as commands, for the transaction that loads the ruleset file:
// the file starts by flushing every table, and whatever was added at run time is gone from the
// moment it commits unless the same transaction adds it back. Read from nft's JSON listing,
// the only listing that gives each element's time left and each counter's counts.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/ipv4.hpp"
#include "common/base/json.hpp"
#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace {

using nlohmann::json;

// The sets and the map whose members the services add at run time; the rendered file declares
// each of them.
constexpr std::array<const char*, 6> CARRIED_LOOKUPS{
    SET_NAME, VENDO_BYPASS_SET, WALLED_GARDEN_SET, CLIENT_MARK_MAP, TETHER_OWN_SET, TETHER_HOP_SET};

// An element of a form the services never add: carried as nothing, it would be a customer
// dropped in silence, so the whole read fails instead.
class Uncarriable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool carried_lookup(const std::string& name) {
  for (const char* carried : CARRIED_LOOKUPS) {
    if (name == carried) return true;
  }
  return false;
}

bool is_mac(const std::string& text) {
  try {
    return normalize_mac(text) == text;
  } catch (const NftError&) {
    return false;
  }
}

// A board's bypass of a ruleset that knew boards by their address alone: the new set's type
// cannot take it, and the bypass upkeep adds the board back by its device within a minute.
bool address_only_bypass(const std::string& lookup, const json& entry) {
  return lookup == VENDO_BYPASS_SET && entry.is_string();
}

// The texts go into a script nft runs as root: only a MAC, a strict address or an interface
// name of the accepted form passes.
std::string key_text(const json& value) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (ipv4::is_valid(text) || is_mac(text)) return text;
  } else if (value.is_object() && value.contains("concat")) {
    const json& parts = value["concat"];
    if (parts.is_array() && parts.size() == 2 && parts[0].is_string() && parts[1].is_string() &&
        ipv4::is_valid(parts[1].get<std::string>())) {
      const std::string first = parts[0].get<std::string>();
      if (is_mac(first)) return first + " . " + parts[1].get<std::string>();
      if (internal::valid_iface(first)) return "\"" + first + "\" . " + parts[1].get<std::string>();
    }
  }
  throw Uncarriable("an element of an unknown form: " + value.dump());
}

std::int64_t whole(const json& value, const char* what) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
    throw Uncarriable(std::string("an element whose ") + what + " is " + value.dump());
  }
  return value.get<std::int64_t>();
}

std::string element_text(const json& entry) {
  // A map's element: its key and its value.
  if (entry.is_array()) {
    if (entry.size() != 2) throw Uncarriable("a map element of an unknown form: " + entry.dump());
    return key_text(entry[0]) + " : " + std::to_string(whole(entry[1], "mark"));
  }
  if (!entry.is_object() || !entry.contains("elem")) return key_text(entry);
  const json& inner = entry["elem"];
  if (!inner.is_object() || !inner.contains("val")) {
    throw Uncarriable("an element of an unknown form: " + entry.dump());
  }
  std::string text = key_text(inner["val"]);
  if (inner.contains("timeout")) {
    text += " timeout " + std::to_string(whole(inner["timeout"], "time-out")) + "s";
  }
  // An element that took its set's own time-out lists only the time it has left. Added back
  // without it, it would start a whole new time-out at every load and never go. nft lists the
  // time left in whole seconds, cut down: an element with less than a second left keeps one
  // rather than being added already expired.
  if (inner.contains("expires")) {
    const std::int64_t left = std::max<std::int64_t>(1, whole(inner["expires"], "time left"));
    text += " expires " + std::to_string(left) + "s";
  }
  if (inner.contains("counter")) {
    const json& counter = inner["counter"];
    if (!counter.is_object() || !counter.contains("packets") || !counter.contains("bytes")) {
      throw Uncarriable("a counter of an unknown form: " + counter.dump());
    }
    text += " counter packets " + std::to_string(whole(counter["packets"], "packet count")) +
            " bytes " + std::to_string(whole(counter["bytes"], "byte count"));
  }
  return text;
}

// The listing's items as commands: the runtime chains first (they declare their lookups), then
// one command per lookup with all its elements.
std::string commands_of(const json& items) {
  std::string chains;
  std::string elements;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    if (const auto chain = item.find("chain"); chain != item.end() && chain->is_object()) {
      const std::string name = chain->value("name", "");
      if (name == CLIENT_MARK_CHAIN) {
        chains += internal::runtime_chain_commands(internal::client_mark_chain());
      } else if (name == TETHER_CHAIN) {
        chains += internal::runtime_chain_commands(internal::tether_chain());
      }
      continue;
    }
    for (const char* kind : {"set", "map"}) {
      const auto lookup = item.find(kind);
      if (lookup == item.end() || !lookup->is_object()) continue;
      const std::string name = lookup->value("name", "");
      const auto listed = lookup->find("elem");
      if (!carried_lookup(name) || listed == lookup->end() || !listed->is_array() ||
          listed->empty()) {
        continue;
      }
      std::vector<std::string> texts;
      texts.reserve(listed->size());
      try {
        for (const json& entry : *listed) {
          if (!address_only_bypass(name, entry)) texts.push_back(element_text(entry));
        }
      } catch (const Uncarriable& e) {
        throw Uncarriable(name + " holds " + e.what());
      }
      if (texts.empty()) continue;
      elements += "add element " + internal::in_table(name) + " { " + text::join(texts, ", ") +
                  " }\n";
    }
  }
  return chains + elements;
}

}  // namespace

std::optional<std::string> runtime_state_commands(std::string& failure) {
  std::string listing;
  try {
    listing = internal::run_nft_within({"-j", "list", "table", TABLE_FAMILY, TABLE_NAME},
                                       STATE_READ_TIMEOUT);
  } catch (const NftError& e) {
    if (internal::is_absent(e)) return std::string();
    failure = e.what();
    return std::nullopt;
  } catch (const std::exception& e) {
    failure = e.what();
    return std::nullopt;
  }
  const json doc = json::parse(listing, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("nftables") ||
      !doc["nftables"].is_array()) {
    failure = "nft's listing of the table is not one it reads";
    return std::nullopt;
  }
  try {
    return commands_of(doc["nftables"]);
  } catch (const Uncarriable& e) {
    failure = e.what();
    return std::nullopt;
  }
}

}  // namespace taluvex::nft
