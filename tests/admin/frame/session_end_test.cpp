// The admin acts only for a session that is live when it acts: a request whose head came while
// its session was live, and whose body the test holds back until the session has ended (by a
// logout or by a password change from another browser), is answered as one without a session
// and changes nothing. A logout is audited only when it ended a live session.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/frame/password.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using taluvex::testing::config_rows;

constexpr const char* SAME_SITE = "Origin: http://10.0.10.1:8080\r\n";
constexpr const char* BOUNDARY = "XbOuNdArY";

class SessionEnd : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    set_up_box(password::hash_password(password_));
    start();
  }
  std::string sign_in_now(const std::string& from = CLIENT) {
    return sign_in("password=" + password_, from);
  }
  // Logs out the session of cookie; the answer's Location.
  static std::string log_out(const std::string& cookie) {
    return ask(post("/logout", "", SAME_SITE + with_cookie(cookie))).location();
  }
  // Another browser, signed in on the other client, changes the password; the answer's
  // Location.
  std::string change_password() {
    const std::string other = sign_in_now(OTHER_CLIENT);
    const std::string next = password_ == "owner-pass-1" ? "owner-pass-2" : "owner-pass-1";
    const Answer changed = ask(post("/wizard/welcome/change",
                                    "current_password=" + password_ + "&password=" + next +
                                        "&password_confirm=" + next,
                                    SAME_SITE + with_cookie(other)),
                               OTHER_CLIENT);
    password_ = next;
    return changed.location();
  }
  std::string password_ = "owner-pass-1";
};

std::string upload_body() {
  return std::string("--") + BOUNDARY +
         "\r\nContent-Disposition: form-data; name=\"profile\"; filename=\"p.json\"\r\n"
         "Content-Type: application/json\r\n\r\n{\"settings\": {}}\r\n--" + BOUNDARY + "--\r\n";
}

// The session ends between the head (admitted: the server asked for the body with its
// "100 Continue") and the body; the handler would reveal, store or apply something.
TEST_F(SessionEnd, ARequestWhoseSessionEndedWhileItsBodyCameIsAnsweredAsWithoutOne) {
  const auto logout_ends = [this](const std::string& cookie) {
    EXPECT_EQ(log_out(cookie), "/login");
  };
  const auto password_change_ends = [this](const std::string&) {
    EXPECT_EQ(change_password(), "/wizard/hostname");
  };
  const struct Case {
    const char* name;
    std::function<void(const std::string&)> end;
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string location;  // "" for a JSON answer
  } cases[] = {
      {"sub-vendo admin switch, logout", logout_ends, "/system/sub-vendo-admin",
       "application/x-www-form-urlencoded", "enabled=1", 302, "/login"},
      {"router-API password, password change", password_change_ends,
       "/api/network/rosapi-password", "application/x-www-form-urlencoded", "x=1", 403, ""},
      {"profile import, password change", password_change_ends, "/customization/import",
       std::string("multipart/form-data; boundary=") + BOUNDARY, upload_body(), 302, "/login"},
  };
  for (const Case& c : cases) {
    const std::string cookie = sign_in_now();
    const std::map<std::string, std::string> before = config_rows();
    std::optional<web::testing::RawConnection> slow;
    taluvex::testing::in_namespace("lan", [&] { slow.emplace(PORT, CLIENT, BOX); });
    ASSERT_TRUE(slow->send("POST " + c.target + " HTTP/1.1\r\nHost: 10.0.10.1:8080\r\n" +
                           "Connection: close\r\nContent-Type: " + c.content_type +
                           "\r\nContent-Length: " + std::to_string(c.body.size()) +
                           "\r\nExpect: 100-continue\r\n" + SAME_SITE + with_cookie(cookie) +
                           "\r\n"));
    const std::optional<web::testing::Reply> go_on = slow->read_reply(true, 30s);
    ASSERT_TRUE(go_on) << c.name;
    ASSERT_EQ(go_on->status, 100) << c.name << "\n" << go_on->head;

    c.end(cookie);
    ASSERT_TRUE(slow->send(c.body)) << c.name;
    const std::optional<web::testing::Reply> reply = slow->read_reply(false, 30s);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << "\n" << reply->head << reply->body;
    if (c.location.empty()) {
      const nlohmann::json answer = nlohmann::json::parse(reply->body, nullptr, false);
      EXPECT_TRUE(answer.is_object() && answer.value("error", "") == "unauth" &&
                  !answer.contains("password"))
          << c.name << ": " << reply->body;
    } else {
      EXPECT_NE(reply->head.find("Location: " + c.location + "\r\n"), std::string::npos)
          << c.name << "\n" << reply->head;
    }
    std::map<std::string, std::string> after = config_rows();
    // The password change is the case's own doing.
    after["owner_password_hash"] = before.at("owner_password_hash");
    EXPECT_EQ(after, before) << c.name;
  }
}

// A logout writes its audit row only when the cookie named a live session that it ended: none
// for no cookie, an unknown one, or one of a session already ended.
TEST_F(SessionEnd, OnlyALogoutThatEndedALiveSessionIsAudited) {
  const auto logouts = [] {
    std::size_t n = 0;
    for (const std::string& row : audit_rows()) n += row.starts_with("auth.logout|") ? 1 : 0;
    return n;
  };
  const std::string ended = sign_in_now();
  ASSERT_EQ(log_out(ended), "/login");
  ASSERT_EQ(logouts(), 1u);
  const std::string unknown = std::string(SESSION_COOKIE) + "=" + std::string(43, 'A');
  for (const std::string& cookie : {std::string(), unknown, ended}) {
    EXPECT_EQ(log_out(cookie), "/login") << cookie;
  }
  EXPECT_EQ(logouts(), 1u);

  const std::string live = sign_in_now();
  const std::string other = sign_in_now(OTHER_CLIENT);
  EXPECT_EQ(log_out(live), "/login");
  EXPECT_EQ(logouts(), 2u);
  EXPECT_EQ(ask(get("/about", with_cookie(live))).location(), "/login");
  EXPECT_EQ(ask(get("/about", with_cookie(other))).status, 200);
}

}  // namespace
}  // namespace taluvex::admin::testing
