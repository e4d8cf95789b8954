// The listings' parsing is compiled here once: std::regex costs seconds of every file that
// instantiates it.
#include "common/firewall/nft_fixture.hpp"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/base/json.hpp"

namespace taluvex::testing::nft_fixture {

// A failed listing is recorded as a non-fatal failure, so the parsing still runs on whatever nft
// printed and the caller gets a list back.
std::vector<std::string> chain_rules(const std::string& chain) {
  static const std::regex counts(" counter packets [0-9]+ bytes [0-9]+");
  const command::Result r = host({"nft", "list", "chain", "inet", "taluvex", chain});
  EXPECT_TRUE(r.ok()) << r.message();
  std::vector<std::string> rules;
  for (const std::string& raw : text::split(r.out, '\n')) {
    const std::string line(text::strip(raw));
    // These are the lines that frame a chain, including the "type filter hook" one; the
    // indentation has to be stripped first for the prefixes to match.
    if (line.empty() || line == "}" || line.starts_with("table ") || line.starts_with("chain ") ||
        line.starts_with("type ")) {
      continue;
    }
    // A rule with "counter packets 9 bytes 900" comes back with plain "counter", so traffic seen
    // meanwhile cannot change the result.
    rules.push_back(std::regex_replace(line, counts, " counter"));
  }
  return rules;
}

std::vector<std::string> client_elements(const std::string& lookup) {
  static const std::regex element(R"re("([^"]+)" \. ([0-9.]+)(?: : (0x[0-9a-f]+))?)re");
  const std::string kind = lookup == nft::CLIENT_MARK_MAP ? "map" : "set";
  const command::Result r = host({"nft", "list", kind, "inet", "taluvex", lookup});
  EXPECT_TRUE(r.ok()) << r.message();
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), element);
       it != std::sregex_iterator(); ++it) {
    std::string line = (*it)[1].str() + " " + (*it)[2].str();
    if ((*it)[3].matched) line += " " + (*it)[3].str();
    found.push_back(std::move(line));
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::int64_t> garden_time_left(const std::string& address) {
  const command::Result r =
      host({"nft", "-j", "list", "set", "inet", "taluvex", nft::WALLED_GARDEN_SET});
  EXPECT_TRUE(r.ok()) << r.message();
  // With exceptions off, output that is not JSON yields a discarded value, which ends as no
  // result.
  const nlohmann::json listing = nlohmann::json::parse(r.out, nullptr, false);
  if (listing.is_discarded() || !listing.is_object()) return std::nullopt;
  for (const nlohmann::json& item : listing.value("nftables", nlohmann::json::array())) {
    if (!item.is_object() || !item.contains("set")) continue;
    for (const nlohmann::json& element : item["set"].value("elem", nlohmann::json::array())) {
      // An element without a time-out is listed as its bare value.
      if (!element.is_object() || !element.contains("elem")) continue;
      const nlohmann::json& inner = element["elem"];
      // An element wrapped for another reason than a time-out has no "expires" and is passed over.
      if (inner.value("val", "") == address && inner.contains("expires")) {
        return inner["expires"].get<std::int64_t>();
      }
    }
  }
  return std::nullopt;
}

}  // namespace taluvex::testing::nft_fixture
