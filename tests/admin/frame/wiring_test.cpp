// The admin's rows on the web frame, in-process: the real rows bound to recording handlers
// (the fields each handler receives), the routing order, the session cookie and its end on the
// monotonic clock, and the network lock beside the gate.
#include "admin/frame/wiring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/frame/audit.hpp"
#include "admin/frame/password.hpp"
#include "admin/frame/routes.hpp"
#include "admin/frame/sessions.hpp"
#include "admin/network/lock.hpp"
#include "built.hpp"
#include "common/base/clock.hpp"
#include "common/base/json.hpp"
#include "support.hpp"

namespace admin = taluvex::admin;
namespace web = taluvex::web;

using taluvex::testing::put_config;
using namespace std::chrono_literals;

namespace {

// What a recording handler saw: its name and the fields it received.
struct Seen {
  std::string handler;
  web::Fields fields;
};

class Wiring : public taluvex::testing::StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    admin::audit::init_audit_log();
  }

  // Every row bound to a handler that records what it receives, or to the real handlers.
  // With recording, every row answers its own name; else the program's handlers but for
  // those left out.
  void serve(bool recording, const std::set<std::string_view>& left_out = {}) {
    admin::Handlers handlers;
    if (recording) {
      for (const admin::routes::Route& row : admin::routes::ROUTES()) {
        handlers.emplace(row.handler, [this, name = std::string(row.handler)](admin::Call& call) {
          seen_ = Seen{name, call.fields.texts()};
          return web::plain_text(200, name);
        });
      }
    } else {
      handlers = admin::all_handlers();
      for (const std::string_view name : left_out) handlers.erase(name);
    }
    app_.emplace(admin::web_settings(sessions_));
    admin::add_routes(*app_, gate_, program_, handlers);
  }

  web::Response send(const std::string& method, const std::string& target,
                     const std::string& form = "", const std::string& cookie = "") {
    web::Request request;
    request.method = method;
    const std::size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = web::parse_query(target.substr(question + 1));
    request.form = web::parse_query(form);
    request.headers.emplace("Host", "127.0.0.1:8080");
    if (!cookie.empty()) request.headers.emplace("Cookie", cookie);
    request.peer_address = "10.0.10.50";
    seen_.reset();
    return app_->handle(request);
  }

  std::string session() { return std::string(admin::SESSION_COOKIE) + "=" + sessions_.create(); }

  admin::SessionStore sessions_;
  admin::Program program_ = admin::make_program(
      admin::paths_beside(
          std::filesystem::path(taluvex::testing::built("taluvex_admin")).parent_path()),
      {}, sessions_);
  web::Gate gate_;
  std::optional<web::App> app_;
  std::optional<Seen> seen_;
};

TEST_F(Wiring, TheRealRowsHandTheirHandlersTheDeclaredFields) {
  serve(true);
  const std::string cookie = session();
  const struct Case {
    std::string method;
    std::string target;
    std::string form;
    std::string handler;
    web::Fields fields;
  } cases[] = {
      {"GET", "/api/history", "", "api_history", {{"range", "1h"}}},
      {"GET", "/api/stats", "", "api_stats", {{"range", "7d"}}},
      {"GET", "/api/stats?range=30d&flash=x", "", "api_stats", {{"range", "30d"}}},
      {"GET", "/api/stats?range=", "", "api_stats", {{"range", "7d"}}},
      {"POST", "/system/dhcp-pool", "pool_start=100&pool_end=200", "system_dhcp_pool",
       {{"pool_start", "100"}, {"pool_end", "200"}, {"lease_hours", "12"}}},
      // Empty is missing; a query key never fills a form field.
      {"POST", "/system/dhcp-pool?lease_hours=48", "pool_start=100&pool_end=200&lease_hours=",
       "system_dhcp_pool", {{"pool_start", "100"}, {"pool_end", "200"}, {"lease_hours", "12"}}},
      {"POST", "/system/gpio-test", "line=12", "system_gpio_test",
       {{"line", "12"}, {"value", ""}, {"duration_secs", "3"}}},
      {"POST", "/system/dns", "", "system_dns", {{"preset", "google"}, {"custom_ips", ""}}},
      {"POST", "/network/segment/13/bandwidth", "per_client_down_value=5&total_up_unit=mbps",
       "network_segment_bandwidth",
       {{"vlan_id", "13"},
        {"per_client_down_value", "5"},
        {"per_client_down_unit", "kbps"},
        {"per_client_up_value", ""},
        {"per_client_up_unit", "kbps"},
        {"total_down_value", ""},
        {"total_down_unit", "kbps"},
        {"total_up_value", ""},
        {"total_up_unit", "mbps"}}},
      // The last of a repeated key wins.
      {"POST", "/vouchers/custom", "minutes=5&minutes=30&validity_minutes=60&code=A&code=B",
       "vouchers_custom",
       {{"minutes", "30"},
        {"validity_minutes", "60"},
        {"shelf_life_minutes", "0"},
        {"paid_pesos", "0"},
        {"code", "B"}}},
      {"POST", "/vouchers/AB12CD34/revoke", "", "vouchers_revoke", {{"code", "AB12CD34"}}},
      {"GET", "/abuse", "", "abuse_page", {}},
  };
  for (const Case& c : cases) {
    const web::Response answer = send(c.method, c.target, c.form, cookie);
    ASSERT_EQ(answer.status, 200) << c.target << " " << answer.body;
    ASSERT_TRUE(seen_) << c.target;
    EXPECT_EQ(seen_->handler, c.handler) << c.target;
    EXPECT_EQ(seen_->fields, c.fields) << c.target;
  }

  const web::Response refused = send("POST", "/system/timezone?timezone=UTC", "", cookie);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(nlohmann::json::parse(refused.body).at("field"), "timezone");
  EXPECT_FALSE(seen_);
}

// A row is bound to its handler by name alone: a name with no handler, or a handler under a
// name no row has, is a route the admin would silently lack.
TEST_F(Wiring, EveryRowHasItsHandlerOrTheAdminDoesNotStart) {
  std::set<std::string_view> rows;
  for (const admin::routes::Route& row : admin::routes::ROUTES()) {
    rows.insert(row.handler);
    EXPECT_TRUE(admin::all_handlers().contains(row.handler)) << row.handler;
  }
  for (const auto& [name, handler] : admin::all_handlers()) {
    EXPECT_TRUE(rows.contains(name)) << name;
  }

  try {
    serve(false, {"audit_page"});
    ADD_FAILURE() << "wired without audit_page";
  } catch (const std::logic_error& refused) {
    EXPECT_NE(std::string_view(refused.what()).find("audit_page"), std::string_view::npos)
        << refused.what();
  }
}

// Decision: the cookie is SameSite=Strict, and a session ends on the monotonic clock alone.
TEST_F(Wiring, ASignInSetsTheCookieAndEndsOnTheMonotonicClock) {
  serve(false);
  put_config("wizard_completed", "1");
  put_config("owner_password_hash", admin::password::hash_password("owner pass"));
  taluvex::clock::pin_monotonic(1'000'000'000'000);
  const web::Response signed_in = send("POST", "/login", "password=owner+pass");
  ASSERT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header("Location"), "/dashboard");
  const std::string set_cookie = signed_in.header("Set-Cookie").value_or("");
  const std::string prefix = std::string(admin::SESSION_COOKIE) + "=";
  ASSERT_TRUE(set_cookie.starts_with(prefix)) << set_cookie;
  const std::string sid = set_cookie.substr(prefix.size(), admin::SESSION_ID_LENGTH);
  EXPECT_EQ(set_cookie.substr(prefix.size() + sid.size()),
            "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  const std::string cookie = prefix + sid;

  EXPECT_EQ(send("GET", "/about", "", cookie).status, 200);
  taluvex::clock::advance(-86400.0 * 30);  // a wall-clock step changes nothing
  taluvex::clock::advance_monotonic(43200LL * 1'000'000'000);
  EXPECT_EQ(send("GET", "/about", "", cookie).status, 200);
  taluvex::clock::advance_monotonic(1'000'000'000);
  const web::Response ended = send("GET", "/about", "", cookie);
  EXPECT_EQ(ended.status, 302);
  EXPECT_EQ(ended.header("Location"), "/login");
  taluvex::clock::unpin_monotonic();
}

// A network change lets the gate go before it waits for the lock: a request holding the lock
// never stops another from taking the gate, nor one waiting for the lock stops the holder.
TEST(NetworkLock, IsTakenWithTheGateLetGo) {
  web::Gate gate;
  std::promise<void> changing;
  std::promise<void> finish;
  auto first = std::async(std::launch::async, [&] {
    web::GateHold hold(gate);
    const admin::NetworkTurn turn(hold);
    changing.set_value();
    finish.get_future().wait();
  });
  changing.get_future().wait();
  std::promise<void> second_waits;
  auto second = std::async(std::launch::async, [&] {
    web::GateHold hold(gate);  // free: the first let it go
    second_waits.set_value();
    const admin::NetworkTurn turn(hold);
    return hold.held();
  });
  ASSERT_EQ(second_waits.get_future().wait_for(10s), std::future_status::ready);
  // The second waits for the lock without the gate: another request can take the gate.
  bool gate_free = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !gate_free && std::chrono::steady_clock::now() < until;) {
    gate_free = gate.mutex().try_lock();
    if (!gate_free) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(gate_free) << "the second request kept the gate while it waited for the network turn";
  gate.mutex().unlock();
  finish.set_value();
  first.get();
  EXPECT_FALSE(second.get());  // the turn let the gate go while it ran
}

}  // namespace
