// Pages from mustache templates in a directory. A page is read and parsed when it is first
// rendered and kept until a file of the directory changes, so a missing or broken template
// fails that page alone, and a template an operator edits or a package replaces is shown from
// the next page on. Partials are the files "_<name>.html" beside the pages ({{> name}}),
// read into the page where they are named, so they too are parsed once; no context key may
// take a partial's name.
#pragma once

#include <filesystem>
#include <memory>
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
  // missing file or a template error. Safe from any thread; copies share the kept pages.
  std::string render(const std::string& page, const nlohmann::ordered_json& context) const;

 private:
  struct Kept;
  std::string parsed_text(const std::string& page) const;

  std::filesystem::path dir_;
  std::vector<std::string> partials_;
  std::shared_ptr<Kept> kept_;
};

// A text meant for a section ({{#x}}...{{/x}}): every string is a flag that is on, also an
// empty one, so an empty text goes in as null.
inline nlohmann::ordered_json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace taluvex::web
