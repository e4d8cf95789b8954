// Pages from mustache templates read from a directory when a page is rendered, so a missing
// or broken template fails that page alone. Partials are the files "_<name>.html" beside the
// pages ({{> name}}); no context key may take a partial's name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/json.hpp"

namespace taluvex::web {

class Renderer {
 public:
  Renderer(std::filesystem::path dir, std::vector<std::string> partials);

  const std::filesystem::path& dir() const { return dir_; }

  // The page rendered with context (an object). Null reaches the page as a flag that is off
  // (mustache has no "none") and numbers as their text. Throws std::runtime_error on a
  // missing file or a template error.
  std::string render(const std::string& page, const nlohmann::ordered_json& context) const;

 private:
  std::filesystem::path dir_;
  std::vector<std::string> partials_;
};

// A text meant for a section ({{#x}}...{{/x}}): every string is a flag that is on, also an
// empty one, so an empty text goes in as null.
inline nlohmann::ordered_json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace taluvex::web
