// The Customization routes of the real program over HTTP with a signed-in client: the page,
// its settings post (one section, all or nothing), the banner's staging slot, the profile
// file both ways, and the preview of the portal's own pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "admin/frame/base64.hpp"
#include "admin/frame/password.hpp"
#include "program.hpp"

namespace {

using namespace taluvex::admin::testing;
namespace fs = std::filesystem;
using taluvex::testing::config_rows;
using taluvex::testing::exec_sql;
using taluvex::testing::put_config;

// The value equals the Host that upload_request sends, so posts made with it count as coming from
// the program's own pages. It ends in its own CRLF because callers join it directly to further
// header lines.
constexpr const char* SAME_SITE = "Origin: http://10.0.10.1:8080\r\n";
// A fixed absolute path, not a temporary folder. SetUp deletes it whole, so a run of these tests
// wipes any banner kept on the machine that runs them.
const fs::path BRANDING = "/var/lib/taluvex/branding";
// The signature alone, eight bytes, with no image data after it. The type check reads only leading
// bytes, so this already passes as an uploaded picture, as do the three bytes of JPG below.
const std::string PNG("\x89PNG\r\n\x1a\n", 8);
const std::string JPG("\xff\xd8\xff", 3);

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The files of the banner directory, by name.
std::vector<std::string> banner_files() {
  std::vector<std::string> names;
  // A missing directory gives an empty list, so tests can't tell it from an empty directory and
  // don't need to know when the program creates it.
  if (!fs::exists(BRANDING)) return names;
  for (const auto& entry : fs::directory_iterator(BRANDING)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, and the tests compare whole lists, such as banner.png
  // before staging.jpg.
  std::sort(names.begin(), names.end());
  return names;
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::vector<std::string> audit_actions() {
  std::vector<std::string> out;
  for (const std::string& row : audit_rows()) out.push_back(row.substr(0, row.find('|')));
  return out;
}

// A multipart post of one file part (none at all when filename is unset).
std::string upload_request(const std::string& target, const std::string& field,
                           const std::optional<std::string>& filename, const std::string& content,
                           const std::string& cookie) {
  std::string body;
  // An unset filename and an empty one are different requests. Unset sends a well-formed form
  // holding only a "note" field, which the upload route answers with 422; empty still sends the
  // file part and gets the 400 "No file selected."
  if (filename) {
    body = "--B0und\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
           *filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  } else {
    body = "--B0und\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n";
  }
  // The closing delimiter has to be in place before the header is built, since Content-Length is
  // taken from the finished body.
  body += "--B0und--\r\n";
  return "POST " + target +
         " HTTP/1.1\r\nHost: 10.0.10.1:8080\r\nConnection: close\r\n" + SAME_SITE +
         with_cookie(cookie) + "Content-Type: multipart/form-data; boundary=B0und\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test gets a running program, a signed-in cookie, no banner directory and an empty audit
// log. The helpers add the cookie and, for posts, the Origin line, so a test that wants an
// anonymous request has to call ask() itself.
class CustomizationProgram : public AdminProgram {
 protected:
  // The order matters: old banners go before the program starts, the box needs its password before
  // anyone can sign in, and the audit log is emptied last.
  void SetUp() override {
    AdminProgram::SetUp();
    fs::remove_all(BRANDING);
    set_up_box(taluvex::admin::password::hash_password("owner pass 1"));
    start();
    // The form encoding turns each plus into a space, so this is the same "owner pass 1" that was
    // hashed above.
    cookie_ = sign_in("password=owner+pass+1");
    // Drops whatever set-up and sign-in logged, so that tests can expect an empty log or take the
    // first row as their own.
    exec_sql("DELETE FROM audit_log");
  }
  Answer get_signed(const std::string& target) { return ask(get(target, with_cookie(cookie_))); }
  Answer post_signed(const std::string& target, const std::string& form = "") {
    return ask(post(target, form, SAME_SITE + with_cookie(cookie_)));
  }
  Answer upload(const std::string& target, const std::string& field,
                const std::optional<std::string>& filename, const std::string& content) {
    return ask(upload_request(target, field, filename, content, cookie_));
  }
  Answer upload_banner(const std::string& filename, const std::string& content) {
    return upload("/customization/banner/upload", "banner", filename, content);
  }
  // Only the Location header is returned, because both outcomes of an import are redirects: a
  // flash code on success, an error code on refusal.
  std::string import(const std::string& content) {
    return upload("/customization/import", "profile", "p.json", content).location();
  }
  // A recorded call starts with the program name, so the verb is at index 1 and the size check
  // covers a bare "systemctl". Other systemctl verbs are left out of the count.
  std::vector<std::vector<std::string>> signals() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : fake_.calls("systemctl")) {
      if (call.size() > 1 && call[1] == "kill") out.push_back(call);
    }
    return out;
  }
  // Filled once by SetUp. It keeps working after a test replaces the database, which the profile
  // round trip relies on.
  std::string cookie_;
};

// The portal section's nine fields as the page posts them.
std::string portal_form(const std::string& more = "") {
  // Several values are sent in a form that differs from what is stored: the welcome message has
  // blanks at both ends, and the theme colour is in capitals. Extra fields passed in more must
  // start with '&'. The text must keep "section=portal" as its first 14 characters, because the
  // banner test replaces exactly that stretch.
  return "section=portal&portal_coin_countdown_secs=45&portal_welcome_message=+Hello+there+"
         "&portal_business_name=Caf%C3%A9+Net&portal_theme_color=%23AABBCC"
         "&portal_bg_color=%23000000&portal_card_color=%23111111&portal_text_color=%23eeeeee"
         "&portal_card_border_color=%23222222&portal_insert_coin_label=Pay" +
         more;
}

TEST_F(CustomizationProgram, ThePageShowsTheSettingsTheCapsInTheirUnitAndBothMessages) {
  // A cap that is a whole number of thousands is shown in Mbps, so 5000 becomes 5. A cap of 3100
  // would need a fraction, so it stays 3100 in kbps.
  put_config("portal_bandwidth_per_client_down_kbps", "5000");
  put_config("portal_bandwidth_per_client_up_kbps", "3100");
  put_config("portal_business_name", "<b>Cafe</b>");
  const Answer page = get_signed("/customization?flash=settings_saved&error=server");
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_TRUE(has(page.body, "Portal settings saved.")) << page.body;
  EXPECT_TRUE(has(page.body, "Server error. Try again."));
  EXPECT_TRUE(has(page.body, "&lt;b&gt;Cafe&lt;/b&gt;"));
  EXPECT_FALSE(has(page.body, "<b>Cafe</b>"));
  EXPECT_TRUE(has(page.body, "name=\"portal_bandwidth_per_client_down_value\" type=\"number\" value=\"5\""));
  EXPECT_TRUE(has(page.body, "name=\"portal_bandwidth_per_client_up_value\" type=\"number\" value=\"3100\""));
  EXPECT_TRUE(has(page.body, "PNG or JPG, at most 1024 KB"));

  // Message codes are matched exactly: "nope" is not a known code, and "Server" differs from
  // "server" by its capital. Neither leaves even an empty message box on the page.
  const Answer unknown = get_signed("/customization?flash=nope&error=Server");
  EXPECT_FALSE(has(unknown.body, "id=\"flash\""));
  EXPECT_FALSE(has(unknown.body, "id=\"error\""));

  // Without a session cookie every one of these reads is sent to the login page, the banner image
  // and the export included.
  for (const std::string target :
       {"/customization", "/customization/preview", "/customization/export",
        "/customization/banner/active"}) {
    EXPECT_EQ(ask(get(target)).location(), "/login") << target;
  }
  // The upload carries a valid file and the right Origin, so the lack of a session is the only
  // reason left for the redirect.
  const Answer anonymous_upload = ask(upload_request("/customization/banner/upload", "banner",
                                                     "a.png", PNG, ""));
  EXPECT_EQ(anonymous_upload.status, 302);
  EXPECT_EQ(anonymous_upload.location(), "/login");
}

TEST_F(CustomizationProgram, ASectionIsSavedWholeOrNotAtAllAndOnlyCapsSignalThePortal) {
  // The three caps shared by the bandwidth cases, so that those cases differ only in the
  // per-client download cap. 2 mbps is stored as 2000, and the unknown unit "furlongs" leaves
  // 20000 as it is.
  const std::string bandwidth_rest =
      "&portal_bandwidth_per_client_up_value=2&portal_bandwidth_per_client_up_unit=mbps"
      "&portal_bandwidth_total_wan_down_value=50000&portal_bandwidth_total_wan_down_unit=kbps"
      "&portal_bandwidth_total_wan_up_value=20000&portal_bandwidth_total_wan_up_unit=furlongs";
  // An empty stored map means the post must be refused and the whole configuration stay as it was.
  // The cases run in order on one database, so a refused case is also checked against the values
  // that earlier ones saved. A section of only "autoreconnect" stores False, because an unticked
  // box sends no field.
  const struct Case {
    std::string form;
    std::string location;
    std::map<std::string, std::string> stored;  // after the post
  } cases[] = {
      {"section=+BANDWIDTH+&portal_bandwidth_per_client_down_value=+5+"
       "&portal_bandwidth_per_client_down_unit=+MbPs+" + bandwidth_rest,
       "/customization?flash=settings_saved",
       {{"portal_bandwidth_per_client_down_kbps", "5000"},
        {"portal_bandwidth_per_client_up_kbps", "2000"},
        {"portal_bandwidth_total_wan_up_kbps", "20000"}}},
      // 5 kbps is under the floor; an unknown unit counted as kbps refuses the rest too.
      {"section=bandwidth&portal_bandwidth_per_client_down_value=5"
       "&portal_bandwidth_per_client_down_unit=kbps" + bandwidth_rest,
       "/customization?error=invalid_setting", {}},
      {"section=bandwidth&portal_bandwidth_per_client_down_value=1.5"
       "&portal_bandwidth_per_client_down_unit=mbps" + bandwidth_rest,
       "/customization?error=invalid_setting", {}},
      {"section=abuse&portal_abuse_max_no_coin_attempts=7&portal_abuse_lock_duration_minutes=2"
       "&portal_abuse_decay_window_minutes=60&portal_abuse_lock_max_minutes=1440",
       "/customization?flash=settings_saved",
       {{"portal_abuse_max_no_coin_attempts", "7"}, {"portal_abuse_lock_max_minutes", "1440"}}},
      {"section=autoreconnect", "/customization?flash=settings_saved",
       {{"portal_mac_auto_reconnect", "False"}}},
      {portal_form(), "/customization?flash=settings_saved",
       {{"portal_theme_color", "#aabbcc"},
        {"portal_welcome_message", "Hello there"},
        {"portal_business_name", "Caf\u00e9 Net"}}},
      // One bad colour, or none sent at all, and the texts are not saved either.
      {"section=portal&portal_coin_countdown_secs=45&portal_business_name=Other"
       "&portal_theme_color=red&portal_bg_color=%23000000&portal_card_color=%23111111"
       "&portal_text_color=%23eeeeee&portal_card_border_color=%23222222",
       "/customization?error=invalid_setting", {}},
      {"section=portal&portal_coin_countdown_secs=45&portal_business_name=Other",
       "/customization?error=invalid_setting", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    fake_.answer("systemctl", "");
    // Signals add up over the whole test, so each case looks only at how far its own post moved
    // the count.
    const std::size_t signals_before = signals().size();
    const std::map<std::string, std::string> before = config_rows();
    EXPECT_EQ(post_signed("/customization/portal-settings", c.form).location(), c.location);
    const std::map<std::string, std::string> after = config_rows();
    // Only the listed keys are compared here, and at() throws if one was not stored at all.
    for (const auto& [key, value] : c.stored) EXPECT_EQ(after.at(key), value) << key;
    // Comparing the full table also catches a key of some other section changing, not just those
    // in the form.
    if (c.stored.empty()) {
      EXPECT_EQ(after, before);
    }
    // The presence of a cap among the expected keys marks the one case that saves bandwidth.
    // Abuse, reconnect and portal saves must leave the count alone, and so must refused caps.
    const bool caps_saved = c.stored.contains("portal_bandwidth_per_client_down_kbps");
    EXPECT_EQ(signals().size(), signals_before + (caps_saved ? 1 : 0));
  }
  ASSERT_EQ(signals().size(), 1U);
  // The exact argument list is checked: SIGHUP goes to the main process of the portal's unit
  // alone, not to any children it has.
  EXPECT_EQ(signals()[0], (std::vector<std::string>{"systemctl", "kill", "--kill-whom=main",
                                                    "--signal=SIGHUP", "taluvex-portal"}));

  // Saving the caps unchanged still tells the portal; the portal's audit row has the stored
  // forms.
  const Answer again = post_signed("/customization/portal-settings",
                                   "section=bandwidth&portal_bandwidth_per_client_down_value=5"
                                   "&portal_bandwidth_per_client_down_unit=mbps" + bandwidth_rest);
  EXPECT_EQ(again.location(), "/customization?flash=settings_saved");
  EXPECT_EQ(signals().size(), 2U);
  const std::vector<std::string> rows = audit_rows();
  ASSERT_FALSE(rows.empty());
  // Without this flag the loop would pass when no row matched. The prefix picks the portal
  // section's row by the first key of its detail, as the other sections log under the same action.
  bool portal_row = false;
  for (const std::string& row : rows) {
    if (!row.starts_with("customization.portal_settings|{\"portal_coin_countdown_secs\"")) continue;
    portal_row = true;
    // The countdown is logged as a number, without quotes, and the colour posted as #AABBCC
    // appears in its stored lower case.
    EXPECT_TRUE(has(row, "\"portal_coin_countdown_secs\": 45, ")) << row;
    EXPECT_TRUE(has(row, "\"portal_theme_color\": \"#aabbcc\"")) << row;
  }
  EXPECT_TRUE(portal_row);
  EXPECT_TRUE(has(rows.back(), "\"portal_bandwidth_per_client_down_kbps\": 5000")) << rows.back();
}

// A write that fails part-way (here a trigger refusing one of the later rows) leaves every key
// of the section as it was, and of an import too.
TEST_F(CustomizationProgram, AWriteThatFailsPartWayChangesNothing) {
  put_config("portal_business_name", "Before");
  // Both triggers are needed because the label may or may not have a row yet, and the write can
  // reach the table as an insert or as an update. RAISE(ABORT) undoes just the statement that hit
  // it, so rows written by earlier statements go back only if the program rolls its whole
  // transaction back.
  for (const char* when : {"INSERT", "UPDATE"}) {
    exec_sql(std::string("CREATE TRIGGER refuse_label_") + when + " BEFORE " + when +
             " ON config WHEN NEW.key = 'portal_insert_coin_label' BEGIN SELECT RAISE(ABORT, "
             "'refused'); END");
  }
  // Taken after the name is set to "Before", so equality below proves that the new name did not
  // slip through ahead of the refused label.
  const std::map<std::string, std::string> before = config_rows();
  EXPECT_EQ(post_signed("/customization/portal-settings", portal_form()).location(),
            "/customization?error=server");
  EXPECT_EQ(config_rows(), before);

  // Everything in this profile is valid, and the banner text decodes to the PNG signature. The
  // trigger is therefore the only cause of the failure, and it must stop the banner file and the
  // audit row as well as the settings.
  const std::string profile =
      R"({"taluvex_portal_profile": true, "settings": {"portal_business_name": "After",
          "portal_theme_color": "#123456", "portal_insert_coin_label": "Pay"},
          "banner": {"ext": "png", "data_base64": "iVBORw0KGgo="}})";
  EXPECT_EQ(import(profile), "/customization?error=server");
  EXPECT_EQ(config_rows(), before);
  EXPECT_TRUE(banner_files().empty());
  EXPECT_TRUE(audit_actions().empty());
}

TEST_F(CustomizationProgram, AnUploadIsStagedByItsBytesWithinTheLimit) {
  const std::string too_large = "Image is too large (max 1024 KB).";
  const std::string bad_name = "Use a PNG or JPG image.";
  const std::string bad_bytes = "That does not look like a valid PNG/JPG.";
  // The cases run in order and share one staging slot, so after a refusal the staged column names
  // the file that an earlier case left. 1048576 bytes is exactly 1024 KB and passes; one byte more
  // does not. The 3 MiB "big.gif" would also fail on its name, which shows that the size is judged
  // first. An accepted extension is only a ticket in: LOGO.PNG holding JPEG bytes is staged as
  // staging.jpg.
  const struct Case {
    std::string filename;
    std::string content;
    std::string error;   // empty: accepted
    std::string staged;  // the staging file after it
  } cases[] = {
      {"logo.png", PNG + std::string(1048576 - PNG.size(), 'x'), "", "staging.png"},
      {"logo.png", PNG + std::string(1048577 - PNG.size(), 'x'), too_large, "staging.png"},
      {"big.gif", std::string(std::size_t{3} * 1048576, 'x'), too_large, "staging.png"},
      {"LOGO.PNG", JPG + "rest", "", "staging.jpg"},
      {"logo.jpg", PNG, "", "staging.png"},
      {"x.jpg", JPG, "", "staging.jpg"},
      {"photo.Jpeg", PNG, "", "staging.png"},
      {"logo.gif", PNG, bad_name, "staging.png"},
      {"x.png", "", bad_bytes, "staging.png"},
      {"x.png", "GIF89a", bad_bytes, "staging.png"},
      {"", PNG, "No file selected.", "staging.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename + " " + std::to_string(c.content.size()));
    const Answer answer = upload_banner(c.filename, c.content);
    if (c.error.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.body, R"({"ok":true})");
    } else {
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_EQ(answer.json(), (nlohmann::json{{"ok", false}, {"error", c.error}}));
    }
    // Comparing with a list of one also proves that a change of type removes the old file: after
    // LOGO.PNG no staging.png remains beside staging.jpg.
    EXPECT_EQ(banner_files(), std::vector<std::string>{c.staged});
  }
  EXPECT_EQ(upload("/customization/banner/upload", "banner", std::nullopt, "").status, 422);

  // The staged file as uploaded, served as what its name says and nothing else.
  const Answer staged = get_signed("/customization/banner/staging");
  EXPECT_EQ(staged.status, 200);
  EXPECT_EQ(staged.body, PNG);
  EXPECT_EQ(staged.header("Content-Type"), "image/png");
  EXPECT_EQ(staged.header("X-Content-Type-Options"), "nosniff");
  // Nothing has been confirmed yet, so the live slot is empty even though an image is staged.
  const Answer none = get_signed("/customization/banner/active");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");

  const std::vector<std::string> rows = audit_rows();
  ASSERT_FALSE(rows.empty());
  // The first row belongs to the first accepted upload. It records the size in bytes and the type
  // found, at the very limit of 1048576.
  EXPECT_TRUE(rows.front().starts_with(
      "customization.banner_stage|{\"size_bytes\": 1048576, \"ext\": \"png\"}|10.0.10.50"))
      << rows.front();
}

TEST_F(CustomizationProgram, ConfirmCancelAndDeleteMoveTheSlotsAndAuditOnlyWhatChanged) {
  // With both slots empty, confirm is an error, while cancel and delete report success because the
  // wanted state already holds. None of the three may leave an audit row.
  EXPECT_EQ(post_signed("/customization/banner/confirm").location(),
            "/customization?error=nothing_staged");
  EXPECT_EQ(post_signed("/customization/banner/cancel").location(),
            "/customization?flash=banner_cancelled");
  EXPECT_EQ(post_signed("/customization/banner/delete").location(),
            "/customization?flash=banner_deleted");
  EXPECT_TRUE(audit_actions().empty());

  ASSERT_EQ(upload_banner("a.png", PNG).status, 200);
  ASSERT_EQ(post_signed("/customization/banner/confirm").location(),
            "/customization?flash=banner_applied");
  ASSERT_EQ(upload_banner("b.jpg", JPG).status, 200);
  // A live and a staged banner can exist side by side, and staging a new one leaves the live one
  // in use.
  EXPECT_EQ(banner_files(), (std::vector<std::string>{"banner.png", "staging.jpg"}));
  EXPECT_EQ(post_signed("/customization/banner/confirm").location(),
            "/customization?flash=banner_applied");
  // The new banner has another extension, so a plain rename would have left banner.png next to
  // banner.jpg. Confirm has to remove the old file too, or two live banners would remain.
  EXPECT_EQ(banner_files(), std::vector<std::string>{"banner.jpg"});
  EXPECT_EQ(get_signed("/customization/banner/staging").status, 404);
  EXPECT_EQ(get_signed("/customization/banner/active").header("Content-Type"), "image/jpeg");
  // The empty field between the bars is the detail: applying a banner logs none. The file name
  // goes to the target_id column, which audit_rows does not show, hence the direct query below.
  EXPECT_EQ(audit_rows().back(), "customization.banner_apply||10.0.10.50");
  SQLite::Database conn = taluvex::db::open_db(true);
  EXPECT_EQ(conn.execAndGet("SELECT target_id FROM audit_log ORDER BY id DESC LIMIT 1").getString(),
            "banner.jpg");

  // Saving the portal section puts a staged banner live; with banner_remove both go; a
  // section of blanks saves the texts and leaves the banner alone.
  ASSERT_EQ(upload_banner("c.png", PNG).status, 200);
  EXPECT_EQ(post_signed("/customization/portal-settings", portal_form()).location(),
            "/customization?flash=settings_saved");
  EXPECT_EQ(banner_files(), std::vector<std::string>{"banner.png"});
  ASSERT_EQ(upload_banner("d.jpg", JPG).status, 200);
  // Replaces the 14 characters of "section=portal" and keeps all the other fields. The section is
  // then three blanks, which is still accepted as a save of the texts but does not put the staged
  // file live.
  const std::string blank_section = portal_form().replace(0, 14, "section=+++");
  EXPECT_EQ(post_signed("/customization/portal-settings", blank_section).location(),
            "/customization?flash=settings_saved");
  EXPECT_EQ(banner_files(), (std::vector<std::string>{"banner.png", "staging.jpg"}));
  // Here a live PNG and a staged JPEG are both present, so the empty directory proves that removal
  // wins over putting the staged one live.
  EXPECT_EQ(post_signed("/customization/portal-settings", portal_form("&banner_remove=1")).location(),
            "/customization?flash=settings_saved");
  EXPECT_TRUE(banner_files().empty());

  // The same cancel that went unlogged at the start is logged now, because this time there was a
  // staged file to drop.
  ASSERT_EQ(upload_banner("e.png", PNG).status, 200);
  EXPECT_EQ(post_signed("/customization/banner/cancel").location(),
            "/customization?flash=banner_cancelled");
  EXPECT_TRUE(banner_files().empty());
  EXPECT_EQ(audit_actions().back(), "customization.banner_cancel");
}

// A business name stored with bytes that are not UTF-8 (written to the database by hand, or by
// an older release) is exported with U+FFFD in their place, never a failed download.
TEST_F(CustomizationProgram, ExportsAStoredNameThatIsNotUtf8) {
  // In UTF-8 the byte E9 opens a three-byte character, and the space after it cannot continue one.
  // So that single byte is replaced and " Net" is kept.
  put_config("portal_business_name", "Caf\xe9 Net");
  const Answer exported = get_signed("/customization/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(nlohmann::json::parse(exported.body)["settings"]["portal_business_name"],
            "Caf\ufffd Net");
}

TEST_F(CustomizationProgram, AnExportedProfileRestoresTheLookOnAFreshBox) {
  // The name mixes a two-byte letter with an emoji outside the basic plane, so the export below
  // has to write both a plain escape and a surrogate pair.
  ASSERT_EQ(post_signed("/customization/portal-settings",
                        "section=portal&portal_coin_countdown_secs=45&portal_welcome_message=Hi"
                        "&portal_business_name=Pe%C3%B1a+%F0%9F%98%80&portal_theme_color=%23aabbcc"
                        "&portal_bg_color=%23000000&portal_card_color=%23111111"
                        "&portal_text_color=%23eeeeee&portal_card_border_color=%23222222"
                        "&portal_insert_coin_label=Pay")
                .location(),
            "/customization?flash=settings_saved");
  ASSERT_EQ(post_signed("/customization/portal-settings", "section=autoreconnect").location(),
            "/customization?flash=settings_saved");
  const std::string image = PNG + std::string(1000, '\x01');
  ASSERT_EQ(upload_banner("logo.png", image).status, 200);
  ASSERT_EQ(post_signed("/customization/banner/confirm").location(),
            "/customization?flash=banner_applied");
  ASSERT_EQ(upload_banner("next.jpg", JPG).status, 200);  // staged only: never exported

  const Answer exported = get_signed("/customization/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("Content-Type"), "application/json");
  EXPECT_EQ(exported.header("Content-Disposition"),
            "attachment; filename=\"taluvex-portal-profile.json\"");
  const std::string& text = exported.body;
  // The opening is compared as raw text, which fixes the key order, the two-space indent and the
  // escaping of everything outside ASCII. The emoji U+1F600 becomes the pair d83d, de00.
  EXPECT_TRUE(text.starts_with("{\n  \"taluvex_portal_profile\": true,\n  \"version\": 1,\n"
                               "  \"settings\": {\n    \"portal_business_name\": "
                               "\"Pe\\u00f1a \\ud83d\\ude00\",\n"))
      << text.substr(0, 300);
  // The file ends at the closing brace with no newline after it.
  EXPECT_TRUE(text.ends_with("\n  }\n}")) << text.substr(text.size() - 20);
  EXPECT_TRUE(has(text, "\"portal_coin_countdown_secs\": 45,"));
  // The stored text "False" is exported as a JSON boolean. No comma follows, so this is the last
  // of the settings.
  EXPECT_TRUE(has(text, "\"portal_mac_auto_reconnect\": false\n"));
  const nlohmann::json profile = nlohmann::json::parse(text);
  // The live PNG is the one exported, although a newer JPEG is waiting in the staging slot.
  EXPECT_EQ(profile["banner"]["ext"], "png");
  const std::vector<unsigned char> image_bytes(image.begin(), image.end());
  EXPECT_EQ(profile["banner"]["data_base64"], taluvex::admin::base64::encode(image_bytes));
  EXPECT_EQ(audit_actions().back(), "customization.profile_export");

  std::map<std::string, std::string> look;
  // The caps are left out of the comparison, as they are not among the ten settings that the
  // import below applies.
  for (const auto& [key, value] : config_rows()) {
    if (key.starts_with("portal_") && !key.starts_with("portal_bandwidth")) look[key] = value;
  }
  // Turns the box into a fresh one while the program keeps running: new database, audit table set
  // up again so the import can log, and no banners. The cookie from SetUp is still accepted
  // afterwards.
  taluvex::testing::fresh_db();
  taluvex::admin::audit::init_audit_log();
  fs::remove_all(BRANDING);
  EXPECT_EQ(import(text), "/customization?flash=profile_loaded");
  // A key that the import did not restore reads as an empty string here, so it shows up as a
  // mismatch under its own name.
  for (const auto& [key, value] : look) EXPECT_EQ(config_rows()[key], value) << key;
  EXPECT_EQ(banner_files(), std::vector<std::string>{"banner.png"});
  EXPECT_EQ(taluvex::testing::read_file(BRANDING / "banner.png"), image);
  // Ten is the nine fields of the portal section plus the reconnect switch. The banner is not
  // counted.
  EXPECT_EQ(audit_rows().back(), "customization.profile_import|{\"applied\": 10}|10.0.10.50");
}

TEST_F(CustomizationProgram, AnImportTakesWhatAProfileHoldsAndRefusesWhatIsNotOne) {
  put_config("portal_business_name", "Kept");
  const std::string bad = "/customization?error=import_bad_file";
  const std::string loaded = "/customization?flash=profile_loaded";
  // The object is left open on purpose: each case adds its own members and must supply the closing
  // brace.
  const std::string marker = R"({"taluvex_portal_profile": true)";
  const std::string png64 = "iVBORw0KGgo=";  // the PNG signature alone
  // The cases share one database and one banner directory, and run in order. An empty banner skips
  // the directory check; the two unusable images expect the banner.png of the case before them.
  // The outer object counts as a level, so 31 brackets inside it reach the limit of 32 and 32
  // brackets pass it. In the size cases the spaces fill what the marker and the final brace leave,
  // giving exactly 3145728 bytes or one more. The marker counts by truth: 1, "yes" and [0] pass,
  // while false, null and [] do not.
  const struct Case {
    std::string name;
    std::string content;
    std::string location;
    int applied = -1;      // -1: no audit row
    std::string banner{};  // the one file of the banner directory after it
  } cases[] = {
      {"empty", "", bad},
      {"array", "[1, 2]", bad},
      {"bom", "\xef\xbb\xbf" + marker + "}", bad},
      {"not utf-8", marker + R"(, "settings": {"portal_business_name": "caf)" + "\xe9" + "\"}}",
       bad},
      {"marker false", R"({"taluvex_portal_profile": false})", bad},
      {"marker null", R"({"taluvex_portal_profile": null})", bad},
      {"no marker", R"({"settings": {}})", bad},
      {"NaN", marker + R"(, "settings": {"portal_coin_countdown_secs": NaN}})", bad},
      {"3 MiB of [", std::string(std::size_t{3} * 1048576, '['), bad},
      {"33 levels", marker + ", \"x\": " + std::string(32, '[') + std::string(32, ']') + "}", bad},
      {"32 levels", marker + ", \"x\": " + std::string(31, '[') + std::string(31, ']') + "}",
       loaded, 0},
      {"exactly 3 MiB", marker + std::string(3145728 - marker.size() - 1, ' ') + "}", loaded, 0},
      {"one byte more", marker + std::string(3145729 - marker.size() - 1, ' ') + "}",
       "/customization?error=import_too_large"},
      {"marker 1, version text, settings null",
       R"({"taluvex_portal_profile": 1, "version": "two", "settings": null})", loaded, 0},
      {"settings a number", R"({"taluvex_portal_profile": "yes", "settings": 5})", loaded, 0},
      {"settings a list", marker + R"(, "settings": ["portal_theme_color"]})", loaded, 0},
      {"one colour and an extra key",
       marker + R"(, "settings": {"portal_theme_color": "#ABCDEF", "lan_subnet": "10.9.9.0/24"}})",
       loaded, 1},
      {"a refused colour and a kept name",
       marker + R"(, "settings": {"portal_theme_color": "red", "portal_business_name": " Shop "}})",
       loaded, 1},
      {"gif named, png inside",
       marker + R"(, "banner": {"ext": "gif", "data_base64": ")" + png64 + "\"}}", loaded, 0,
       "banner.png"},
      {"neither png nor jpeg", marker + R"(, "banner": {"data_base64": "R0lGODlh"}})", loaded, 0,
       "banner.png"},
      {"bad padding", marker + R"(, "banner": {"data_base64": "iVBORw0KGgo"}})", loaded, 0,
       "banner.png"},
      // How the members are found: only where they belong, the last of a name counting.
      {"a marker deeper down", R"({"x": {"taluvex_portal_profile": true}})", bad},
      {"marker an empty list", R"({"taluvex_portal_profile": []})", bad},
      {"marker a list of one", R"({"taluvex_portal_profile": [0]})", loaded, 0},
      {"settings deeper down",
       marker + R"(, "x": {"settings": {"portal_business_name": "Deep"}},)" +
           R"( "settings": {"y": {"portal_business_name": "Deeper"}}})",
       loaded, 0},
      {"settings given twice",
       marker + R"(, "settings": {"portal_text_color": "#010101"},)" +
           R"( "settings": {"portal_card_color": "#020202"}})",
       loaded, 1},
      {"a setting given as a list", marker + R"(, "settings": {"portal_business_name": ["X"]}})",
       loaded, 0},
      // Long texts: checked whole, wherever their pieces are cut.
      {"settings after 2 MiB of text",
       marker + ", \"pad\": \"" + std::string(std::size_t{2} * 1048576, 'x') +
           R"(", "settings": {"portal_welcome_message": "After the padding"}})",
       loaded, 1},
      {"a long text of escapes and every width of UTF-8",
       marker + ", \"pad\": \"" +
           repeated("a\xc3\xb1\xe2\x82\xac\xf0\x9f\x98\x80\\ud83d\\ude00\\\"\\\\\\/", 20000) +
           "\"}",
       loaded, 0},
      {"a long key", marker + ", \"" + std::string(100000, 'k') + "\": 1}", loaded, 0},
      {"a long text with one bad byte deep in",
       marker + ", \"pad\": \"" + std::string(200000, 'x') + "\xff" + "x\"}", bad},
      {"a long text with a lone surrogate deep in",
       marker + ", \"pad\": \"" + std::string(200000, 'x') + "\\udc00x\"}", bad},
      {"a number of 20,000 digits", marker + ", \"n\": 0." + std::string(20000, '0') + "1}", bad},
      {"a long text never closed", marker + ", \"pad\": \"" + std::string(200000, 'x'), bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t audits = audit_rows().size();
    EXPECT_EQ(import(c.content), c.location);
    const std::vector<std::string> rows = audit_rows();
    // A refused file leaves no audit row, whether it was malformed or too large.
    if (c.applied < 0) {
      EXPECT_EQ(rows.size(), audits);
    } else {
      // An accepted profile is logged even when it applied nothing. The number counts settings
      // actually taken: a refused colour beside a good name gives 1, not 2 and not an error.
      ASSERT_EQ(rows.size(), audits + 1);
      EXPECT_EQ(rows.back(), "customization.profile_import|{\"applied\": " +
                                 std::to_string(c.applied) + "}|10.0.10.50");
    }
    if (!c.banner.empty()) {
      EXPECT_EQ(banner_files(), std::vector<std::string>{c.banner});
    }
  }
  // The final state sums up the cases. "#ABCDEF" was stored in lower case and outlived the later
  // "red"; " Shop " was trimmed and outlived the names given too deep or as a list. The text
  // colour from the first of two settings objects was never stored.
  const std::map<std::string, std::string> rows = config_rows();
  EXPECT_EQ(rows.at("portal_theme_color"), "#abcdef");
  EXPECT_EQ(rows.at("portal_business_name"), "Shop");
  EXPECT_FALSE(rows.contains("lan_subnet"));
  EXPECT_EQ(rows.at("portal_welcome_message"), "After the padding");
  EXPECT_EQ(rows.at("portal_card_color"), "#020202");
  EXPECT_FALSE(rows.contains("portal_text_color"));
  EXPECT_EQ(get_signed("/customization").status, 200);  // still answering after 3 MiB of [

  // A long banner text with its slashes escaped and its lines broken, as some writers give it,
  // decodes whole; of two, the last one counts.
  std::string image = PNG;
  // Since 251 is prime and does not divide 7919, each run of 251 bytes holds every value from 0 to
  // 250 once. A lost or shifted piece would therefore change the result.
  for (std::size_t i = 0; i < 300000; ++i) image += static_cast<char>(i * 7919 % 251);
  std::string text;
  const std::string plain = taluvex::admin::base64::encode({image.begin(), image.end()});
  // Builds the JSON form of the text, not the decoded one: a backslash and an n stand for each
  // line break, the first of them before any data, and each slash gets a backslash. The 300008
  // bytes make 400012 base64 characters before these additions.
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i % 76 == 0) text += "\\n";
    text += plain[i] == '/' ? std::string("\\/") : std::string(1, plain[i]);
  }
  // The first data_base64 holds the JPEG signature, so a reader that took the first of two would
  // leave banner.jpg behind.
  EXPECT_EQ(
      import(marker + R"(, "banner": {"data_base64": "/9j/", "data_base64": ")" + text + "\"}}"),
      loaded);
  EXPECT_EQ(banner_files(), std::vector<std::string>{"banner.png"});
  EXPECT_EQ(taluvex::testing::read_file(BRANDING / "banner.png"), image);

  // A profile banner replaces the live one and drops the staged one.
  ASSERT_EQ(upload_banner("s.jpg", JPG).status, 200);
  EXPECT_EQ(import(marker + R"(, "banner": {"data_base64": "/9j/"}})"), loaded);
  EXPECT_EQ(banner_files(), std::vector<std::string>{"banner.jpg"});
}

TEST_F(CustomizationProgram, ThePreviewIsThePortalsOwnPageWithTheFormsValuesAndNoScript) {
  put_config("portal_theme_color", "#123456");
  put_config("portal_business_name", "Stored Name");
  put_config("device_role", "vendo");
  // The three rates differ in how they earn their place: Base is inactive but locked and is shown,
  // Big is active and is shown, and Off is neither and must not appear.
  exec_sql(
      "DELETE FROM rates; INSERT INTO rates (coins, minutes, validity_minutes, name, active, "
      "locked, created_at, updated_at) VALUES (1, 12, 24, 'Base', 0, 1, 1, 1), "
      "(20, 300, 600, 'Big', 1, 0, 1, 1), (7, 70, 70, 'Off', 0, 0, 1, 1)");
  // Only the label is sent, so the colour and the name have to come from the stored settings.
  const Answer login = get_signed("/customization/preview?label=Drop+a+coin");
  ASSERT_EQ(login.status, 200);
  EXPECT_TRUE(has(login.body, "id=\"login\"")) << login.body;
  EXPECT_TRUE(has(login.body, "--theme: #123456"));
  EXPECT_TRUE(has(login.body, "Stored Name"));
  // The box's rates as its customers see them, and the button the label names.
  EXPECT_TRUE(has(login.body, "<td>1 coin</td><td>12 min</td><td>Base</td>"));
  EXPECT_TRUE(has(login.body, "<td>20 coins</td><td>300 min</td><td>Big</td>"));
  EXPECT_FALSE(has(login.body, "Off</td>"));
  EXPECT_TRUE(has(login.body, "id=\"insert-coin\" class=\"primary\">Drop a coin</button>"));
  // A vendo takes coins itself, so the button for starting at another board is on the page but
  // hidden.
  EXPECT_TRUE(has(login.body, "id=\"board-start\" class=\"primary\" hidden>"));
  // The page is put in lower case first, so a script tag in any mix of capitals would be found.
  EXPECT_FALSE(has(taluvex::text::lower(login.body), "<script"));
  EXPECT_FALSE(has(login.body, "class=\"banner\""));

  // The page name is matched exactly. Anything but "status", such as "Status" with a capital,
  // falls back to the login page.
  EXPECT_TRUE(has(get_signed("/customization/preview?page=status").body, "id=\"status\""));
  EXPECT_TRUE(has(get_signed("/customization/preview?page=Status").body, "id=\"login\""));

  // A server's customers pay at their sub-vendo's board, which shows the rates.
  put_config("device_role", "server");
  const Answer server = get_signed("/customization/preview");
  EXPECT_TRUE(has(server.body, "Rates are shown at the coin box.")) << server.body;
  EXPECT_FALSE(has(server.body, "Big</td>"));
  // The two buttons trade places with the role: the one hidden on a vendo is shown here, and the
  // coin button is hidden.
  EXPECT_TRUE(has(server.body, "id=\"board-start\" class=\"primary\">"));
  EXPECT_TRUE(has(server.body, "id=\"insert-coin\" class=\"primary\" hidden>"));

  // Each value sent stands in for the stored one in this answer alone. The title is escaped, the
  // accent keeps the capitals it was sent with, and the empty bg falls back to another colour
  // instead of emptying the style.
  const Answer sent = get_signed(
      "/customization/preview?title=%3Cb%3ENew%3C/b%3E&accent=%23ABCDEF&bg=&welcome=Hi+all"
      "&countdown=45");
  EXPECT_TRUE(has(sent.body, "&lt;b&gt;New&lt;/b&gt;")) << sent.body;
  EXPECT_TRUE(has(sent.body, "--theme: #ABCDEF"));
  EXPECT_TRUE(has(sent.body, "--bg: #0a0f1c"));
  EXPECT_TRUE(has(sent.body, "Hi all"));
  EXPECT_TRUE(has(sent.body, "data-countdown=\"45\""));

  // Values that would write CSS keep the stored colour, and a countdown out of range the stored
  // one.
  const Answer hostile =
      get_signed("/customization/preview?accent=red;}body{x&card=%23abc&countdown=5");
  EXPECT_TRUE(has(hostile.body, "--theme: #123456")) << hostile.body;
  EXPECT_TRUE(has(hostile.body, "--card: #111827"));
  EXPECT_FALSE(has(hostile.body, "body{x"));
  EXPECT_TRUE(has(hostile.body, "data-countdown=\"30\""));

  ASSERT_EQ(upload_banner("a.png", PNG).status, 200);
  // A staged banner shows in the preview before it is confirmed, through the staging route.
  EXPECT_TRUE(has(get_signed("/customization/preview").body,
                  "src=\"/customization/banner/staging\""));
  // Only the exact value 1 hides the banner; "yes" has no effect.
  EXPECT_FALSE(has(get_signed("/customization/preview?nobanner=1").body, "class=\"banner\""));
  EXPECT_TRUE(has(get_signed("/customization/preview?nobanner=yes").body, "class=\"banner\""));
  ASSERT_EQ(post_signed("/customization/banner/confirm").location(),
            "/customization?flash=banner_applied");
  // Confirming emptied the staging slot, so the same preview now points at the live file.
  EXPECT_TRUE(has(get_signed("/customization/preview").body,
                  "src=\"/customization/banner/active\""));
}

}  // namespace
