#include "common/web/renderer.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "common/base/files.hpp"
#include "common/base/text.hpp"

namespace taluvex::web {

namespace {

namespace mustache = kainjow::mustache;

// A partial that names itself (or a ring of them) would never end.
constexpr int PARTIALS_MAX_DEPTH = 8;

// What the directory's watch reports: every way a file in it, or the directory, can change.
// Reading a file reports nothing, so the renderer's own reads never drop what it keeps.
constexpr std::uint32_t CHANGES = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR;

// Each value is made once and moved into its place: the library's set() and push_back() copy
// what they are given, a whole subtree at every level.
mustache::data from_json(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    mustache::data object;
    for (const auto& [key, item] : value.items()) object[key] = from_json(item);
    return object;
  }
  if (value.is_array()) {
    mustache::data list{mustache::data::type::list};
    // The library's value has no noexcept move, so a vector of them copies every item, subtree
    // and all, each time it grows; and it offers no push_back that moves. Its list_value() is
    // the list this value holds (made by the library, not const), so the list is filled
    // through it: sized once, each item moved in.
    auto& items = const_cast<mustache::list&>(list.list_value());
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(from_json(item));
    return list;
  }
  if (value.is_null()) return mustache::data(false);
  if (value.is_boolean()) return mustache::data(value.get<bool>());
  if (value.is_string()) return mustache::data(value.get_ref<const std::string&>());
  return mustache::data(value.dump());
}

}  // namespace

// The parsed pages, kept while nothing in the directory has changed. Without a watch (no
// inotify here, or the directory missing) nothing is kept and every page is read afresh.
struct Renderer::Kept {
  std::mutex lock;
  int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int watch = -1;
  // Changes seen so far: a page read before a change is not kept after it.
  std::uint64_t changes = 0;
  std::unordered_map<std::string, std::shared_ptr<mustache::mustache>> pages;

  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    if (inotify >= 0) ::close(inotify);
  }

  // Under lock: whether the directory is watched, once what changed in it has been dropped.
  bool watched(const std::filesystem::path& dir) {
    if (inotify < 0) return false;
    if (watch < 0) {
      watch = inotify_add_watch(inotify, dir.c_str(), CHANGES);
      if (watch < 0) return false;
    }
    bool lost = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n = 0; (n = ::read(inotify, buffer, sizeof buffer)) > 0;) {
      pages.clear();
      ++changes;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        // The directory itself went (or moved away): watch what the path names next time.
        if (event.wd == watch && (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
          lost = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
    }
    if (lost) {
      inotify_rm_watch(inotify, watch);
      watch = -1;
    }
    return watch >= 0;
  }
};

Renderer::Renderer(std::filesystem::path dir, std::vector<std::string> partials)
    : dir_(std::move(dir)), partials_(std::move(partials)), kept_(std::make_shared<Kept>()) {}

std::string Renderer::parsed_text(const std::string& page) const {
  // The page with each partial it names read in, and theirs, recursively.
  const auto expand = [this](const auto& self, const std::string& text, int depth) -> std::string {
    std::string out;
    std::size_t done = 0;  // text before this is in out
    std::size_t from = 0;
    for (std::size_t open = text.find("{{"); open != std::string::npos;
         open = text.find("{{", from)) {
      const std::size_t close = text.find("}}", open + 2);
      if (close == std::string::npos) break;
      from = close + 2;
      const std::string_view tag =
          text::strip(std::string_view(text).substr(open + 2, close - open - 2));
      if (!tag.starts_with('>')) continue;
      const std::string name(text::strip(tag.substr(1)));
      if (std::find(partials_.begin(), partials_.end(), name) == partials_.end()) continue;
      if (depth == PARTIALS_MAX_DEPTH)
        throw std::runtime_error(name + ": partials nested too deep");
      out.append(text, done, open - done);
      out += self(self, files::read_all(dir_ / ("_" + name + ".html")), depth + 1);
      done = from;
    }
    out.append(text, done);
    return out;
  };
  return expand(expand, files::read_all(dir_ / page), 0);
}

std::string Renderer::render(const std::string& page, const nlohmann::ordered_json& context) const {
  if (!context.is_object()) throw std::invalid_argument(page + ": the context is not an object");
  std::shared_ptr<mustache::mustache> tmpl;
  bool keep = false;
  std::uint64_t seen = 0;
  {
    const std::lock_guard guard(kept_->lock);
    keep = kept_->watched(dir_);
    seen = kept_->changes;
    if (const auto it = kept_->pages.find(page); keep && it != kept_->pages.end()) {
      tmpl = it->second;
    }
  }
  if (!tmpl) {
    tmpl = std::make_shared<mustache::mustache>(parsed_text(page));
    if (!tmpl->is_valid()) throw std::runtime_error(page + ": " + tmpl->error_message());
    const std::lock_guard guard(kept_->lock);
    if (keep && kept_->changes == seen) kept_->pages.emplace(page, tmpl);
  }
  const mustache::data data = from_json(context);
  std::string html;
  // Several threads render one kept page at once: rendering writes to it only for the error of
  // a partial or a lambda, and there are none (the partials are read in, the data holds no
  // lambda).
  tmpl->render(data, [&html](const std::string& piece) { html += piece; });
  if (!tmpl->is_valid()) throw std::runtime_error(page + ": " + tmpl->error_message());
  return html;
}

}  // namespace taluvex::web
