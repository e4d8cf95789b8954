// The admin as a program over HTTP from the LAN: its start and stop, the entry routes with
// real owner passwords, the route table's rules over all 111 rows, and what a hostile device
// on the LAN tries (guessed passwords, cross-site posts, huge and endless bodies, paths out of
// the static folder).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "admin/frame/password.hpp"
#include "admin/frame/routes.hpp"
#include "common/base/db.hpp"
#include "common/firewall/nft.hpp"
#include "common/records/tlx_id.hpp"
#include "fake_nm.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {
namespace {

using taluvex::testing::count_rows;
using taluvex::testing::put_config;
using taluvex::testing::run_ok;

// Made with Python: "scrypt$" + b64encode(salt) + "$" + b64encode(hashlib.scrypt(
// password.encode(), salt=bytes(range(1, 17)), n=16384, r=8, p=1, dklen=32)).
constexpr const char* PYTHON_PASSWORD_FORM =
    "password=p%C3%A4ssw%C3%B6rd+%E2%82%B1100+%E6%97%A5%E6%9C%AC";
// The form above is this hash's password as a browser posts it: UTF-8 bytes percent-encoded and +
// for each space. In %B1100 the escape ends after B1, so the peso sign is followed by the digits
// 100.
constexpr const char* PYTHON_HASH =
    "scrypt$AQIDBAUGBwgJCgsMDQ4PEA==$orO4mwWcmz+dwI+14iVEFU1UBBFx76hbAMulE2Pt2ag=";

// A request for the row that its binder takes: path segments "7", every required field "7",
// and a file part where the row takes one.
std::string request_for(const routes::Route& row, const std::string& more = "") {
  // Each {name} segment gives way to 7, which binds as text and as a whole number alike:
  // /rates/{rate_id}/edit becomes /rates/7/edit. A declared path field that is not in the pattern
  // makes replace throw, since find then returns npos.
  std::string path(row.path);
  std::string form;
  bool file = false;
  for (const routes::Field& field : row.fields) {
    if (field.source == routes::Source::path) {
      const std::string segment = "{" + std::string(field.name) + "}";
      path.replace(path.find(segment), segment.size(), "7");
    } else if (field.source == routes::Source::file) {
      // Only noted here, because a file changes the shape of the whole body, which is built once
      // all fields are seen.
      file = true;
    } else if (field.source == routes::Source::form && field.required) {
      // Optional fields are left out, so the row has to answer on their defaults. Two required
      // fields a and b give "a=7&b=7".
      form += (form.empty() ? "" : "&") + std::string(field.name) + "=7";
    }
  }
  // Query fields are not filled in, so a GET goes out with its path alone.
  if (row.method == routes::Method::get) return get(path, more);
  if (!file) return post(path, form, more);
  // The one part takes the name of the row's first field, so a row with a file must declare the
  // file first. Anything gathered in form is not sent for such a row.
  const std::string body = "--B0und\r\nContent-Disposition: form-data; name=\"" +
                           std::string(row.fields.front().name) +
                           "\"; filename=\"f.bin\"\r\n\r\nbytes\r\n--B0und--\r\n";
  // The length is taken from the finished body, so the two cannot drift apart. Whatever is passed
  // in more has to be whole header lines that end in CRLF, because the blank line that ends the
  // head follows directly.
  return "POST " + path + " HTTP/1.1\r\nHost: 10.0.10.1:8080\r\nConnection: close\r\n" +
         "Content-Type: multipart/form-data; boundary=B0und\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + more + "\r\n" + body;
}

// Counts overlapping matches too, since each search resumes one character after the last hit: "aa"
// is found twice in "aaa". The log lines counted with it cannot overlap themselves.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs the program twice in one fixture, once for each signal. Both must end with exit code 0, and
// the second start also shows that the first run gave up its port.
TEST_F(AdminProgram, StartsWithItsLinesAndEndsOnTermOrInt) {
  start();
  EXPECT_TRUE(admin_->wait_for("taluvex-admin starting on 10.0.10.1:8080"));
  EXPECT_TRUE(admin_->wait_for("(exists=True)"));
  EXPECT_TRUE(admin_->wait_for("owner password is not yet set"));
  EXPECT_TRUE(admin_->wait_for("first-boot wizard pending"));
  admin_->signal(SIGTERM);
  EXPECT_EQ(admin_->wait_exit(), 0) << admin_->output();
  // Status 0 stands for no reply at all, which sets a closed port apart from an HTTP error.
  EXPECT_EQ(ask(get("/login")).status, 0);  // nothing listens

  start();
  admin_->signal(SIGINT);
  EXPECT_EQ(admin_->wait_exit(), 0) << admin_->output();
}

// The listen address against the live ruleset: with WAN admin enabled the admin listens on
// every address, and the self-check names a missing accept rule.
TEST_F(AdminProgram, ListensEverywhereWhileWanAdminIsEnabled) {
  taluvex::testing::FakeNetworkManager nm(fake_);
  nm.rule("say", "-g IP4.ADDRESS device show eth0", "192.168.1.50/24\n");
  put_config("wan_admin_enabled", "True");
  // With no rules at all there is no accept rule for 8080, which is the state the first run must
  // report.
  run_ok({nft::NFT_BIN, "flush", "ruleset"});
  start();
  EXPECT_TRUE(admin_->wait_for("taluvex-admin starting on 0.0.0.0:8080"));
  // The repair command is looked for only once the warning itself has been seen.
  EXPECT_TRUE(admin_->wait_for("has no accept rule for 8080") &&
              admin_->wait_for("/usr/bin/taluvex-lan-repair"));
  // Ends the first run before the rules change, so the next one can take port 8080 and its output
  // holds no lines of this one.
  admin_.reset();

  run_ok({nft::NFT_BIN, "-f", "-"},
         "table inet taluvex_test {\n chain input {\n  type filter hook input priority 0;\n"
         "  ip saddr 192.168.1.0/24 tcp dport 8080 accept\n }\n}\n");
  start();
  EXPECT_TRUE(admin_->wait_for(
      "WAN admin reachable \u2014 nft accepts 8080 from 192.168.1.0/24 and we are bound 0.0.0.0."));
  // The ruleset is kept by the kernel and not by the fixture's process, so the table is taken out
  // here to keep it from later tests.
  run_ok({nft::NFT_BIN, "flush", "ruleset"});
}

// With WAN admin enabled every page shows the gate, which takes NetworkManager's word: the
// login page, which anyone may ask for as often as they like, starts no process for it and
// shows the reading a signed-in page took.
TEST_F(AdminProgram, ThePageWithoutASessionStartsNoProcessForTheWanAdminState) {
  taluvex::testing::FakeNetworkManager nm(fake_);
  nm.rule("say", "-g IP4.ADDRESS device show eth0", "192.168.1.50/24\n");
  put_config("wan_admin_enabled", "True");
  set_up_box(password::hash_password("owner pass"));
  start();
  const std::string cookie = sign_in("password=owner+pass");
  // Taken after start and sign-in, so that processes started by either do not count against the
  // login page.
  const std::size_t before = fake_.calls().size();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ask(get("/login")).status, 200);
  EXPECT_EQ(fake_.calls().size(), before) << "GET /login started a process";

  // The signed-in page is the one that may take a reading. Its address must then turn up on the
  // login page without another process being started.
  const Answer about = ask(get("/about", with_cookie(cookie)));
  EXPECT_NE(about.body.find("http://192.168.1.50:8080"), std::string::npos) << about.body;
  // A second baseline, because the page just asked for may itself have started processes.
  const std::size_t after_reading = fake_.calls().size();
  const Answer login = ask(get("/login"));
  EXPECT_NE(login.body.find("http://192.168.1.50:8080"), std::string::npos) << login.body;
  EXPECT_EQ(fake_.calls().size(), after_reading);
}

// Without a stored password every entry leads to the wizard, whether the visitor has no cookie or
// one with a session id the server never gave out.
TEST_F(AdminProgram, AFreshBoxLeadsToTheWizard) {
  start();
  for (const std::string& cookie : {std::string(), std::string(SESSION_COOKIE) + "=x"}) {
    for (const char* path : {"/", "/login"}) {
      const Answer answer = ask(get(path, with_cookie(cookie)));
      EXPECT_EQ(answer.status, 302) << path;
      EXPECT_EQ(answer.location(), "/wizard") << path;
    }
  }
  // No password can be right while none is set, so the answer names that state and not a wrong
  // password.
  EXPECT_EQ(ask(post("/login", "password=anything")).location(), "/login?error=unset");
  // The two passwords differ, yet the answer is the wizard and not a complaint about them: this
  // route no longer sets a password itself.
  EXPECT_EQ(ask(post("/login/setup", "password=a&password_confirm=b")).location(), "/wizard/welcome");
  // None of the requests above counts as a login attempt, so the audit log stays empty.
  EXPECT_EQ(count_rows("audit_log"), 0);
}

// Follows one owner through sign-in, a refused attempt and a changed password. The refused attempt
// comes from the second address, so that its log line and audit row can be told from those of the
// first.
TEST_F(AdminProgram, OwnerPasswordsOpenASession) {
  set_up_box(password::hash_password("owner pass 1"));
  start();
  const Answer login = ask(get("/login"));
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("name=\"password\""), std::string::npos);
  // The notice for a box without a password must be absent, as a hash is stored.
  EXPECT_EQ(login.body.find("id=\"password-unset\""), std::string::npos);

  const Answer accepted = ask(post("/login", "password=owner+pass+1"));
  EXPECT_EQ(accepted.status, 303);
  EXPECT_EQ(accepted.location(), "/dashboard");
  const std::string cookie = accepted.session_cookie();
  // The cookie is name=id, so its length is the name, one character for the equals sign, and the
  // id.
  EXPECT_EQ(cookie.size(), std::string(SESSION_COOKIE).size() + 1 + SESSION_ID_LENGTH);
  // 43200 seconds are twelve hours. The whole header is compared, so a lost HttpOnly or SameSite
  // attribute fails here.
  EXPECT_EQ(accepted.header("Set-Cookie"),
            cookie + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_EQ(ask(get("/about", with_cookie(cookie))).status, 200);
  EXPECT_EQ(ask(get("/", with_cookie(cookie))).location(), "/dashboard");
  EXPECT_EQ(ask(get("/login", with_cookie(cookie))).location(), "/dashboard");
  EXPECT_TRUE(admin_->wait_for("admin login from 10.0.10.50"));

  const Answer refused = ask(post("/login", "password=owner+pass+2"), OTHER_CLIENT);
  EXPECT_EQ(refused.location(), "/login?error=invalid");
  EXPECT_TRUE(refused.headers("Set-Cookie").empty());
  EXPECT_TRUE(admin_->wait_for("admin login failed from 10.0.10.51"));
  const Answer page = ask(get("/login?error=invalid"));
  EXPECT_NE(page.body.find("Wrong password."), std::string::npos);

  put_config("owner_password_hash", PYTHON_HASH);  // read at every sign-in
  // The program is still the same process, so signing in with the new password shows that no copy
  // of the old hash is kept.
  EXPECT_FALSE(sign_in(PYTHON_PASSWORD_FORM).empty());
  // Rows are compared in order and in full. The requests for pages and the redirects in between
  // must have left none.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{
                              "auth.login|{\"success\": true}|10.0.10.50",
                              "auth.login|{\"success\": false}|10.0.10.51",
                              "auth.login|{\"success\": true}|10.0.10.50",
                          }));
}

// Two sessions of the same owner are open at once, from two addresses, and ending one must leave
// the other usable.
TEST_F(AdminProgram, LogoutEndsOnlyItsOwnSession) {
  set_up_box(PYTHON_HASH);
  start();
  const std::string mine = sign_in(PYTHON_PASSWORD_FORM);
  const std::string other = sign_in(PYTHON_PASSWORD_FORM, OTHER_CLIENT);
  ASSERT_NE(mine, other);

  const Answer out = ask(post("/logout", "", with_cookie(mine)));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.location(), "/login");
  EXPECT_EQ(out.header("Set-Cookie"),
            std::string(SESSION_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The old cookie is sent again on purpose: clearing it in the browser is not enough, the server
  // has to forget the session too.
  EXPECT_EQ(ask(get("/about", with_cookie(mine))).location(), "/login");
  EXPECT_EQ(ask(get("/about", with_cookie(other)), OTHER_CLIENT).status, 200);
  EXPECT_EQ(ask(post("/logout")).location(), "/login");  // no cookie: nothing ended, no row
  EXPECT_EQ(audit_rows().back(), "auth.logout||10.0.10.50");
  // Two sign-ins and one logout. The logout without a cookie would make a fourth row if it were
  // audited.
  EXPECT_EQ(audit_rows().size(), 3U);

  admin_.reset();  // a restart ends every session
  start();
  // The cookie that worked before the restart is now turned away, so a session is not carried over
  // by anything on disk.
  EXPECT_EQ(ask(get("/about", with_cookie(other)), OTHER_CLIENT).location(), "/login");
}

// Moves the database file away under the running program and puts it back at the end, so the data
// stays whole.
TEST_F(AdminProgram, AnUnreadableDatabaseIsAServerErrorAndLeadsToTheWizard) {
  set_up_box(PYTHON_HASH);
  start();
  std::filesystem::rename(db::DB_PATH, std::string(db::DB_PATH) + ".away");
  // The password is the right one, so the answer must speak of a server error; calling it invalid
  // would mislead the owner.
  EXPECT_EQ(ask(post("/login", PYTHON_PASSWORD_FORM)).location(), "/login?error=server");
  EXPECT_TRUE(admin_->wait_for("login: db error"));
  // The stored hash cannot be read, so the entry page cannot tell this box from a fresh one and
  // leads to the wizard.
  EXPECT_EQ(ask(get("/")).location(), "/wizard");
  std::filesystem::rename(std::string(db::DB_PATH) + ".away", db::DB_PATH);
}

TEST_F(AdminProgram, AboutShowsWhatTheBoxRuns) {
  set_up_box(PYTHON_HASH);
  taluvex::testing::write_file("/etc/taluvex/tlx_id", "TLX-0A1B2C-3D4E5F\n");
  // The list is named so that it lives to the end of the test: the board has to stay hidden while
  // the page is made, for about-board to show a dash.
  const std::list<taluvex::testing::ScopedMount> no_board = hide_board();
  start();
  EXPECT_EQ(ask(get("/about")).location(), "/login");
  const std::string cookie = sign_in(PYTHON_PASSWORD_FORM);
  const Answer about = ask(get("/about", with_cookie(cookie)));
  ASSERT_EQ(about.status, 200);
  const std::optional<about::GitInfo> git = about::read_git_info();
  // Must hold before git is dereferenced below; without commit data there is nothing to compare
  // the page with.
  ASSERT_TRUE(git);
  for (const std::string& shown :
       {std::string("<title>About \u2014 Taluvex Admin</title>"), std::string("1.6.16"),
        git->hash, git->hash.substr(0, 7), std::string("Release 1.6.16"),
        std::string("id=\"about-tlx-id\">TLX-0A1B2C-3D4E5F<"), std::string("id=\"about-board\">\u2014<"),
        std::string("aria-current=\"page\">About<")}) {
    // On a miss the whole page is printed, since the text that was sought says little about what
    // the page held in its place.
    EXPECT_NE(about.body.find(shown), std::string::npos) << shown << "\n" << about.body;
  }
  // Without a stored identifier the page makes one, and the file holds what it shows.
  std::filesystem::remove("/etc/taluvex/tlx_id");
  // The page is fetched before the file is read, because it is the request that makes the
  // identifier.
  const std::string made = ask(get("/about", with_cookie(cookie))).body;
  const std::optional<std::string> id = taluvex::tlx_id::read();
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(made.find("id=\"about-tlx-id\">" + *id + "<"), std::string::npos) << made;
  std::filesystem::remove("/etc/taluvex/tlx_id");
}

// Sends every row a request its binder accepts, so that an answer shows the access rule and not a
// refused field. The set-up box matters: on a fresh one the entry routes lead to the wizard.
TEST_F(AdminProgram, EveryRowAnswersItsRuleWithoutASession) {
  set_up_box(PYTHON_HASH);
  start();
  for (const routes::Route& row : routes::ROUTES()) {
    const Answer answer = ask(request_for(row));
    const std::string at = std::to_string(row.number) + " " + std::string(row.path);
    switch (row.access) {
      case routes::Access::page:
        // The redirect is 302 for a POST as well, unlike in the wizard rows below.
        EXPECT_EQ(answer.status, 302) << at;
        EXPECT_EQ(answer.location(), "/login") << at;
        break;
      case routes::Access::json:
        // A script's request gets a status and a body it can parse, where a redirect would hand it
        // the HTML of the login page.
        EXPECT_EQ(answer.status, 403) << at;
        EXPECT_EQ(answer.json(), nlohmann::json::parse(R"({"ok": false, "error": "unauth"})")) << at;
        break;
      case routes::Access::wizard:
        // On a finished box the wizard sends a visitor without a session away.
        EXPECT_EQ(answer.status, row.method == routes::Method::get ? 302 : 303) << at;
        // Which of the three places it is depends on the row, so the test accepts each of them but
        // nothing else.
        EXPECT_TRUE(answer.location() == "/login" || answer.location() == "/dashboard" ||
                    answer.location().starts_with("/wizard/welcome"))
            << at << " " << answer.location();
        break;
      case routes::Access::open:
        // These rows do their work without a session, so the answer may be a page or a redirect,
        // but never a refusal.
        EXPECT_TRUE(answer.status == 200 || answer.status == 302 || answer.status == 303) << at;
        break;
    }
  }
}

TEST_F(AdminProgram, RefusesFieldsItCannotBindWithOrWithoutASession) {
  set_up_box(PYTHON_HASH);
  start();
  const std::string cookie = sign_in(PYTHON_PASSWORD_FORM);
  // Each case names the field the answer must blame. An absent, an empty and a fractional number
  // are all refused, and so is plain text where a file belongs. In the last case the value stands
  // in the query, which does not fill a form field.
  const struct Case {
    std::string target;
    std::string form;
    std::string field;
  } cases[] = {
      {"/rates/abc/edit", "minutes=5&validity_minutes=9&name=P", "rate_id"},
      {"/vouchers/custom", "validity_minutes=60", "minutes"},
      {"/vouchers/custom", "minutes=2.5&validity_minutes=60", "minutes"},
      {"/vouchers/custom", "minutes=&validity_minutes=60", "minutes"},
      {"/network/grant/delete", "vlan=x&name=g", "vlan"},
      {"/login", "", "password"},
      {"/login/setup", "password=a", "password_confirm"},
      {"/customization/import", "profile=not+a+file", "profile"},
      {"/system/timezone?timezone=UTC", "", "timezone"},
  };
  // Every case is sent twice, first without a session and then with one.
  for (const std::string& session : {std::string(), cookie}) {
    for (const Case& c : cases) {
      const Answer answer = ask(post(c.target, c.form, with_cookie(session)));
      // A page that needs a session sends one without it to sign in, from the head, before
      // its fields are read.
      if (session.empty() && !c.target.starts_with("/login")) {
        // The login routes are left out of this branch, as they bind their fields without a
        // session and so answer 422 both times.
        EXPECT_EQ(answer.location(), "/login") << c.target;
        continue;
      }
      EXPECT_EQ(answer.status, 422) << c.target << " " << c.form;
      if (answer.status == 422) {
        EXPECT_EQ(answer.json(), (nlohmann::json{{"ok", false}, {"error", "invalid_request"},
                                                 {"field", c.field}}));
      }
    }
  }
  // The one row is the sign-in above. No refused request reached a handler that writes to the
  // audit log.
  EXPECT_EQ(audit_rows().size(), 1U);
}

TEST_F(AdminProgram, KeepsToItsMethodsPathsAndStaticFolder) {
  start();
  // A known path with the wrong method gives 405, an unknown path 404. The ways out of the static
  // folder are tried plain, with encoded dots and with encoded slashes, and the encoded zero byte
  // is refused as a bad request.
  const struct Case {
    std::string request;
    int status;
  } cases[] = {
      {get("/logout"), 405},
      {get("/vouchers/custom"), 405},
      {"HEAD /login HTTP/1.1\r\nHost: 10.0.10.1:8080\r\nConnection: close\r\n\r\n", 405},
      {"PUT /login HTTP/1.1\r\nHost: 10.0.10.1:8080\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405},
      {post("/system/restart-service/a/b"), 404},
      {get("/nowhere"), 404},
      {get("/static/../templates/login.html"), 404},
      {get("/static/%2e%2e/templates/login.html"), 404},
      {get("/static/%2E%2E%2Ftemplates%2Flogin.html"), 404},
      {get("/static/admin.css%00.png"), 400},
      {get("/static/admin.css"), 200},
  };
  for (const Case& c : cases) {
    // A reply to HEAD has no body even where it states a length, so ask has to be told not to wait
    // for one.
    EXPECT_EQ(ask(c.request, CLIENT, c.request.starts_with("HEAD")).status, c.status) << c.request;
  }
  const Answer head = ask("HEAD /static/admin.js HTTP/1.1\r\nHost: 10.0.10.1:8080\r\n"
                          "Connection: close\r\n\r\n", CLIENT, true);
  EXPECT_EQ(head.status, 200);
  // Static files do answer HEAD, with the length a GET would have. The size is read from the file
  // in the static folder beside the binary.
  EXPECT_EQ(head.header("Content-Length"),
            std::to_string(std::filesystem::file_size(
                std::filesystem::path(ADMIN_BIN).parent_path() / "static" / "admin.js")));
}

// Five wrong passwords lock the address for fifteen minutes: its next attempts, the right
// password too, are turned away before any derivation, with nothing audited and nothing logged
// but the one warning. Another address signs in meanwhile.
TEST_F(AdminProgram, GuessedPasswordsLockTheGuesserOnly) {
  set_up_box(PYTHON_HASH);
  start();
  for (int i = 0; i < 5; ++i) {
    // Each of the five is still answered as a wrong password. The lock shows from the sixth
    // attempt on.
    EXPECT_EQ(ask(post("/login", "password=guess" + std::to_string(i))).location(),
              "/login?error=invalid");
  }
  for (const std::string& form : {std::string("password=guess5"), std::string(PYTHON_PASSWORD_FORM)}) {
    // The right password gets the same answer as a wrong one, so the reply does not tell a guesser
    // that it was hit.
    const Answer locked = ask(post("/login", form));
    EXPECT_EQ(locked.location(), "/login?error=throttled");
    EXPECT_TRUE(locked.headers("Set-Cookie").empty());
  }
  EXPECT_FALSE(sign_in(PYTHON_PASSWORD_FORM, OTHER_CLIENT).empty());
  const std::vector<std::string> rows = audit_rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "auth.login|{\"success\": false}|10.0.10.50"), 5);
  // Five failures from the first address and one success from the second. The two throttled
  // attempts add nothing.
  EXPECT_EQ(rows.size(), 6U);
  // This line is logged after the throttled attempts were answered, so once it is seen the counts
  // below cover them as well.
  EXPECT_TRUE(admin_->wait_for("admin login from 10.0.10.51"));
  EXPECT_EQ(occurrences(admin_->output(), "admin login failed from 10.0.10.50"), 5U);
  EXPECT_EQ(occurrences(admin_->output(), "WARNING login back-off: "), 1U);
  EXPECT_GE(admin_->find("login back-off: 10.0.10.50 locked after 5 failed passwords within 15 "
                         "minutes"),
            0);
  EXPECT_NE(ask(get("/login?error=throttled")).body.find("Too many wrong passwords"), std::string::npos);
}

// A page of another site (the portal on port 80 of the same address, or any other) cannot
// post here on a signed-in browser's behalf.
TEST_F(AdminProgram, RefusesCrossSitePosts) {
  set_up_box(PYTHON_HASH);
  start();
  const std::string cookie = sign_in(PYTHON_PASSWORD_FORM);
  // An origin without a port means port 80, so the first is another origin than the admin on 8080
  // although the address is the same. The last case has no Origin header and is judged by its
  // Referer.
  for (const std::string& from :
       {std::string("Origin: http://10.0.10.1\r\n"), std::string("Origin: null\r\n"),
        std::string("Referer: http://evil.example/page\r\n")}) {
    for (const std::string& request :
         {post("/login", PYTHON_PASSWORD_FORM, from + with_cookie(cookie)),
          post("/logout", "", from + with_cookie(cookie))}) {
      // The password and the session cookie are both valid, so only where the post comes from can
      // be the reason for the refusal.
      const Answer answer = ask(request);
      EXPECT_EQ(answer.status, 403) << from;
      EXPECT_EQ(answer.json(), nlohmann::json::parse(R"({"ok": false, "error": "cross_site"})"));
      EXPECT_TRUE(answer.headers("Set-Cookie").empty());
    }
  }
  EXPECT_EQ(ask(get("/about", with_cookie(cookie))).status, 200);  // still signed in
  // Only the sign-in is recorded. A login or logout that got through would have added a row.
  EXPECT_EQ(audit_rows().size(), 1U);
  // The same logout with the admin's own origin, port included, goes through, so the refusals
  // above were not for posts in general.
  const Answer own = ask(post("/logout", "", "Origin: http://10.0.10.1:8080\r\n" + with_cookie(cookie)));
  EXPECT_EQ(own.location(), "/login");
}

// Bodies are bounded before they are read: a form's length over 64 KiB and a chunked form are
// refused at the head, and an upload streams through its 16 MiB limit without being kept.
TEST_F(AdminProgram, RefusesHugeBodiesWithoutGrowing) {
  set_up_box(PYTHON_HASH);
  start();
  const std::string cookie = sign_in(PYTHON_PASSWORD_FORM);
  // Measured after the sign-in, because scrypt with n=16384 and r=8 works in 16 MiB and could blur
  // the baseline.
  const long before = resident_kb();
  // Announces 100 MiB and sends none of it, so an answer can only come from reading the head.
  const Answer huge = ask("POST /login HTTP/1.1\r\nHost: 10.0.10.1:8080\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 104857600\r\n\r\n");
  EXPECT_EQ(huge.status, 413);
  // The body is 66569 bytes, 65 KiB and the nine of "password=", just over the limit of 65536.
  const Answer over = ask(post("/login", "password=" + std::string(65 * 1024, 'x')));
  EXPECT_EQ(over.status, 413);
  // A chunked body states no length to check against the limit, so it is refused with 411 before a
  // chunk is sent.
  const Answer chunked = ask("POST /login HTTP/1.1\r\nHost: 10.0.10.1:8080\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(chunked.status, 411);

  int status = 0;
  std::size_t sent = 0;
  taluvex::testing::in_namespace("lan", [&] {
    web::testing::RawConnection connection(PORT, CLIENT, BOX);
    // A failed assertion leaves only this lambda. The status then stays 0, and the check for 413
    // after it fails too.
    ASSERT_TRUE(connection.send("POST /customization/import HTTP/1.1\r\nHost: 10.0.10.1:8080\r\n" +
                                with_cookie(cookie) +
                                "Content-Type: multipart/form-data; boundary=B0und\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"));
    // The part is opened and never closed, so to the server the file simply goes on.
    const std::string part = "--B0und\r\nContent-Disposition: form-data; name=\"profile\"; "
                             "filename=\"p.json\"\r\n\r\n";
    connection.send(fmt::format("{:x}\r\n{}\r\n", part.size(), part));
    // The chunk size is hexadecimal: 10000 means 65536 bytes, the same number that is added to
    // sent for each chunk.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'p') + "\r\n";
    while (sent < std::size_t{100} * 1024 * 1024 && connection.send(chunk)) sent += 0x10000;
    // Sending stops when the server closes its side or after 100 MiB; the reply is read only then,
    // as it may have arrived while chunks were still going out.
    const std::optional<web::testing::Reply> reply = connection.read_reply();
    status = reply ? reply->status : 0;
  });
  // Cut at the 16 MiB limit; what the two ends' socket buffers took in comes on top.
  EXPECT_LT(sent, std::size_t{40} * 1024 * 1024);
  EXPECT_EQ(status, 413);
  // The growth allowed is 4 MiB, well under the 16 MiB the server reads, so an upload held in
  // memory would show.
  EXPECT_LT(resident_kb() - before, 4096);
  // The same session still works, so the program outlived the cut upload.
  EXPECT_EQ(ask(get("/about", with_cookie(cookie))).status, 200);
}

}  // namespace
}  // namespace taluvex::admin::testing
