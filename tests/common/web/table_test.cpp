// Table routes in-process: the binder's rules (sources, empty fields at their default, integers,
// files), the cross-site check of a POST, the order of the rules before a handler, and the gate
// let go around slow work.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base/json.hpp"
#include "common/web/cross_site.hpp"
#include "common/web/table.hpp"

namespace {

namespace web = taluvex::web;
using web::FieldSpec;
using web::Kind;
using web::Source;
using namespace std::chrono_literals;

web::Settings settings() {
  return {.logger_name = "taluvex-web-test", .access_logger_name = "taluvex-web-test.access"};
}

// Answers the bound fields as "name=value" lines, in name order.
web::Response echo(web::Request&, const web::Bound& bound, web::GateHold&) {
  std::string body;
  for (const auto& [name, value] : bound.texts()) body += name + "=" + value + "\n";
  return web::plain_text(200, body);
}

web::Request request(const std::string& method, const std::string& path,
                     const web::Fields& form = {}, const web::Fields& query = {}) {
  web::Request out;
  out.method = method;
  out.path = path;
  out.form = form;
  out.query = query;
  out.headers.emplace("Host", "10.0.10.1:8080");
  return out;
}

web::Response send(const web::App& app, web::Request req) { return app.handle(req); }

std::string refused_field(const web::Response& response) {
  EXPECT_EQ(response.status, 422) << response.body;
  const auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body.at("ok"), false);
  EXPECT_EQ(body.at("error"), "invalid_request");
  return body.at("field").get<std::string>();
}

TEST(Binder, BindsEachSourceAndRefusesWhatDoesNotConvert) {
  web::App app(settings());
  web::Gate gate;
  web::add_table_route(app, gate,
                       {"POST", "/rates/{rate_id}/edit",
                        {{Source::path, "rate_id", Kind::integer, true, {}},
                         {Source::form, "minutes", Kind::integer, true, {}},
                         {Source::form, "name", Kind::text, true, {}},
                         {Source::form, "paid", Kind::integer, false, "0"},
                         {Source::form, "unit", Kind::text, false, "kbps"}}},
                       echo);
  web::add_table_route(app, gate, {"GET", "/history", {{Source::query, "range", Kind::text, false, "1h"}}},
                       echo);
  web::add_table_route(app, gate, {"POST", "/import", {{Source::file, "profile", Kind::text, true, {}}}},
                       echo);

  const web::Response full = send(app, request("POST", "/rates/7/edit",
                                                {{"minutes", " 30 "}, {"name", "P1"},
                                                 {"paid", "-5"}, {"unit", "mbps"}}));
  EXPECT_EQ(full.body, "minutes= 30 \nname=P1\npaid=-5\nrate_id=7\nunit=mbps\n");
  // Sent empty counts as missing: the defaults apply.
  const web::Response defaults = send(
      app, request("POST", "/rates/7/edit", {{"minutes", "30"}, {"name", "P1"}, {"paid", ""}, {"unit", ""}}));
  EXPECT_EQ(defaults.body, "minutes=30\nname=P1\npaid=0\nrate_id=7\nunit=kbps\n");

  const struct Case {
    std::string path;
    web::Fields form;
    web::Fields query;
    std::string field;
  } refused[] = {
      {"/rates/abc/edit", {{"minutes", "30"}, {"name", "P1"}}, {}, "rate_id"},
      {"/rates/2.5/edit", {{"minutes", "30"}, {"name", "P1"}}, {}, "rate_id"},
      {"/rates/7/edit", {{"name", "P1"}}, {}, "minutes"},
      {"/rates/7/edit", {{"minutes", ""}, {"name", "P1"}}, {}, "minutes"},
      {"/rates/7/edit", {{"minutes", "2.5"}, {"name", "P1"}}, {}, "minutes"},
      {"/rates/7/edit", {{"minutes", "30"}, {"name", ""}}, {}, "name"},
      {"/rates/7/edit", {{"minutes", "30"}, {"name", "P1"}, {"paid", "1e3"}}, {}, "paid"},
      // A form field comes from the body only.
      {"/rates/7/edit", {{"name", "P1"}}, {{"minutes", "30"}}, "minutes"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(refused_field(send(app, request("POST", c.path, c.form, c.query))), c.field) << c.path;
  }

  EXPECT_EQ(send(app, request("GET", "/history")).body, "range=1h\n");
  EXPECT_EQ(send(app, request("GET", "/history", {}, {{"range", "7d"}})).body, "range=7d\n");
  // A query key is read only where the route declares it, never for a form field.
  EXPECT_EQ(send(app, request("GET", "/history", {{"range", "7d"}})).body, "range=1h\n");

  EXPECT_EQ(refused_field(send(app, request("POST", "/import", {{"profile", "as text"}}))), "profile");
  web::Request upload = request("POST", "/import");
  upload.files.emplace("profile", "box.json");
  EXPECT_EQ(send(app, upload).body, "profile=box.json\n");
}

TEST(CrossSite, APostMustComeFromThisHostAndPort) {
  const struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> referer;
    bool cross;
  } cases[] = {
      {"10.0.10.1:8080", std::nullopt, std::nullopt, false},  // neither header
      {"10.0.10.1:8080", "http://10.0.10.1:8080", std::nullopt, false},
      {"Box.LAN:8080", "http://box.lan:8080", std::nullopt, false},
      {"10.0.10.1", "http://10.0.10.1:80", std::nullopt, false},
      {"10.0.10.1:80", "http://10.0.10.1", std::nullopt, false},
      {"[fd00::1]:8080", "http://[FD00::1]:8080", std::nullopt, false},
      {"10.0.10.1:8080", std::nullopt, "http://10.0.10.1:8080/login?error=invalid", false},
      {"10.0.10.1:8080", "http://10.0.10.1", std::nullopt, true},  // the portal, port 80
      // The scheme counts: an https page of the same host and port is another site.
      {"10.0.10.1:8080", "https://10.0.10.1:8080", "http://10.0.10.1:8080/", true},
      {"10.0.10.1:8080", "HTTPS://10.0.10.1:8080", std::nullopt, true},
      {"10.0.10.1:8080", std::nullopt, "https://10.0.10.1:8080/logout", true},
      {"10.0.10.1:443", "https://10.0.10.1", std::nullopt, true},
      {"10.0.10.1:8080", "HTTP://10.0.10.1:8080", std::nullopt, false},
      {"10.0.10.1:8080", "https://10.0.10.1", std::nullopt, true},
      {"10.0.10.1:8080", "null", std::nullopt, true},
      {"10.0.10.1:8080", "http://10.0.10.2:8080", std::nullopt, true},
      {"10.0.10.1:8080", std::nullopt, "http://evil.example/page", true},
      {"10.0.10.1:8080", std::nullopt, "http://10.0.10.1:8080@evil.example/", true},
      {"10.0.10.1:8080", "http://10.0.10.1:8080, http://evil.example", std::nullopt, true},
      {"10.0.10.1:8080", "ftp://10.0.10.1:8080", std::nullopt, true},
      {"10.0.10.1:8080", "http://10.0.10.1:99999", std::nullopt, true},
      {"10.0.10.1:8080", "10.0.10.1:8080", std::nullopt, true},
      {std::nullopt, "http://10.0.10.1:8080", std::nullopt, true},
  };
  for (const Case& c : cases) {
    web::Request req;
    if (c.host) req.headers.emplace("Host", *c.host);
    if (c.origin) req.headers.emplace("Origin", *c.origin);
    if (c.referer) req.headers.emplace("Referer", *c.referer);
    EXPECT_EQ(web::cross_site(req), c.cross)
        << c.host.value_or("-") << " " << c.origin.value_or("-") << " " << c.referer.value_or("-");
  }
}

// Cross-site check and access rule from the head, then binder, gate, handler: the first that
// refuses answers, and nothing after it runs.
TEST(TableRoute, RulesRunInTheirOrder) {
  web::App app(settings());
  web::Gate gate;
  std::vector<std::string> seen;
  const web::AccessRule signed_in = [&seen](const web::Request& req) -> std::optional<web::Response> {
    seen.push_back("access");
    if (req.cookie("session")) return std::nullopt;
    return web::redirect("/login");
  };
  web::add_table_route(app, gate,
                       {"POST", "/rates/{rate_id}/delete",
                        {{Source::path, "rate_id", Kind::integer, true, {}}}, signed_in},
                       [&seen](web::Request&, const web::Bound&, web::GateHold& hold) {
                         seen.push_back(hold.held() ? "handler under the gate" : "handler");
                         return web::plain_text(200, "deleted");
                       });

  web::Request foreign = request("POST", "/rates/3/delete");
  foreign.headers.emplace("Cookie", "session=1");
  foreign.headers.emplace("Origin", "http://10.0.10.1");
  const web::Response cross = send(app, foreign);
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(nlohmann::json::parse(cross.body), nlohmann::json::parse(R"({"ok":false,"error":"cross_site"})"));
  EXPECT_TRUE(seen.empty());

  EXPECT_EQ(send(app, request("POST", "/rates/abc/delete")).status, 302);
  EXPECT_EQ(seen, std::vector<std::string>{"access"});
  web::Request unbound = request("POST", "/rates/abc/delete");
  unbound.headers.emplace("Cookie", "session=1");
  EXPECT_EQ(refused_field(send(app, unbound)), "rate_id");
  EXPECT_EQ(seen, (std::vector<std::string>{"access", "access"}));

  // A body for a route the access rule keeps to signed-in clients is never displaced.
  EXPECT_TRUE(app.resolve("POST", "/rates/3/delete").route->options.signed_in);

  web::Request with_session = request("POST", "/rates/3/delete");
  with_session.headers.emplace("Cookie", "session=1");
  EXPECT_EQ(send(app, with_session).status, 200);
  // Asked again once the body is in and the gate is taken: the right may have ended meanwhile.
  EXPECT_EQ(seen, (std::vector<std::string>{"access", "access", "access", "access",
                                            "handler under the gate"}));
}

// A gated handler that lets the gate go around its slow work does not hold up the next gated
// request; one outside the gate never waits for it.
TEST(TableRoute, TheGateIsLetGoAroundSlowWork) {
  web::App app(settings());
  web::Gate gate;
  std::promise<void> slow_started;
  std::promise<void> other_done;
  web::add_table_route(app, gate, {"POST", "/slow", {}}, [&](web::Request&, const web::Bound&, web::GateHold& hold) {
    const web::GateRelease open(hold);
    slow_started.set_value();
    const bool passed = other_done.get_future().wait_for(10s) == std::future_status::ready;
    return web::plain_text(passed ? 200 : 500, "slow");
  });
  web::add_table_route(app, gate, {"POST", "/quick", {}}, [&](web::Request&, const web::Bound&, web::GateHold& hold) {
    EXPECT_TRUE(hold.held());
    other_done.set_value();
    return web::plain_text(200, "quick");
  });
  web::add_table_route(app, gate, {"GET", "/poll", {}, {}, false}, [](web::Request&, const web::Bound&, web::GateHold& hold) {
    return web::plain_text(hold.held() ? 500 : 200, "poll");
  });

  auto slow = std::async(std::launch::async, [&] { return send(app, request("POST", "/slow")); });
  ASSERT_EQ(slow_started.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(send(app, request("POST", "/quick")).status, 200);
  EXPECT_EQ(slow.get().status, 200);

  // Held by another request now: the ungated route still answers.
  const std::lock_guard held(gate.mutex());
  EXPECT_EQ(send(app, request("GET", "/poll")).status, 200);
}

}  // namespace
