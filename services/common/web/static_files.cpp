/*
 * Turns a decoded request path into a file under a mounted directory and loads that file whole
 * into memory as a response. The lookup yields a canonical path, with links already resolved, and
 * the loader opens such a path without following a link at its end. Failures in both steps come
 * back as an empty optional, not an exception or an error page.
 */
#include "common/web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "common/base/text.hpp"

namespace taluvex::web::static_files {

namespace {

const char* content_type(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<const char*, const char*>, 14> TYPES{{
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".html", "text/html"},
      {".txt", "text/plain"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  // Lowercased first, so "A.PNG" matches ".png"; an unlisted or absent extension falls through to
  // the generic binary type.
  const std::string extension = text::lower(file.extension().string());
  for (const auto& [ext, type] : TYPES) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<std::filesystem::path> inside(const std::filesystem::path& dir,
                                            std::string_view rest) {
  if (!rest.starts_with('/')) return std::nullopt;
  std::filesystem::path candidate = dir;
  for (const std::string& segment : text::split(rest.substr(1), '/')) {
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    candidate /= segment;
  }
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(dir, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path resolved = std::filesystem::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Compared component by component, not as text: with root /srv/www, the path /srv/www2/a stops
  // at "www" against "www2" and is refused, though its string begins alike. The root itself is
  // refused too.
  const auto [root_end, unused] = std::mismatch(root.begin(), root.end(), resolved.begin(),
                                                resolved.end());
  if (root_end != root.end() || resolved == root) return std::nullopt;
  return resolved;
}

std::optional<Response> serve(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<Response> out;
  struct stat info {};
  // Asked of the open descriptor, so type and size belong to the very file being read.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string body(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < body.size()) {
      const ssize_t n = ::read(fd, body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A file that shrank meanwhile gives no answer rather than a zero-padded body; an empty one
    // passes as 0 == 0.
    if (done == body.size()) {
      out.emplace();
      out->body = std::move(body);
      out->set_header("Content-Type", content_type(file));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace taluvex::web::static_files
