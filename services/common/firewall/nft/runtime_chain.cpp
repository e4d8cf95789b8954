#include "common/base/text.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft::internal {

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// add chain on a chain that exists changes nothing; nft words a clash as "file exists".
void reset_runtime_chain(const char* chain, const char* priority) {
  try {
    run_nft({"add", "chain", TABLE_FAMILY, TABLE_NAME, chain, "{", "type", "filter", "hook",
             "prerouting", "priority", priority, ";", "}"});
  } catch (const NftError& e) {
    if (text::lower(e.what()).find("file exists") == std::string::npos) throw;
  }
  try {
    run_nft({"flush", "chain", TABLE_FAMILY, TABLE_NAME, chain});
  } catch (const NftError& e) {
    logger()->warn("flush {} chain failed: {}", chain, e.what());
  }
}

std::optional<std::string> list_chain_with_handles(const char* chain) {
  try {
    return run_nft({"-a", "list", "chain", TABLE_FAMILY, TABLE_NAME, chain});
  } catch (const NftError& e) {
    if (is_absent(e)) return std::nullopt;
    throw;
  }
}

void delete_matching_rules(
    const char* chain, const std::regex& line_pattern,
    const std::function<void(const std::string& handle, const NftError* failure)>& report) {
  const std::optional<std::string> listing = list_chain_with_handles(chain);
  if (!listing) return;
  for (const std::string& line : text::split(*listing, '\n')) {
    std::smatch m;
    if (!std::regex_search(line, m, line_pattern)) continue;
    const std::string handle = m[1].str();
    try {
      run_nft({"delete", "rule", TABLE_FAMILY, TABLE_NAME, chain, "handle", handle});
    } catch (const NftError& e) {
      report(handle, &e);
      continue;
    }
    report(handle, nullptr);
  }
}

}  // namespace taluvex::nft::internal
