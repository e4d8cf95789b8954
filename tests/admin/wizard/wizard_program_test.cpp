// The setup wizard as a program over HTTP from the LAN: the walk of a fresh box, the gate of
// every wizard route, the owner password's posts as a hostile device would send them, and the
// hostname, WAN, test and done steps against the fake hostnamectl, nmcli and ping and a local
// TLS server standing in for the cloud.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/frame/password.hpp"
#include "admin/wizard/cloud.hpp"
#include "common/base/db.hpp"
#include "common/netconf/nm.hpp"
#include "common/records/tlx_id.hpp"
#include "fake_nm.hpp"
#include "program.hpp"
#include "wizard_cloud_stand_in.hpp"

namespace taluvex::admin::testing {
namespace {

using taluvex::testing::config_rows;
using taluvex::testing::exec_sql;
using taluvex::testing::put_config;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

// The owner's password as a form field, and its text.
constexpr const char* OWNER_FORM = "password=owner+pass%C3%A4";
// In the form a plus is a space and %C3%A4 the two UTF-8 bytes of one letter, so a sign-in with
// OWNER_FORM matches a hash of this text only if the form is decoded first.
constexpr const char* OWNER = "owner pass\u00e4";

// Reads the database anew on each call. A missing row and an empty value both come out as an empty
// string, so a test that must tell them apart counts the key in config_rows() instead.
std::string stored_hash() { return config_rows()["owner_password_hash"]; }

std::vector<std::string> actions() {
  std::vector<std::string> out;
  for (const std::string& row : audit_rows()) out.push_back(row.substr(0, row.find('|')));
  return out;
}

// The base SetUp runs first. The hosts text is then kept, because a successful hostname step
// rewrites the real /etc/hosts of the test machine.
class Wizard : public AdminProgram {
 protected:
  void SetUp() override {
    AdminProgram::SetUp();
    hosts_ = read_file("/etc/hosts");
  }
  void TearDown() override { write_file("/etc/hosts", hosts_); }

  // A password stored, the wizard pending, and a session of the client.
  std::string pending_with_session() {
    // The hash is stored before the program starts, so the session comes from a sign-in and not
    // from the setup form. That sign-in leaves a "wizard.login" row, which the expected action
    // lists of the callers begin with.
    put_config("owner_password_hash", password::hash_password(OWNER));
    start();
    const Answer answer = ask(post("/wizard/welcome/login", OWNER_FORM));
    EXPECT_EQ(answer.location(), "/wizard/hostname") << answer.head;
    return answer.session_cookie();
  }

  Answer get_with(const std::string& target, const std::string& cookie) {
    return ask(get(target, with_cookie(cookie)));
  }
  // The cookie is handed over on each call and not kept by the fixture, so one test can play
  // several sessions side by side. The last argument picks the LAN device that sends the post.
  Answer post_with(const std::string& target, const std::string& form, const std::string& cookie,
                   const std::string& from = CLIENT) {
    return ask(post(target, form, with_cookie(cookie)), from);
  }

  std::string hosts_;
};

// A fresh box from its first visit to the finished wizard, as its owner walks it.
TEST_F(Wizard, AFreshBoxIsWalkedToTheDashboard) {
  write_file("/etc/hosts", "127.0.0.1\tlocalhost\n::1\tip6-localhost\n");
  taluvex::testing::FakeNetworkManager fake_nm(fake_);
  start();
  EXPECT_EQ(ask(get("/")).location(), "/wizard");
  EXPECT_EQ(ask(get("/wizard")).location(), "/wizard/welcome");
  const Answer welcome = ask(get("/wizard/welcome"));
  EXPECT_NE(welcome.body.find("id=\"wizard-setup\""), std::string::npos) << welcome.body;

  // Eight plus signs decode to eight spaces: the shortest length allowed, and a password that
  // trimming would empty. The check against the stored hash below uses the same eight spaces, so
  // they must be kept as typed.
  const Answer setup =
      ask(post("/wizard/welcome/setup", "password=++++++++&password_confirm=++++++++"));
  EXPECT_EQ(setup.status, 303);
  EXPECT_EQ(setup.location(), "/wizard/hostname");
  const std::string cookie = setup.session_cookie();
  ASSERT_FALSE(cookie.empty()) << setup.head;
  EXPECT_TRUE(password::verify_password("        ", stored_hash()));
  const std::string set_cookie = setup.header("Set-Cookie");
  // 43200 seconds are 12 hours.
  for (const char* attribute : {"Max-Age=43200", "HttpOnly", "Path=/"}) {
    EXPECT_NE(set_cookie.find(attribute), std::string::npos) << set_cookie;
  }
  // The LAN speaks plain HTTP to the box, and a browser would not send a Secure cookie back over
  // it, so the owner would lose the session at once.
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos) << set_cookie;

  EXPECT_EQ(get_with("/wizard/hostname", cookie).status, 200);
  // The field decodes to " MyBox-01 ". The step trims it and puts it in lower case before the
  // hostname rule is applied, so hostnamectl sees mybox-01.
  EXPECT_EQ(post_with("/wizard/hostname", "hostname=+MyBox-01+", cookie).location(), "/wizard/wan");
  EXPECT_EQ(fake_.calls("hostnamectl"),
            (std::vector<std::vector<std::string>>{{"hostnamectl", "set-hostname", "mybox-01"}}));
  EXPECT_EQ(read_file("/etc/hosts"),
            "127.0.0.1\tlocalhost\n::1\tip6-localhost\n127.0.1.1\tmybox-01\n");

  EXPECT_EQ(get_with("/wizard/wan", cookie).status, 200);
  // In dhcp mode the other fields are ignored: x and y would be refused as a static address and
  // gateway.
  EXPECT_EQ(post_with("/wizard/wan", "mode=dhcp&address=x&gateway=y", cookie).location(),
            "/wizard/test");
  EXPECT_TRUE(fake_nm.has_profile(taluvex::nm::WAN_PROFILE_DHCP));
  EXPECT_EQ(post_with("/wizard/test/skip", "", cookie).location(), "/wizard/done");
  // The done page names the WAN by the active NetworkManager profile, so the fake has to list the
  // DHCP profile as up before the page is fetched.
  fake_nm.rule("say", "-t -f NAME,DEVICE connection show --active", "taluvex-wan-dhcp:eth0\n");
  const Answer done_page = get_with("/wizard/done", cookie);
  EXPECT_NE(done_page.body.find("id=\"done-hostname\""), std::string::npos);
  EXPECT_NE(done_page.body.find("id=\"done-wan\">DHCP (from the modem)<"), std::string::npos)
      << done_page.body;

  const Answer done = post_with("/wizard/done", "device_role=server", cookie);
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.location(), "/dashboard?flash=wizard_done");
  EXPECT_EQ(config_rows()["device_role"], "server");
  EXPECT_EQ(config_rows()["wizard_completed"], "1");
  // One row for each step in the order walked. The skipped test is recorded too, and the role
  // comes before the completion.
  EXPECT_EQ(actions(), (std::vector<std::string>{"wizard.password_set", "wizard.hostname_set",
                                                 "wizard.wan_set", "wizard.wan_test_skipped",
                                                 "wizard.device_role", "wizard.completed"}));
  // Once finished, /wizard sends a visitor without a session to the sign-in and one with a session
  // to the dashboard.
  EXPECT_EQ(ask(get("/wizard")).location(), "/login");
  EXPECT_EQ(get_with("/wizard", cookie).location(), "/dashboard");
  EXPECT_EQ(ask(get("/")).location(), "/login");
}

// The flag read on every request (no cache), each route's answer with and without a session,
// and an unreadable flag taken for a pending wizard.
TEST_F(Wizard, GateOfEveryRoute) {
  const std::string cookie = pending_with_session();
  // The value is trimmed and compared without regard to case, so " TRUE " counts as finished. What
  // is not one of the true words, such as "2" or an empty value, leaves the wizard pending.
  const struct Flag {
    const char* value;
    bool finished;
  } flags[] = {{"1", true},  {" TRUE ", true}, {"Yes", true}, {"on", true},
               {"0", false}, {"false", false}, {"", false},   {"2", false}};
  for (const Flag& f : flags) {
    put_config("wizard_completed", f.value);
    EXPECT_EQ(ask(get("/wizard")).location(), f.finished ? "/login" : "/wizard/welcome") << f.value;
  }

  const std::vector<std::string> step_pages{"/wizard/hostname", "/wizard/wan", "/wizard/test",
                                            "/wizard/done"};
  const std::vector<std::string> session_posts{"/wizard/welcome/keep", "/wizard/test/skip"};
  // The same routes are asked in both states with one running program and one session. An empty
  // expected location means that the page itself was served and not a redirect.
  for (const bool finished : {false, true}) {
    put_config("wizard_completed", finished ? "1" : "0");
    const std::string at = finished ? "finished" : "pending";
    EXPECT_EQ(ask(get("/wizard/welcome")).status, finished ? 302 : 200) << at;
    EXPECT_EQ(get_with("/wizard/welcome", cookie).location(), finished ? "/dashboard" : "") << at;
    for (const std::string& path : step_pages) {
      const Answer none = ask(get(path));
      EXPECT_EQ(none.status, 302) << path << " " << at;
      // After the finish a step page redirects to the dashboard even without a session; before it,
      // to the welcome page, where a session can be had.
      EXPECT_EQ(none.location(), finished ? "/dashboard" : "/wizard/welcome") << path << " " << at;
      const Answer with = get_with(path, cookie);
      EXPECT_EQ(with.status, finished ? 302 : 200) << path << " " << at;
    }
    // These posts look for the session whatever the flag says: without one they lead to the
    // welcome page, also on a finished box. With one, keep still goes on to the hostname step.
    for (const std::string& path : session_posts) {
      const Answer none = ask(post(path));
      EXPECT_EQ(none.status, 303) << path;
      EXPECT_EQ(none.location(), "/wizard/welcome") << path;
    }
    EXPECT_EQ(post_with("/wizard/welcome/keep", "", cookie).location(), "/wizard/hostname") << at;
  }
  // The flag is still "1" from the loop's last pass, so this is a finished box. The post without a
  // session must not store a role, and the audit list below holds nothing but the helper's
  // sign-in.
  EXPECT_EQ(ask(post("/wizard/done", "device_role=server")).location(), "/wizard/welcome");
  EXPECT_EQ(actions(), (std::vector<std::string>{"wizard.login"}));

  // No database: the wizard, with the warning.
  taluvex::testing::remove_db();
  // The redirect alone would look like that of a fresh box; the log line is what shows that the
  // flag could not be read.
  EXPECT_EQ(ask(get("/wizard")).location(), "/wizard/welcome");
  EXPECT_TRUE(admin_->wait_for("wizard_completed read failed: "));
}

TEST_F(Wizard, WelcomePostsAnswerTheirErrors) {
  start();
  // On a box without a password: seven characters are one too few, a sign-in has nothing to
  // compare with, and change and keep, which need a session, return to the welcome page without an
  // error key.
  const struct Case {
    std::string target;
    std::string form;
    std::string location;
  } fresh[] = {
      {"/wizard/welcome/setup", "password=1234567&password_confirm=1234567",
       "/wizard/welcome?error=too_short"},
      {"/wizard/welcome/setup", "password=12345678&password_confirm=12345679",
       "/wizard/welcome?error=mismatch"},
      {"/wizard/welcome/login", "password=whatever1", "/wizard/welcome?error=unset"},
      {"/wizard/welcome/change", "current_password=a&password=b&password_confirm=b",
       "/wizard/welcome"},
      {"/wizard/welcome/keep", "", "/wizard/welcome"},
  };
  for (const Case& c : fresh) {
    const Answer answer = ask(post(c.target, c.form));
    EXPECT_EQ(answer.location(), c.location) << c.target << " " << c.form;
    EXPECT_EQ(answer.session_cookie(), "") << c.target;
  }
  // Counts the row instead of reading it, since a stored empty value would look the same through
  // stored_hash().
  EXPECT_EQ(config_rows().count("owner_password_hash"), 0U);
  // An empty hash counts as no password at all: the sign-in is answered as unset, and the setup
  // that follows is still allowed to store one.
  put_config("owner_password_hash", "");
  EXPECT_EQ(ask(post("/wizard/welcome/login", "password=whatever1")).location(),
            "/wizard/welcome?error=unset");

  // Eight characters that are not ASCII count as eight.
  const Answer set = ask(post("/wizard/welcome/setup",
                              "password=%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4&"
                              "password_confirm=%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4"));
  EXPECT_EQ(set.location(), "/wizard/hostname");
  const std::string cookie = set.session_cookie();
  EXPECT_TRUE(
      password::verify_password("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", stored_hash()));
  const std::string hash = stored_hash();

  // The first form is both too short and mismatched, yet the answer is already_set: whether a
  // password exists is decided before the fields are looked at.
  const Case set_box[] = {
      {"/wizard/welcome/setup", "password=1&password_confirm=2",
       "/wizard/welcome?error=already_set"},
      {"/wizard/welcome/setup", "password=abcdefgh&password_confirm=abcdefgh",
       "/wizard/welcome?error=already_set"},
      {"/wizard/welcome/login", "password=wrong-one", "/wizard/welcome?error=invalid"},
  };
  for (const Case& c : set_box) {
    EXPECT_EQ(ask(post(c.target, c.form), OTHER_CLIENT).location(), c.location) << c.form;
  }
  EXPECT_EQ(stored_hash(), hash);
  // The current password is checked first.
  EXPECT_EQ(post_with("/wizard/welcome/change",
                      "current_password=wrong&password=1&password_confirm=2", cookie)
                .location(),
            "/wizard/welcome?error=current_invalid");
  const std::string current = "current_password=%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4%C3%A4";
  // With the right current password the new one is checked for length and then for a match.
  // "short" has five characters; newpass1 and newpass2 have eight each and differ only at the end.
  EXPECT_EQ(post_with("/wizard/welcome/change", current + "&password=short&password_confirm=short",
                      cookie)
                .location(),
            "/wizard/welcome?error=too_short");
  EXPECT_EQ(post_with("/wizard/welcome/change",
                      current + "&password=newpass1&password_confirm=newpass2", cookie)
                .location(),
            "/wizard/welcome?error=mismatch");
  EXPECT_EQ(stored_hash(), hash);
  // Only the stored password and the one wrong sign-in leave rows. Refused setups, refused changes
  // and the sign-ins on a box without a password are not recorded.
  EXPECT_EQ(actions(), (std::vector<std::string>{"wizard.password_set", "wizard.login_failed"}));

  // The page shows an unknown key as it came; a known one as its text.
  const Answer unknown = ask(get("/wizard/welcome?error=%3Cb%3Enew"));
  // The key decodes to <b>new and must come back with its brackets escaped, so that it shows as
  // text and not as markup.
  EXPECT_NE(unknown.body.find("data-error=\"&lt;b&gt;new\""), std::string::npos) << unknown.body;
  const Answer mismatch = ask(get("/wizard/welcome?error=mismatch"));
  EXPECT_NE(mismatch.body.find("The two passwords differ."), std::string::npos);
  // With a password stored, the welcome page offers the sign-in form in place of the setup form.
  EXPECT_NE(mismatch.body.find("id=\"wizard-login\""), std::string::npos);
}

// A change ends every other session, the old password no longer signs in, the new one does;
// five wrong passwords lock the address out of the sign-in and the change alike.
TEST_F(Wizard, ChangeEndsOtherSessionsAndGuessesAreLimited) {
  const std::string mine = pending_with_session();
  // A second session from another address, made with the same password, so that the change below
  // has one to end.
  const std::string other =
      ask(post("/wizard/welcome/login", OWNER_FORM), OTHER_CLIENT).session_cookie();
  ASSERT_FALSE(other.empty());
  // Prefixing OWNER_FORM with "current_" turns it into current_password=owner+pass%C3%A4, the
  // field for the old password.
  EXPECT_EQ(post_with("/wizard/welcome/change",
                      std::string("current_") + OWNER_FORM +
                          "&password=new-password&password_confirm=new-password",
                      mine)
                .location(),
            "/wizard/hostname");
  EXPECT_EQ(get_with("/wizard/hostname", mine).status, 200);
  EXPECT_EQ(ask(get("/wizard/hostname", with_cookie(other)), OTHER_CLIENT).location(),
            "/wizard/welcome");
  EXPECT_EQ(ask(post("/wizard/welcome/login", OWNER_FORM), OTHER_CLIENT).location(),
            "/wizard/welcome?error=invalid");
  EXPECT_EQ(ask(post("/wizard/welcome/login", "password=new-password"), OTHER_CLIENT).location(),
            "/wizard/hostname");

  // The five wrong tries are still answered as invalid; the lock shows from the sixth, which
  // carries the right password and is refused all the same.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ask(post("/wizard/welcome/login", "password=guess")).location(),
              "/wizard/welcome?error=invalid");
  }
  EXPECT_EQ(ask(post("/wizard/welcome/login", "password=new-password")).location(),
            "/wizard/welcome?error=throttled");
  // A live session and the right current password do not get past the lock. The hash check below
  // confirms that new-password is still the stored one.
  EXPECT_EQ(
      post_with("/wizard/welcome/change",
                "current_password=new-password&password=other-pass&password_confirm=other-pass",
                mine)
          .location(),
      "/wizard/welcome?error=throttled");
  EXPECT_TRUE(password::verify_password("new-password", stored_hash()));
  // The ordinary sign-in page shares the count with the wizard, so moving to it gives no fresh
  // tries.
  EXPECT_EQ(ask(post("/login", "password=new-password")).location(), "/login?error=throttled");
}

// The first password cannot be taken over: not while the database cannot be read (never taken
// for a fresh box), and not by a second post that raced the first.
TEST_F(Wizard, FirstPasswordCannotBeTakenOver) {
  put_config("owner_password_hash", password::hash_password(OWNER));
  const std::string before = stored_hash();
  start();
  // The state database replaced by a file SQLite cannot read, as after an I/O error.
  const std::string path = db::DB_PATH;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (std::filesystem::exists(path + suffix))
      std::filesystem::rename(path + suffix, path + suffix + ".kept");
  }
  // The file exists but lacks SQLite's header, so reading it fails. A missing file would be a
  // different case.
  write_file(path, std::string(4096, 'x'));
  // Both answers are fetched while the file is unreadable. The database is put back before
  // stored_hash() is asked, since that reads the same path.
  const Answer locked =
      ask(post("/wizard/welcome/setup", "password=takeover&password_confirm=takeover"));
  const Answer page = ask(get("/wizard/welcome"));
  // Said as what it is, with the way out: never as a passing fault.
  EXPECT_NE(page.body.find("data-error=\"db_unreadable\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("The box cannot read its database"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Backing up and restoring the state database"), std::string::npos);
  EXPECT_EQ(page.body.find("Try again in a moment"), std::string::npos) << page.body;
  // Without a readable database the page cannot know that no password exists, so it must not offer
  // the form that sets the first one.
  EXPECT_EQ(page.body.find("id=\"wizard-setup\""), std::string::npos);
  std::filesystem::remove(path);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (std::filesystem::exists(path + suffix + ".kept"))
      std::filesystem::rename(path + suffix + ".kept", path + suffix);
  }
  EXPECT_EQ(locked.location(), "/wizard/welcome?error=db_unreadable");
  EXPECT_EQ(locked.session_cookie(), "");
  // The refused setup changed nothing, and the running program finds the old password again
  // without a restart.
  EXPECT_EQ(stored_hash(), before);
  EXPECT_NE(ask(get("/wizard/welcome")).body.find("id=\"wizard-login\""), std::string::npos);

  // Eight at once on a fresh box: one wins, and the hash is its.
  exec_sql("DELETE FROM config WHERE key = 'owner_password_hash'");
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // as long as the vector does not grow.
  std::vector<Answer> answers(8);
  std::vector<std::thread> posts;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    posts.emplace_back([&answers, i] {
      // Each post carries its own password, racer-0xx to racer-7xx, nine characters long. The
      // stored hash can then be matched to the one answer that won.
      const std::string form = fmt::format("password=racer-{0}xx&password_confirm=racer-{0}xx", i);
      answers[i] =
          ask(post("/wizard/welcome/setup", form), i % 2 ? CLIENT : OTHER_CLIENT, false, 30s);
    });
  }
  // The answers are complete only after the join; reading them earlier would race with the
  // threads.
  for (std::thread& t : posts) t.join();
  int winners = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].location() == "/wizard/hostname") {
      ++winners;
      EXPECT_FALSE(answers[i].session_cookie().empty());
      EXPECT_TRUE(password::verify_password(fmt::format("racer-{}xx", i), stored_hash()));
    } else {
      // A loser gets the same answer as on a box set up long ago, and no session: a cookie here
      // would let in someone whose password was not stored.
      EXPECT_EQ(answers[i].location(), "/wizard/welcome?error=already_set") << i;
      EXPECT_EQ(answers[i].session_cookie(), "");
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(actions(), (std::vector<std::string>{"wizard.password_set"}));
}

TEST_F(Wizard, HostnamePostRefusesBadNamesAndFailedApplies) {
  const std::string cookie = pending_with_session();
  // The last name decodes to "my box". Upper case is not in the list, because the step folds it
  // and does not refuse it.
  for (const char* name : {"ab", "-box", "my.box", "my_box", "my+box"}) {
    EXPECT_EQ(post_with("/wizard/hostname", std::string("hostname=") + name, cookie).location(),
              "/wizard/hostname?error=invalid_hostname")
        << name;
  }
  // Bad names are turned away before any command runs.
  EXPECT_TRUE(fake_.calls("hostnamectl").empty());
  fake_.answer("hostnamectl", "", 1, "denied");
  EXPECT_EQ(post_with("/wizard/hostname", "hostname=newbox", cookie).location(),
            "/wizard/hostname?error=apply_failed");
  // The address bar gets only the key apply_failed; the reason given by hostnamectl goes to the
  // log.
  EXPECT_TRUE(admin_->wait_for("apply_hostname('newbox') failed: hostnamectl failed: denied"));
  EXPECT_EQ(actions(), (std::vector<std::string>{"wizard.login"}));
  // After the finish, an owner with a session still renames the box.
  put_config("wizard_completed", "1");
  fake_.answer("hostnamectl", "", 0);
  EXPECT_EQ(post_with("/wizard/hostname", "hostname=newbox", cookie).location(), "/wizard/wan");
  // A row is the action, its details as JSON and the address of the device that posted.
  EXPECT_EQ(audit_rows().back(), "wizard.hostname_set|{\"value\": \"newbox\"}|10.0.10.50");
}

TEST_F(Wizard, WanPostChecksThenSwitchesOneAtATime) {
  taluvex::testing::FakeNetworkManager fake_nm(fake_);
  const std::string cookie = pending_with_session();
  const struct Case {
    std::string form;
    std::string error;
  } refused[] = {
      {"mode=manual", "invalid_mode"},
      {"mode=static&address=192.168.1.50%2F24&gateway=+", "static_missing"},
      {"mode=static&address=192.168.1.50&gateway=192.168.1.1", "invalid_address"},
      {"mode=static&address=192.168.1.50%2F24&gateway=192.168.1", "invalid_gateway"},
      {"mode=static&address=192.168.1.50%2F24&gateway=192.168.1.1&dns=8.8.8.8,dns.google",
       "invalid_dns"},
      // The system page's checks: a host of its own network, never one of the box's networks.
      {"mode=static&address=192.168.1.255%2F24&gateway=192.168.1.1", "invalid_address"},
      {"mode=static&address=192.168.1.50%2F24&gateway=192.168.1.50", "invalid_gateway"},
      {"mode=static&address=10.0.10.5%2F24&gateway=10.0.10.254",
       "wan_overlap&detail=the+main+LAN+10.0.10.0%2F24"},
      {"mode=static&address=10.0.10.1%2F24&gateway=10.0.10.254",
       "wan_overlap&detail=the+main+LAN+10.0.10.0%2F24"},
      {"mode=pppoe&username=+++&password=x", "pppoe_missing"},
      {"mode=pppoe&username=isp&password=", "pppoe_missing"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(post_with("/wizard/wan", c.form, cookie).location(), "/wizard/wan?error=" + c.error)
        << c.form;
  }
  // All refusals come before NetworkManager is touched, so a bad form leaves the present
  // connection as it is.
  EXPECT_TRUE(fake_nm.calls().empty());
  EXPECT_NE(get_with("/wizard/wan?error=wan_overlap&detail=the+main+LAN+10.0.10.0%2F24", cookie)
                .body.find("It collides with the main LAN 10.0.10.0/24."),
            std::string::npos);

  EXPECT_EQ(post_with("/wizard/wan",
                      "mode=+Static+&address=+192.168.1.50%2F24+&gateway=192.168.1.1&"
                      "dns=+8.8.8.8+,+,1.1.1.1",
                      cookie)
                .location(),
            "/wizard/test");
  EXPECT_EQ(audit_rows().back(),
            "wizard.wan_set|{\"address\": \"192.168.1.50/24\", \"gateway\": \"192.168.1.1\", "
            "\"dns\": [\"8.8.8.8\", \"1.1.1.1\"]}|10.0.10.50");
  // A gateway outside the address's network is kept, as on-link, and the next step says so.
  const std::string on_link =
      post_with("/wizard/wan", "mode=static&address=192.168.1.50%2F24&gateway=192.168.5.1", cookie)
          .location();
  EXPECT_TRUE(on_link.starts_with("/wizard/test?flash=gateway_on_link&detail=")) << on_link;
  EXPECT_NE(get_with(on_link, cookie).body.find(
                "The gateway 192.168.5.1 is outside 192.168.1.0/24: it was accepted as on-link"),
            std::string::npos);
  // Only the bring-up fails here, after the checks have passed, and the answer is a key of its
  // own.
  fake_nm.rule("fail", "connection up taluvex-wan-dhcp", "Error: activation failed");
  EXPECT_EQ(post_with("/wizard/wan", "mode=dhcp", cookie).location(),
            "/wizard/wan?error=wan_apply_failed");

  // Two at once: the second's profile write waits for the first's slow bring-up. The PPPoE
  // password appears in no argument and no log line.
  fake_nm.reset();
  // Each bring-up takes a second. Without that delay two switches could finish one after the other
  // by chance, and the order checked below would prove little.
  fake_nm.rule("run", "connection up *", "sleep 1");
  // Sent from the other device with the same session, while the main thread posts the PPPoE form.
  // Which of the two goes first is left open.
  std::thread other([&] {
    EXPECT_EQ(ask(post("/wizard/wan", "mode=dhcp", with_cookie(cookie)), OTHER_CLIENT, false, 90s)
                  .location(),
              "/wizard/test");
  });
  EXPECT_EQ(ask(post("/wizard/wan", "mode=pppoe&username=+isp-user+&password=+s3cr3t-pw",
                     with_cookie(cookie)),
                CLIENT, false, 90s)
                .location(),
            "/wizard/test");
  other.join();
  std::vector<std::string> steps;
  for (const std::vector<std::string>& call : fake_nm.calls()) {
    for (const std::string& arg : call) EXPECT_EQ(arg.find("s3cr3t"), std::string::npos) << arg;
    // Reduces the calls to writes and bring-ups. The DHCP profile is added with its name as an
    // argument; the PPPoE one is loaded from a file, so its name is filled in from the constant.
    if (call.size() > 4 && call[1] == "add") steps.push_back("write " + call[5]);
    if (call.size() == 3 && call[1] == "load")
      steps.push_back("write " + std::string(taluvex::nm::WAN_PROFILE_PPPOE));
    if (call.size() == 3 && call[1] == "up") steps.push_back("up " + call[2]);
  }
  // Expected is write A, up A, write B, up B, with either profile as A. substr(6) drops "write "
  // and substr(3) drops "up ", leaving the names to compare. Two writes in a row would mean that
  // the switches overlapped.
  ASSERT_EQ(steps.size(), 4U);
  EXPECT_EQ(steps[0].substr(6), steps[1].substr(3));
  EXPECT_EQ(steps[2].substr(6), steps[3].substr(3));
  EXPECT_EQ(admin_->output().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(audit_rows().back().find("s3cr3t"), std::string::npos);
}

TEST_F(Wizard, TestPageShowsPingAndCloudAsTheyAre) {
  const taluvex::testing::TempDir dir("/run");
  CloudStandIn cloud(dir.path());
  cloud.start();
  put_config("owner_password_hash", password::hash_password(OWNER));
  start({{"TALUVEX_CLOUD_HOST", "127.0.0.1:8443"}});
  const std::string cookie = ask(post("/wizard/welcome/login", OWNER_FORM)).session_cookie();

  // Not yet trusted: the certificate is refused. ICMP blocked: the ping fails on its own.
  fake_.answer("ping", "", 1);
  Answer test = get_with("/wizard/test", cookie);
  // A server that answers with an unverified certificate is reported apart from one that cannot be
  // reached, which has its own text at the end of this test.
  EXPECT_NE(test.body.find("id=\"server-result\" data-ok=\"false\">127.0.0.1:8443 answered, but "
                           "its certificate could not be verified"),
            std::string::npos)
      << test.body;
  EXPECT_NE(test.body.find("id=\"ping-result\">no answer<"), std::string::npos);

  // The program keeps running, so the next page must pick up the new trust without a restart.
  cloud.trust();
  fake_.answer("ping", "", 0);
  // A 503 counts as well as a 200: the step asks whether the cloud can be reached, and an HTTP
  // answer of either kind shows that.
  for (const int status : {200, 503}) {
    cloud.status(status);
    test = get_with("/wizard/test", cookie);
    EXPECT_NE(test.body.find(fmt::format("data-ok=\"true\">HTTP {}<", status)), std::string::npos)
        << test.body;
  }
  EXPECT_NE(test.body.find("id=\"ping-result\">reachable<"), std::string::npos);
  // One echo request with a wait of two seconds, so a blocked ping holds the page up only briefly.
  EXPECT_EQ(fake_.calls("ping").back(),
            (std::vector<std::string>{"ping", "-c", "1", "-W", "2", "1.1.1.1"}));

  cloud.stop();
  test = get_with("/wizard/test", cookie);
  EXPECT_NE(test.body.find("data-ok=\"false\">could not connect to 127.0.0.1:8443: check the WAN"),
            std::string::npos)
      << test.body;
}

TEST_F(Wizard, FinishStoresOnlyAKnownRoleAndSaysWhenItFailed) {
  const std::string cookie = pending_with_session();
  const Answer page = get_with("/wizard/done", cookie);
  // The identifier exists before the first sale: made when the page asks for it.
  const std::optional<std::string> id = taluvex::tlx_id::read();
  // An ASSERT, because the next check dereferences the identifier.
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(page.body.find("id=\"done-tlx-id\">" + *id + "<"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("id=\"done-board\">"), std::string::npos);

  // The flag cannot be written: the finish says so, and the box stays pending.
  exec_sql(
      "CREATE TRIGGER no_finish BEFORE INSERT ON config WHEN NEW.key = 'wizard_completed' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts the insert of the flag. "Vendo" with a capital is not a known role, so no
  // role is stored either.
  EXPECT_EQ(post_with("/wizard/done", "device_role=Vendo", cookie).location(),
            "/wizard/done?error=server");
  EXPECT_EQ(config_rows().count("device_role"), 0U);
  EXPECT_EQ(ask(get("/")).location(), "/wizard");
  exec_sql("DROP TRIGGER no_finish");

  // The role is compared as sent: " vendo" with its leading space is unknown, unlike the hostname
  // and the WAN mode, which are trimmed. An unknown role is passed over and the wizard still
  // finishes.
  EXPECT_EQ(post_with("/wizard/done", "device_role=+vendo", cookie).location(),
            "/dashboard?flash=wizard_done");
  EXPECT_EQ(config_rows().count("device_role"), 0U);
  // No role row, and only one completion: the finish that failed left none.
  EXPECT_EQ(actions(), (std::vector<std::string>{"wizard.login", "wizard.completed"}));
  // This machine has no coin slot: a vendo is refused, never stored.
  EXPECT_EQ(post_with("/wizard/done", "device_role=vendo", cookie).location(),
            "/wizard/done?error=role_unsupported");
  EXPECT_EQ(config_rows().count("device_role"), 0U);
  // The wizard is already finished here, yet a post with a session still stores a known role. Only
  // the page itself redirects to the dashboard from now on.
  EXPECT_EQ(post_with("/wizard/done", "device_role=server", cookie).location(),
            "/dashboard?flash=wizard_done");
  EXPECT_EQ(config_rows()["device_role"], "server");
  EXPECT_EQ(get_with("/wizard/done", cookie).location(), "/dashboard");
}

}  // namespace
}  // namespace taluvex::admin::testing
