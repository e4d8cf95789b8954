// The frame's rules in-process: routing, method rules, middleware, the one failure answer, the
// header and cookie checks, the parsers, the renderer and the access logger's queue.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/fmt.hpp"
#include "common/base/log.hpp"
#include "common/web/app.hpp"
#include "common/web/renderer.hpp"
#include "common/web/response.hpp"
#include "common/web/worker_pool.hpp"
#include "support.hpp"

namespace {

namespace web = taluvex::web;
using taluvex::testing::LogCapture;
using taluvex::testing::TempDir;
using taluvex::testing::write_file;

// Each call makes a fresh value, so a test may change its own copy, as the Host test does. Fields
// not set here keep their defaults.
web::Settings settings() {
  return {.logger_name = "taluvex-web-test", .access_logger_name = "taluvex-web-test.access"};
}

// The answer's body shows both which route won and what it captured: the name, then " key=value"
// for each parameter. named("two") asked for /a/1/2 gives "two x=1 y=2". The name is captured by
// value because the handler outlives the caller's argument.
web::Handler named(const std::string& name) {
  return [name](web::Request& req) {
    std::string text = name;
    for (const auto& [key, value] : req.params) text.append(" ").append(key).append("=").append(value);
    return web::plain_text(200, text);
  };
}

// Sets only the decoded path, leaving raw_path empty and sending no Host header, so a path given
// here may hold a literal space. Tests about encoding or Host build their own request instead.
web::Response send(const web::App& app, const std::string& method, const std::string& path) {
  web::Request request;
  request.method = method;
  request.path = path;
  return app.handle(request);
}

// "/abuse" is registered twice on purpose: the first registration has to win, so "placeholder"
// must never show.
TEST(App, RoutesInRegistrationOrderWithWholeSegmentParameters) {
  web::App app(settings());
  app.get("/rates/{rate_id}/edit", named("edit"));
  app.get("/abuse", named("abuse page"));
  app.get("/abuse", named("placeholder"));
  app.get("/a/{x}/{y}", named("two"));
  app.get("/files/{rest:path}", named("files"));
  app.get("/", named("root"));

  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // A plain parameter takes exactly one segment that is not empty, so /rates//edit and
  // /rates/1/2/edit are both 404, and a trailing slash makes a different path. A ":path" parameter
  // takes all the rest, slashes included, and may be empty, as /files/ shows.
  const Case cases[] = {
      {"/rates/12/edit", 200, "edit rate_id=12"},
      {"/rates/a b/edit", 200, "edit rate_id=a b"},
      {"/rates//edit", 404, ""},
      {"/rates/1/2/edit", 404, ""},
      {"/rates/12/edit/", 404, ""},
      {"/abuse", 200, "abuse page"},
      {"/a/1/2", 200, "two x=1 y=2"},
      {"/a/1", 404, ""},
      {"/files/", 200, "files rest="},
      {"/files/x/y.css", 200, "files rest=x/y.css"},
      {"/", 200, "root"},
      {"/nowhere", 404, ""},
  };
  for (const Case& c : cases) {
    const web::Response response = send(app, "GET", c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    // The empty bodies of the 404 cases are only fillers: an unmatched path does have a body,
    // which the next test checks.
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
  }
  // A bad pattern fails at registration, not at the first request: no leading slash, a parameter
  // that is only part of a segment, a path parameter that is not last, an empty name, an unknown
  // kind after the colon.
  for (const char* bad : {"no-slash", "/a{x}", "/{rest:path}/more", "/{}", "/x/{a:b}"}) {
    EXPECT_THROW(app.get(bad, named("bad")), std::invalid_argument) << bad;
  }
}

// Routes are matched against the path as sent: an encoded "/" (or "#", "?") is part of its
// segment, decoded once the segment is cut out.
TEST(App, MatchesThePathAsSentAndDecodesEachSegmentAfter) {
  web::App app(settings());
  app.post("/vouchers/{code}/revoke", named("revoke"));
  app.get("/files/{rest:path}", named("files"));
  struct Case {
    const char* method;
    const char* raw_path;
    int status;
    const char* body;
  };
  // In the first case the cut happens at the literal slashes, leaving AB%2FCD%231%3F as one
  // segment, which then decodes to AB/CD#1?. Decoding first would give one segment too many and a
  // 404, as the third case does. Fixed segments are compared decoded too: vouch%65rs is vouchers.
  const Case cases[] = {
      {"POST", "/vouchers/AB%2FCD%231%3F/revoke", 200, "revoke code=AB/CD#1?"},
      {"POST", "/vouch%65rs/X%20Y/revoke", 200, "revoke code=X Y"},
      {"POST", "/vouchers/AB/CD/revoke", 404, "Not Found"},
      {"POST", "/vouchers/%00/revoke", 400, "Bad Request"},
      {"GET", "/files/a%2Fb/c", 200, "files rest=a/b/c"},
  };
  for (const Case& c : cases) {
    web::Request request;
    request.method = c.method;
    request.raw_path = c.raw_path;
    // decode_path gives nothing for %00, so that case reaches the app with an empty path; its 400
    // rather than 404 has to come from raw_path.
    request.path = web::decode_path(c.raw_path).value_or("");
    const web::Response response = app.handle(request);
    EXPECT_EQ(response.status, c.status) << c.raw_path;
    EXPECT_EQ(response.body, c.body) << c.raw_path;
  }
}

// A page of another site whose name was rebound to this machine sends its own name as Host.
TEST(App, AnswersOnlyUnderTheMachinesOwnNamesWhenAskedTo) {
  // Two apps with the same route, one with the rule and one without, so that each host below is
  // tried both ways.
  web::Settings own = settings();
  own.own_host_only = true;
  web::App app(own);
  app.get("/x", named("x"));
  web::App open(settings());
  open.get("/x", named("x"));
  // One byte longer than the longest name and filled with zeros, while gethostname is told of one
  // byte less: the last zero stays, so the name is terminated even if it was cut.
  std::array<char, HOST_NAME_MAX + 1> name{};
  ASSERT_EQ(gethostname(name.data(), name.size() - 1), 0);

  const std::pair<std::optional<std::string>, int> cases[] = {
      {"rebind.example:8080", 421}, {"127.0.0.1.rebind.example", 421}, {"", 421},
      {"127.0.0.2:8080", 421},      {"127.0.0.1:8080", 200},           {"LocalHost", 200},
      {std::string(name.data()) + ":8080", 200}, {std::nullopt, 200},
  };
  for (const auto& [host, status] : cases) {
    web::Request request;
    request.method = "GET";
    request.path = "/x";
    if (host) request.headers.emplace("Host", *host);
    EXPECT_EQ(app.handle(request).status, status) << host.value_or("(none)");
    // With the rule left off, the same request is answered under any of these names.
    web::Request same = request;
    EXPECT_EQ(open.handle(same).status, 200) << host.value_or("(none)");
  }
}

TEST(App, MethodRulesWithAndWithoutACatchAll) {
  TempDir dir;
  write_file(dir.path() / "app.css", "body{}");
  web::App app(settings());
  ASSERT_TRUE(app.mount_static("/static", dir.path()));
  app.get("/login", named("page"));
  app.post("/login", named("check"));
  app.post("/logout", named("out"));

  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // A known path asked with the wrong method is 405. A GET route does not answer HEAD (/login),
  // while a static file does. An unknown path is 404 for GET and POST but 405 for DELETE.
  const Case without[] = {
      {"GET", "/login", 200},    {"POST", "/login", 200},       {"GET", "/logout", 405},
      {"HEAD", "/login", 405},   {"PUT", "/login", 405},        {"DELETE", "/nowhere", 405},
      {"GET", "/nowhere", 404},  {"POST", "/nowhere", 404},     {"HEAD", "/static/app.css", 200},
      {"GET", "/static/app.css", 200}, {"POST", "/static/app.css", 405},
      {"GET", "/static/none.css", 404},
  };
  for (const Case& c : without) {
    EXPECT_EQ(send(app, c.method, c.path).status, c.status) << c.method << " " << c.path;
  }
  // The 405 names the methods the path does take.
  EXPECT_EQ(send(app, "GET", "/logout").header("Allow"), "POST");

  // Added last, so the earlier routes still come first, and for GET only. Now every path matches
  // something: POST /nowhere turns from 404 into 405, while POST /login still finds its own route
  // past the GET one.
  app.get("/{probe_path:path}", named("catch-all"));
  const Case with[] = {
      {"GET", "/nowhere/deep", 200}, {"POST", "/nowhere", 405}, {"POST", "/login", 200},
      {"PUT", "/nowhere", 405},      {"HEAD", "/nowhere", 405},
  };
  for (const Case& c : with) {
    EXPECT_EQ(send(app, c.method, c.path).status, c.status) << c.method << " " << c.path;
  }
}

TEST(App, MiddlewareRunsOutermostFirstAndMayAnswerItself) {
  web::App app(settings());
  std::vector<std::string> order;
  // Builds a middleware that notes its name before it decides, so the order vector shows how far a
  // request got. It then either answers 403 itself, without calling next, or passes the request
  // on.
  const auto layer = [&order](const std::string& name, bool stop) -> web::Middleware {
    return [&order, name, stop](web::Request& req, const web::Handler& next) {
      order.push_back(name);
      if (stop || req.query.contains("stop-" + name)) return web::plain_text(403, name);
      return next(req);
    };
  };
  // The first entry of around is the outermost layer: binder sees the request before session, and
  // session before the handler.
  app.post("/act", [&order](web::Request&) {
    order.emplace_back("handler");
    return web::plain_text(200, "done");
  }, {.around = {layer("binder", false), layer("session", false)}});

  web::Request through;
  through.method = "POST";
  through.path = "/act";
  EXPECT_EQ(app.handle(through).body, "done");
  EXPECT_EQ(order, (std::vector<std::string>{"binder", "session", "handler"}));

  // Only binder is told to stop. Neither session nor the handler may leave a trace, which proves
  // that a layer's own answer ends the chain.
  order.clear();
  web::Request stopped = through;
  stopped.query["stop-binder"] = "1";
  EXPECT_EQ(app.handle(stopped).status, 403);
  EXPECT_EQ(order, std::vector<std::string>{"binder"});
}

// The exception's text may name paths or other internals, so it belongs in the log, together with
// the method and path, while the client gets a fixed body.
TEST(App, AFailureIsLoggedAndAnsweredWithoutItsText) {
  LogCapture logs;
  web::App app(settings());
  app.get("/boom", [](web::Request&) -> web::Response { throw std::runtime_error("db at /x"); });
  app.get("/bad-redirect", [](web::Request&) { return web::redirect("http://elsewhere/"); });
  const web::Response response = send(app, "GET", "/boom");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "Internal Server Error");
  EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(logs.contains("GET /boom failed: db at /x"));
  // redirect refuses a location on another host by throwing, so inside a handler this ends as any
  // other failure does, with a 500.
  EXPECT_EQ(send(app, "GET", "/bad-redirect").status, 500);
}

TEST(Response, RedirectsStayOnThisServerAndHeadersNeverSplit) {
  struct Case {
    const char* location;
    const char* sent;  // null: refused
  };
  // What cannot stand in a header is percent-encoded: CR LF becomes %0D%0A, so the text after it
  // stays part of the location instead of starting a new header. The characters "?", "=" and ":"
  // are kept. Refused are "//host" and "/\host", which browsers take for another host, a full URL,
  // and an empty location.
  const Case cases[] = {
      {"/login", "/login"},
      {"/vouchers?flash=saved", "/vouchers?flash=saved"},
      {"/x y\r\nSet-Cookie: a=b", "/x%20y%0D%0ASet-Cookie:%20a=b"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"//evil.example/", nullptr},
      {"/\\evil.example", nullptr},
      {"http://evil.example/", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    if (c.sent == nullptr) {
      EXPECT_THROW(web::see_other(c.location), web::HeaderError) << c.location;
      continue;
    }
    EXPECT_EQ(web::redirect(c.location).status, 302);
    const web::Response response = web::see_other(c.location);
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(response.header("Location"), c.sent);
  }
  web::Response response;
  EXPECT_THROW(response.set_header("X-Note", "a\r\nb"), web::HeaderError);
  // The length is given because a plain literal would end at its NUL, and the header would then
  // see only "a".
  EXPECT_THROW(response.set_header("X-Note", std::string("a\0b", 3)), web::HeaderError);
  EXPECT_THROW(response.set_header("Bad Name", "v"), web::HeaderError);
  // Names are compared regardless of case, so the second call replaces the first value instead of
  // adding a header.
  response.set_header("X-Note", "one");
  response.set_header("x-note", "two");
  EXPECT_EQ(response.headers.size(), 1U);
  EXPECT_EQ(response.header("X-NOTE"), "two");
  EXPECT_EQ(web::form_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

// Stored text may hold bytes that are not UTF-8 (a grant a board named): the answer carries
// them as U+FFFD instead of failing.
TEST(Response, AJsonAnswerReplacesBytesThatAreNotUtf8) {
  // 0xFF can never occur in UTF-8, and 0xDF opens a two-byte sequence that the string's end cuts
  // off. Each becomes one U+FFFD, the bytes EF BF BD. The keys come out in the order given, name
  // before codes.
  const web::Response response =
      web::json({200, {{"name", "N\xFF"}, {"codes", {"BA\xDF", "OK"}}}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"name\":\"N\xEF\xBF\xBD\",\"codes\":[\"BA\xEF\xBF\xBD\",\"OK\"]}");
}

TEST(Response, CookiesRefuseWhatCouldEndOrAddAnAttribute) {
  // Line breaks would end the header, ";" would start an attribute, and the others are not allowed
  // in a bare cookie value.
  for (const char* value : {"a\rb", "a\nb", "a;b", "a,b", "a b", "a\"b", "a\\b"}) {
    web::Response response;
    EXPECT_THROW(web::set_cookie(response, "session", value), web::HeaderError) << value;
    // The value is checked before anything is added, so a refused cookie leaves the response as it
    // was.
    EXPECT_TRUE(response.headers.empty());
  }
  web::Response response;
  EXPECT_THROW(web::set_cookie(response, "se;ssion", "v"), web::HeaderError);
  // Each cookie adds a header of its own, unlike set_header, which replaces: both must be there at
  // the end, in call order.
  web::set_cookie(response, "session", "abc-123_X",
                  {.max_age = std::chrono::seconds{43200}, .same_site = "Strict"});
  web::delete_cookie(response, "old");
  ASSERT_EQ(response.headers.size(), 2U);
  EXPECT_EQ(response.headers[0].second,
            "session=abc-123_X; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  // Deleting is setting an empty value with Max-Age=0, which makes the browser drop the cookie at
  // once.
  EXPECT_EQ(response.headers[1].second, "old=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(Request, ParsersKeepTheLastValueAndRefuseNul) {
  // A "+" in a path stays a plus; only in a query does it mean a space. An encoded ".." is decoded
  // but not resolved here.
  EXPECT_EQ(web::decode_path("/a%20b/%2e%2e/c+d"), "/a b/../c+d");
  // An escape that is malformed or cut short is kept as it was sent; only a NUL, encoded or raw,
  // makes the whole path fail.
  EXPECT_EQ(web::decode_path("/bad%zz%4"), "/bad%zz%4");
  EXPECT_EQ(web::decode_path("/x%00y"), std::nullopt);
  EXPECT_EQ(web::decode_path(std::string("/x\0y", 4)), std::nullopt);
  // The later a wins, "b=x+y%2B" decodes to "x y+", a name without "=" gets an empty value, and an
  // empty name is kept. The empty piece between the two "&" is skipped, and d is dropped for its
  // NUL without harming the other fields.
  EXPECT_EQ(web::parse_query("a=1&a=2&b=x+y%2B&c&=e&&d=%00"),
            (web::Fields{{"", "e"}, {"a", "2"}, {"b", "x y+"}, {"c", ""}}));
  // Quotes around a value are removed. Unlike in a query, a piece without "=" or with an empty
  // name is dropped.
  EXPECT_EQ(web::parse_cookies("a=1; b=\"two\";a=3;junk; =x"),
            (web::Fields{{"a", "3"}, {"b", "two"}}));
  web::Request request;
  // Stored in lower case and asked for in upper case below: lookups by header name ignore case.
  request.headers["cookie"] = "session=abc; theme=dark";
  EXPECT_EQ(request.cookie("session"), "abc");
  EXPECT_EQ(request.cookie("none"), std::nullopt);
  EXPECT_EQ(request.header("COOKIE"), "session=abc; theme=dark");
}

TEST(Renderer, RendersWithPartialsEscapedAndFailsAMissingPage) {
  TempDir dir;
  // A partial's file has a leading underscore and the .html ending, which its name in the template
  // and in the renderer's list leaves out.
  write_file(dir.path() / "_layout_head.html", "<title>{{title}}</title>");
  write_file(dir.path() / "page.html",
             "{{> layout_head}}{{#rates}}[{{name}}:{{coins}}]{{/rates}}{{^code}}no code{{/code}}");
  // The broken file is there before the renderer is made, and making it still succeeds: the error
  // shows only when that page is rendered.
  write_file(dir.path() / "broken.html", "{{#open}}never closed");
  const web::Renderer renderer(dir.path(), {"layout_head"});
  // The null code counts as absent, so the inverted section prints "no code". The title's markup
  // comes out escaped even though it is used inside a partial.
  const nlohmann::ordered_json context{
      {"title", "<b>&Shop</b>"},
      {"rates", {{{"name", "5 min"}, {"coins", 1}}, {{"name", "1 h"}, {"coins", 10}}}},
      {"code", nullptr}};
  EXPECT_EQ(renderer.render("page.html", context),
            "<title>&lt;b&gt;&amp;Shop&lt;/b&gt;</title>[5 min:1][1 h:10]no code");
  EXPECT_THROW(renderer.render("missing.html", context), std::exception);
  EXPECT_THROW(renderer.render("broken.html", context), std::runtime_error);
}

// Lists are filled in place: every item arrives once, in order, whole (its own lists too), in
// a list longer than any first guess of its size, and an empty list is a section that is off.
TEST(Renderer, ListsKeepEveryItemInOrderWithTheirOwnLists) {
  TempDir dir;
  write_file(dir.path() / "page.html",
             "{{#rows}}{{n}}({{#tags}}{{.}},{{/tags}}){{/rows}}{{^none}}-{{/none}}"
             "{{#flat}}{{.}}{{/flat}}");
  const web::Renderer renderer(dir.path(), {});
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::string expected;
  // The remainder by 4 gives each row 0 to 3 tags, so empty inner lists are mixed with filled
  // ones. Row 5 has one tag and must read "5(t50,)"; row 4 has none and reads "4()".
  for (int n = 0; n < 100; ++n) {
    nlohmann::ordered_json tags = nlohmann::ordered_json::array();
    std::string shown;
    for (int t = 0; t < n % 4; ++t) {
      tags.push_back("t" + std::to_string(n) + std::to_string(t));
      shown += "t" + std::to_string(n) + std::to_string(t) + ",";
    }
    rows.push_back({{"n", n}, {"tags", tags}});
    expected += std::to_string(n) + "(" + shown + ")";
  }
  // The empty list turns the inverted section on, which prints "-". The last list mixes a string
  // and a number, and "{{.}}" prints each item as it is: "a1".
  const nlohmann::ordered_json context{
      {"rows", rows}, {"none", nlohmann::ordered_json::array()}, {"flat", {"a", 1}}};
  EXPECT_EQ(renderer.render("page.html", context), expected + "-a1");
}

// The files of dir opened since the last call, by name: the renderer's reads, seen from outside.
class Opens {
 public:
  // Watches the directory for files being opened in it. The descriptor does not block, so that
  // taken can empty the queue and return instead of waiting for the next event.
  explicit Opens(const std::filesystem::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("inotify");
    }
  }
  ~Opens() { close(fd_); }
  Opens(const Opens&) = delete;
  Opens& operator=(const Opens&) = delete;

  // Empties the queue, so each call counts only what was opened since the one before. The outer
  // loop ends when read finds nothing more and fails.
  std::map<std::string, int> taken() {
    std::map<std::string, int> out;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n = 0; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        // One read may return several events, each a fixed header followed by event.len bytes of
        // name, so the position moves on by both. The name is padded with NULs, and the string
        // stops at the first. An event without a name concerns the directory itself and is not
        // counted.
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        if (event.len > 0) ++out[std::string(buffer + at + sizeof event)];
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    return out;
  }

 private:
  int fd_;
};

// Each template is read once, whatever the number of pages and threads and copies of the
// renderer, and again as soon as a file of the directory changes: edited in place, replaced
// by a rename, moved in from another directory, removed, or the whole directory made anew.
TEST(Renderer, ReadsEachTemplateOnceUntilAFileChanges) {
  TempDir dir;
  const auto write_templates = [&dir](const std::string& head) {
    write_file(dir.path() / "_layout_head.html", head);
    write_file(dir.path() / "_layout_foot.html", "</{{title}}>");
    write_file(dir.path() / "page.html",
               "{{> layout_head}}{{#rates}}[{{name}}]{{/rates}}{{> layout_foot}}");
    write_file(dir.path() / "other.html", "{{> layout_head}}other");
  };
  write_templates("<{{title}}>");
  const web::Renderer renderer(dir.path(), {"layout_head", "layout_foot"});
  // Copied before anything is rendered, so whatever the copy later shares was not simply read
  // already when the copy was made.
  const web::Renderer copy = renderer;
  const nlohmann::ordered_json context{{"title", "t"},
                                       {"rates", {{{"name", "a"}}, {{"name", "b"}}}}};
  // Started only after the templates are written, because writing a file opens it and would be
  // counted too.
  Opens opens(dir.path());

  // One read each for the page and its two partials over a hundred renders; other.html is missing
  // because nothing has asked for it yet.
  const std::map<std::string, int> once{
      {"page.html", 1}, {"_layout_head.html", 1}, {"_layout_foot.html", 1}};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(renderer.render("page.html", context), "<t>[a][b]</t>");
  EXPECT_EQ(opens.taken(), once);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Adds 1 for each wrong answer. The threads only count, and the main thread checks the sum
      // once all have been joined.
      for (int i = 0; i < 25; ++i) wrong += copy.render("page.html", context) != "<t>[a][b]</t>";
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // The copy rendered the page a hundred times from four threads without opening a file, so it
  // uses what the original had read.
  EXPECT_EQ(opens.taken(), (std::map<std::string, int>{}));
  // A page not rendered before is read now, together with the one partial it names; the foot is
  // not touched.
  EXPECT_EQ(renderer.render("other.html", context), "<t>other");
  EXPECT_EQ(opens.taken(),
            (std::map<std::string, int>{{"other.html", 1}, {"_layout_head.html", 1}}));

  // Edited in place.
  write_file(dir.path() / "_layout_head.html", "<h>{{title}}</h>");
  // write_file has itself just opened the file, so its event is thrown away before the renderer's
  // reads are counted.
  opens.taken();
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(renderer.render("page.html", context), "<h>t</h>[a][b]</t>");
  // One changed partial makes the page and both its partials be read again, but only once for the
  // hundred renders.
  EXPECT_EQ(opens.taken(), once);
  // Replaced by a rename, as a package does.
  write_file(dir.path() / "page.html.new", "{{> layout_foot}}new");
  std::filesystem::rename(dir.path() / "page.html.new", dir.path() / "page.html");
  // Asked through the copy, which has to notice the change just as the original does.
  EXPECT_EQ(copy.render("page.html", context), "</t>new");
  // Moved in from a directory beside it, as an installer that stages its files elsewhere does:
  // the templates' directory hears only of the arrival.
  {
    // Made in the same parent directory because a rename works only within one file system.
    const TempDir staged(dir.path().parent_path());
    write_file(staged.path() / "page.html", "{{> layout_foot}}staged");
    std::filesystem::rename(staged.path() / "page.html", dir.path() / "page.html");
  }
  EXPECT_EQ(renderer.render("page.html", context), "</t>staged");
  // Removed: that page fails, and comes back with its file.
  std::filesystem::remove(dir.path() / "page.html");
  // Only the removed page fails; the next line shows that the others still render.
  EXPECT_THROW(renderer.render("page.html", context), std::exception);
  EXPECT_EQ(renderer.render("other.html", context), "<h>t</h>other");
  // The directory made anew.
  std::filesystem::remove_all(dir.path());
  std::filesystem::create_directory(dir.path());
  write_templates("{{title}}:");
  EXPECT_EQ(renderer.render("page.html", context), "t:[a][b]</t>");
  // A second change, after the new directory has been read once, shows that it is followed too and
  // not merely loaded.
  write_file(dir.path() / "other.html", "{{> layout_head}}again");
  EXPECT_EQ(renderer.render("other.html", context), "t:again");
}

TEST(AsyncLogger, DropsWhatItsQueueCannotHoldAndTheNextLineSaysHowMany) {
  const auto sink = std::make_shared<taluvex::testing::GateSink>();
  taluvex::log::add_sink(sink);
  {
    taluvex::log::AsyncLogger logger("taluvex-web-test.queue", 2);
    // Each line a client's first, so that every one is written.
    logger.info("c1", "line 1");
    EXPECT_TRUE(sink->wait_entered()) << "the writer never wrote to the sink";
    for (int i = 2; i <= 10; ++i) logger.info("c" + std::to_string(i), "line " + std::to_string(i));
    EXPECT_EQ(logger.dropped(), 7U);
    sink->release();
    EXPECT_TRUE(
        sink->wait_for([](const std::vector<std::string>& lines) { return lines.size() >= 3; }));
    logger.info("c11", "line 11");
  }
  taluvex::log::remove_sink(sink);
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"line 1", "line 2", "line 3",
                                                     "line 11 (7 earlier lines dropped)"}));
}

// What became of a pool's jobs, in order, and a first job that holds the pool's one worker
// until let go.
class Outcomes {
 public:
  // A job is called with true when it is to do its work and with false when it is only to answer
  // that it will not. The outcome keeps the two apart.
  web::WorkerPool::Job record(const std::string& name) {
    return [this, name](bool run) {
      const std::lock_guard lock(mutex_);
      seen_.push_back(name + (run ? " ran" : " answered"));
      changed_.notify_all();
    };
  }
  // Leaves nothing in the list of outcomes, so the numbers given to at_least do not count it.
  web::WorkerPool::Job holding() {
    return [this](bool) {
      std::unique_lock lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
  }
  // To be called before a test fills the queue: until the worker has taken the holding job, that
  // job may itself fill a place.
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  // The flag stays set, so a second call, such as the one made by a test's release guard, changes
  // nothing.
  void let_go() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Once at least n outcomes are in.
  std::vector<std::string> at_least(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, n] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> now() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Guards every field below. The one condition variable serves three different waits, for held,
  // released and enough outcomes, so each change wakes all waiters.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::vector<std::string> seen_;
};

TEST(WorkerPool, RefusesPastItsQueueAndAnswersWhatWaitedTooLongOrWasLeftAtStop) {
  using namespace std::chrono_literals;
  Outcomes outcomes;
  {
    // One worker, one place in the queue, and at most 100 ms of waiting.
    web::WorkerPool pool("test", 1, 1, 100ms);
    // The held job ends however the test does, so that the pool can stop.
    const std::shared_ptr<void> release(nullptr, [&](void*) { outcomes.let_go(); });
    ASSERT_TRUE(pool.submit(outcomes.holding()));
    outcomes.wait_held();
    // Takes the only place. The next submit is refused and its job never called, while the
    // continuation gets in although the queue is full.
    ASSERT_TRUE(pool.submit(outcomes.record("queued")));
    EXPECT_FALSE(pool.submit(outcomes.record("refused")));
    pool.submit_continuation(outcomes.record("continuation"));
    // The queued job waits past max_wait behind the first; the continuation has no such limit.
    std::this_thread::sleep_for(300ms);
    // By now the queued job has waited about 300 ms against a limit of 100, so it is called with
    // false; the continuation, just as late, still runs.
    outcomes.let_go();
    EXPECT_EQ(outcomes.at_least(2),
              (std::vector<std::string>{"queued answered", "continuation ran"}));
  }

  Outcomes late;
  web::WorkerPool stopped("test", 1, 4, 0ms);
  stopped.stop();
  EXPECT_FALSE(stopped.submit(late.record("late")));
  // A stopped pool refuses a new job without calling it, but a continuation is always called, here
  // with false. It has been called before this returns, as now does not wait.
  stopped.submit_continuation(late.record("late continuation"));
  EXPECT_EQ(late.now(), std::vector<std::string>{"late continuation answered"});
}

// A job of a lower rank waits ahead of every job of a higher one, and with the queue full takes
// the place of the newest of them; among equals the first queued runs first.
TEST(WorkerPool, ALowerRankGoesAheadAndTakesTheNewestHigherPlace) {
  using namespace std::chrono_literals;
  Outcomes outcomes;
  // A limit of 0 ms means no limit: flood 1 waits behind the held job and still runs.
  web::WorkerPool pool("test", 1, 3, 0ms);
  const std::shared_ptr<void> release(nullptr, [&](void*) { outcomes.let_go(); });
  ASSERT_TRUE(pool.submit(outcomes.holding()));
  outcomes.wait_held();
  ASSERT_TRUE(pool.submit(outcomes.record("flood 1"), 1));
  ASSERT_TRUE(pool.submit(outcomes.record("flood 2"), 1));
  ASSERT_TRUE(pool.submit(outcomes.record("owner"), 0));
  // The queue is full with flood 1, flood 2 and owner. This job pushes out flood 2, the newest of
  // the higher rank, which is answered at once. Flood 3 has no higher rank to push out, so it is
  // refused.
  ASSERT_TRUE(pool.submit(outcomes.record("second owner"), 0));
  EXPECT_FALSE(pool.submit(outcomes.record("flood 3"), 1));
  EXPECT_EQ(outcomes.now(), std::vector<std::string>{"flood 2 answered"});
  outcomes.let_go();
  EXPECT_EQ(outcomes.at_least(4), (std::vector<std::string>{"flood 2 answered", "owner ran",
                                                            "second owner ran", "flood 1 ran"}));
}

TEST(WorkerPool, StartsWorkersAsJobsWaitUpToItsCapAndEndsThemWhenIdle) {
  using namespace std::chrono_literals;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most_at_once = 0;
  bool release = false;
  // At most 3 workers, 8 places in the queue, no waiting limit, and an idle worker ends after 100
  // ms. Declared after the state its jobs refer to, so the pool is destroyed first.
  web::WorkerPool pool("test", 3, 8, 0ms, 100ms);
  // No worker is started before there is a job.
  EXPECT_EQ(pool.workers(), 0U);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&](bool) {
      std::unique_lock lock(mutex);
      ++running;
      // Keeps the highest number seen, because running itself has fallen back to 0 by the time the
      // test looks.
      most_at_once = std::max(most_at_once, running);
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --running;
      changed.notify_all();
    }));
  }
  {
    // Three jobs run at once, each on a worker of its own; the other two wait for them.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == 3; });
    EXPECT_EQ(pool.workers(), 3U);
    release = true;
    changed.notify_all();
    changed.wait(lock, [&] { return running == 0 && most_at_once == 3; });
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Asks repeatedly with a generous limit, since a busy machine may end the workers much later
  // than 100 ms.
  while (pool.workers() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.workers(), 0U) << "idle workers did not end";
  // A pool whose workers have all ended takes work again.
  std::promise<void> ran;
  // Only a job that truly runs fulfils the promise; one merely answered would leave the wait below
  // to time out.
  ASSERT_TRUE(pool.submit([&](bool run) {
    if (run) ran.set_value();
  }));
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
