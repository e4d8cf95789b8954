// The listings' parsing is compiled here once: std::regex costs seconds of every file that
// instantiates it.
#include "common/firewall/nft_fixture.hpp"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace taluvex::testing::nft_fixture {

std::vector<std::string> chain_rules(const std::string& chain) {
  static const std::regex counts(" counter packets [0-9]+ bytes [0-9]+");
  const command::Result r = host({"nft", "list", "chain", "inet", "taluvex", chain});
  EXPECT_TRUE(r.ok()) << r.message();
  std::vector<std::string> rules;
  for (const std::string& raw : text::split(r.out, '\n')) {
    const std::string line(text::strip(raw));
    if (line.empty() || line == "}" || line.starts_with("table ") || line.starts_with("chain ") ||
        line.starts_with("type ")) {
      continue;
    }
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

}  // namespace taluvex::testing::nft_fixture
