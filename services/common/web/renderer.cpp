#include "common/web/renderer.hpp"

#include <kainjow/mustache.hpp>

#include <stdexcept>

#include "common/base/files.hpp"

namespace taluvex::web {

namespace {

namespace mustache = kainjow::mustache;

mustache::data from_json(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    mustache::data object;
    for (const auto& [key, item] : value.items()) object.set(key, from_json(item));
    return object;
  }
  if (value.is_array()) {
    mustache::data list{mustache::data::type::list};
    for (const auto& item : value) list.push_back(from_json(item));
    return list;
  }
  if (value.is_null()) return mustache::data(false);
  if (value.is_boolean()) return mustache::data(value.get<bool>());
  if (value.is_string()) return mustache::data(value.get<std::string>());
  return mustache::data(value.dump());
}

}  // namespace

Renderer::Renderer(std::filesystem::path dir, std::vector<std::string> partials)
    : dir_(std::move(dir)), partials_(std::move(partials)) {}

std::string Renderer::render(const std::string& page,
                             const nlohmann::ordered_json& context) const {
  if (!context.is_object()) throw std::invalid_argument(page + ": the context is not an object");
  mustache::data data = from_json(context);
  for (const std::string& partial : partials_) {
    data.set(partial, mustache::partial([dir = dir_, partial] {
               return files::read_all(dir / ("_" + partial + ".html"));
             }));
  }
  mustache::mustache tmpl(files::read_all(dir_ / page));
  if (!tmpl.is_valid()) throw std::runtime_error(page + ": " + tmpl.error_message());
  std::string html = tmpl.render(data);
  if (!tmpl.is_valid()) throw std::runtime_error(page + ": " + tmpl.error_message());
  return html;
}

}  // namespace taluvex::web
