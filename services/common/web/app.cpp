/*
 * Keeps a table of routes compiled from patterns and answers requests from it. During set-up,
 * worker shares come before the routes that name them, and get() and post() both go through add(),
 * which cuts a pattern into segments. For a request, resolve() yields a route, a static file or a
 * refusal; handle() chains the Host check, resolve(), the route's head rule and run(). The request
 * methods read the table without a lock, so set-up has to be finished before requests arrive.
 */
#include "common/web/app.hpp"

#include <fmt/format.h>

#include <exception>
#include <set>
#include <stdexcept>

#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/web/cross_site.hpp"
#include "common/web/own_names.hpp"
#include "common/web/static_files.hpp"

namespace taluvex::web {

namespace {

Response refusal(int status, const char* reason) { return plain_text(status, reason); }

// The set keeps the methods sorted and free of duplicates, so two matching routes for GET and one
// for POST give "GET, POST".
Response method_not_allowed(const std::set<std::string>& allowed) {
  Response response = refusal(405, "Method Not Allowed");
  // The engine sends no empty header, so a path no method takes goes without one.
  if (!allowed.empty()) {
    response.set_header("Allow", text::join({allowed.begin(), allowed.end()}, ", "));
  }
  return response;
}

}  // namespace

// The checks read settings_ because the parameter has already been moved from. own_names_ stays
// null unless own_host_only is set, and foreign_host() takes that null as its off switch.
App::App(Settings settings) : settings_(std::move(settings)) {
  if (settings_.logger_name.empty() || settings_.access_logger_name.empty()) {
    throw std::invalid_argument("a web app needs its logger names");
  }
  if (settings_.own_host_only) own_names_ = std::make_unique<OwnNames>();
}

// Defined here because the header only declares OwnNames, and the unique_ptr needs the complete
// type to delete it.
App::~App() = default;

// The error_code overload turns a failed lookup into false instead of an exception, and an earlier
// mount then stays in place. Prefix and directory are set together: resolve() tests the prefix
// alone before it dereferences both.
bool App::mount_static(const std::string& prefix, const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  static_prefix_ = prefix;
  static_dir_ = dir;
  return true;
}

void App::get(const std::string& pattern, Handler handler, RouteOptions options) {
  add("GET", pattern, std::move(handler), std::move(options));
}

void App::post(const std::string& pattern, Handler handler, RouteOptions options) {
  add("POST", pattern, std::move(handler), std::move(options));
}

// A second share of the same name replaces the first.
void App::add_share(const std::string& name, WorkerShare share) {
  if (share.workers == 0 || !share.busy) {
    throw std::invalid_argument("worker share " + name + " needs workers and a busy answer");
  }
  shares_.insert_or_assign(name, std::move(share));
}

// Compiles the pattern once, so that match() has no braces to parse. A throw at any point leaves
// the table as it was, since the route is appended last.
void App::add(std::string method, const std::string& pattern, Handler handler,
              RouteOptions options) {
  if (pattern.empty() || pattern[0] != '/') {
    throw std::invalid_argument("route pattern must begin with /: " + pattern);
  }
  // The share must already be registered, so a misspelt name fails at start-up and not on a
  // request.
  if (!options.share.empty() && !shares_.contains(options.share)) {
    throw std::invalid_argument("route " + pattern + " names an unknown worker share");
  }
  CompiledRoute compiled{{std::move(method), pattern, std::move(handler), std::move(options)}, {}};
  const std::vector<std::string> parts = text::split(std::string_view(pattern).substr(1), '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    Segment segment;
    if (part.starts_with('{') && part.ends_with('}')) {
      std::string name = part.substr(1, part.size() - 2);
      // The five characters of ":path" are cut off: "{file:path}" holds "file:path", nine
      // characters, and leaves "file".
      if (name.ends_with(":path")) {
        if (i + 1 != parts.size()) {
          throw std::invalid_argument("a {name:path} segment must come last: " + pattern);
        }
        name.resize(name.size() - 5);
        segment.rest = true;
      }
      // Catches what the brace test lets through: "{}" and "{:path}" have no name, "{a}{b}" leaves
      // "a}{b", and "{id:int}" still has its colon.
      if (name.empty() || name.find_first_of("{}:") != std::string::npos) {
        throw std::invalid_argument("bad parameter in route pattern " + pattern);
      }
      segment.param = std::move(name);
    } else if (part.find_first_of("{}") != std::string::npos) {
      throw std::invalid_argument("a parameter must take a whole segment: " + pattern);
    } else {
      segment.literal = part;
    }
    compiled.segments.push_back(std::move(segment));
  }
  routes_.push_back(std::move(compiled));
}

// Needs a raw_path that begins with "/", which resolve() has checked. On false, params may already
// hold earlier segments, so the caller passes a fresh one for each route.
bool App::match(const std::vector<Segment>& segments, std::string_view raw_path,
                Fields& params) {
  std::string_view rest = raw_path.substr(1);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    // Takes what is left without looking for a slash. "/files/{p:path}" matches "/files/" with an
    // empty p, but not "/files", which runs out of segments one step earlier.
    if (segment.rest) {
      std::optional<std::string> decoded = decode_path(rest);
      if (!decoded) return false;
      params.insert_or_assign(segment.param, std::move(*decoded));
      return true;
    }
    const std::size_t slash = rest.find('/');
    const bool last = i + 1 == segments.size();
    // Pattern and path must end at the same segment: "/a" matches neither "/a/b" nor "/a/", as a
    // slash is still left after "a".
    if (last != (slash == std::string_view::npos)) return false;
    const std::string_view raw = rest.substr(0, slash);
    rest = last ? std::string_view() : rest.substr(slash + 1);
    if (segment.param.empty() && raw.find('%') == std::string_view::npos) {
      // Nothing to decode: compared as sent, with no copy for each route a path is tried on.
      if (raw != segment.literal) return false;
      continue;
    }
    // A literal sent with escapes also comes here: "%61pi" decodes to "api" and matches that
    // literal.
    std::optional<std::string> part = decode_path(raw);
    if (!part) return false;
    if (segment.param.empty()) {
      if (*part != segment.literal) return false;
    } else {
      if (part->empty()) return false;
      params.insert_or_assign(segment.param, std::move(*part));
    }
  }
  return true;
}

// The decoded path serves the length limit and the static mount, while the routes are matched on
// the raw one. The leading slash is checked before match() strips it.
Resolution App::resolve(std::string_view method, std::string_view raw_path) const {
  Resolution out;
  const std::optional<std::string> decoded = decode_path(raw_path);
  if (!decoded) {
    out.refusal = refusal(400, "Bad Request");
    return out;
  }
  const std::string_view path = *decoded;
  if (path.size() > settings_.path_max_bytes) {
    out.refusal = refusal(414, "URI Too Long");
    return out;
  }
  if (raw_path.empty() || raw_path[0] != '/') {
    out.refusal = refusal(400, "Bad Request");
    return out;
  }
  const bool known_method = method == "GET" || method == "POST" || method == "HEAD";
  // The added "/" keeps the prefix to whole segments: "/static/a.css" belongs to the mount,
  // "/staticfoo" goes on to the routes.
  if (static_prefix_ && (path == *static_prefix_ || path.starts_with(*static_prefix_ + "/"))) {
    if (method != "GET" && method != "HEAD") {
      out.refusal = method_not_allowed({"GET", "HEAD"});
      return out;
    }
    out.static_file = static_files::inside(*static_dir_, path.substr(static_prefix_->size()));
    if (!out.static_file) out.refusal = refusal(404, "Not Found");
    return out;
  }
  // Gathers the methods of routes that fit the path but not the method, to tell a 405 from a 404.
  std::set<std::string> allowed;
  for (const CompiledRoute& compiled : routes_) {
    Fields params;
    if (!match(compiled.segments, raw_path, params)) continue;
    if (known_method && compiled.route.method == method) {
      // Points into routes_: adding a route later may move the vector's elements and leave this
      // pointer dangling.
      out.route = &compiled.route;
      out.params = std::move(params);
      return out;
    }
    allowed.insert(compiled.route.method);
  }
  // POST to a path that only GET takes gives 405 with "Allow: GET"; GET to a path no route fits
  // gives 404. HEAD and unknown methods get 405 even when no route fits.
  if (!allowed.empty() || !known_method || method == "HEAD") {
    out.refusal = method_not_allowed(allowed);
  } else {
    out.refusal = refusal(404, "Not Found");
  }
  return out;
}

Response App::run(const Route& route, Request& request) const {
  std::string reason;
  try {
    // A handler's copy costs an allocation when it holds more than a pointer: a route without
    // middleware runs its own.
    if (route.options.around.empty()) return route.handler(request);
    Handler chain = route.handler;
    // Wraps from the last middleware to the first, so the first ends up outermost: for A, B the
    // chain becomes B around the handler, then A around that. Each step moves the chain so far
    // into the new one as its next.
    for (auto it = route.options.around.rbegin(); it != route.options.around.rend(); ++it) {
      chain = [middleware = *it, next = std::move(chain)](Request& req) {
        return middleware(req, next);
      };
    }
    return chain(request);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown error";
  }
  // The reason goes to the log while the client gets a fixed text. printable() keeps a line break
  // in the path from splitting the log line.
  log::get(settings_.logger_name)
      ->error("{} {} failed: {}", request.method, printable(request.path), reason);
  return refusal(500, "Internal Server Error");
}

Response App::handle(Request& request) const {
  if (std::optional<Response> refused = foreign_host(request)) return std::move(*refused);
  // A request built without a raw path is resolved by its path, which then goes through the same
  // decoding.
  Resolution resolution =
      resolve(request.method, request.raw_path.empty() ? request.path : request.raw_path);
  if (resolution.refusal) return std::move(*resolution.refusal);
  if (resolution.static_file) return serve_static(*resolution.static_file);
  // Set before the head rule runs, so that the rule can read the parameters too. With no refusal
  // and no static file, resolve() has set a route, so the dereference below holds.
  request.params = std::move(resolution.params);
  const Route& route = *resolution.route;
  if (route.options.head) {
    if (std::optional<Response> refused = route.options.head(request)) return std::move(*refused);
  }
  return run(route, request);
}

// A request without a Host (HTTP/1.0) passes: a browser always sends one, so such a request
// is not a page's doing, and tools that speak HTTP/1.0 to the box keep working.
std::optional<Response> App::foreign_host(const Request& head) const {
  if (!own_names_) return std::nullopt;
  const std::optional<std::string> header = head.header("Host");
  if (!header) return std::nullopt;
  const std::optional<std::string> host = host_of(*header);
  // A Host that host_of() gets no name from is refused like a foreign one.
  if (host && own_names_->contains(*host)) return std::nullopt;
  return refusal(421, "Misdirected Request");
}

// The file is opened after resolve() chose it, so one that has gone or cannot be read by then
// still ends as a 404.
Response App::serve_static(const std::filesystem::path& file) const {
  std::optional<Response> response = static_files::serve(file);
  if (!response) return refusal(404, "Not Found");
  return std::move(*response);
}

// A route's limit of 0 counts as set; the general limit applies where the route gives none.
std::size_t App::body_limit(const Route& route) const {
  return route.options.body_max_bytes.value_or(settings_.body_max_bytes);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast lets UTF-8 text through unchanged, while a newline becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace taluvex::web
