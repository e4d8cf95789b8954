// The Customization page's own text work, in-process: the caps' unit reading, the banner's
// type by its bytes, the preview's script scan and version stamp, and the profile's nesting
// bound; and the preview's answer when the portal's page cannot be rendered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/customization/customization.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/sessions.hpp"
#include "common/web/binder.hpp"
#include "common/web/gate.hpp"
#include "support.hpp"

namespace c = taluvex::admin::customization;

namespace {

// Blanks and capitals don't matter, and a unit other than mbps counts as kbps. Text that is not a
// whole number gives 0. The sign is kept, so range checks are left to the caller. The 20-digit
// value stops at the largest signed 64-bit multiple of 1000, 9223372036854775000, instead of
// wrapping round.
TEST(Customization, ACapIsReadAsAWholeNumberInKbpsOrMbps) {
  const struct {
    const char* value;
    const char* unit;
    const char* kbps;
  } cases[] = {
      {"5", "mbps", "5000"},   {" 5 ", " MbPs ", "5000"}, {"5", "kbps", "5"},
      {"5", "furlongs", "5"},  {"5", "", "5"},            {"", "mbps", "0"},
      {"1.5", "mbps", "0"},    {"abc", "kbps", "0"},      {"-2", "mbps", "-2000"},
      {"+7", "mbps", "7000"},  {"99999999999999999999", "mbps", "9223372036854775000"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c::to_kbps(k.value, k.unit), k.kbps) << k.value << " " << k.unit;
  }
}

// Seven of the eight PNG bytes or two of the three JPEG bytes are not enough, and bytes after a
// full signature are ignored.
TEST(Customization, ABannersTypeComesFromItsFirstBytesAlone) {
  EXPECT_EQ(c::detect_banner_ext(std::string("\x89PNG\r\n\x1a\nrest", 12)), "png");
  EXPECT_EQ(c::detect_banner_ext("\xff\xd8\xff"), "jpg");
  EXPECT_EQ(c::detect_banner_ext(std::string("\x89PNG\r\n\x1a", 7)), std::nullopt);
  EXPECT_EQ(c::detect_banner_ext("\xff\xd8"), std::nullopt);
  EXPECT_EQ(c::detect_banner_ext("GIF89a"), std::nullopt);
  EXPECT_EQ(c::detect_banner_ext(""), std::nullopt);
}

// A tag name must end right after "script", so "scripts" and "script_x" stay. With nested openings
// the first closing tag ends the element, which leaves the later closing tag in the text. An
// element without an end is kept whole.
TEST(Customization, EveryClosedScriptElementGoesAndNothingElse) {
  const struct {
    std::string html;
    std::string stripped;
  } cases[] = {
      {"<p>a</p><script src=\"/x.js\" defer></script><p>b</p>", "<p>a</p><p>b</p>"},
      {"a<SCRIPT>x()</ScRiPt>b<script\ntype=\"t\">\nline\n</script>c", "abc"},
      {"a<script>x</script>b<script>y</script>c", "abc"},
      // Each opening tag pairs with the next closing one.
      {"a<script>x<script>y</script>b</script>c", "ab</script>c"},
      {"a<scripts>keep</scripts>b", "a<scripts>keep</scripts>b"},
      {"a<script_x>keep</script>b", "a<script_x>keep</script>b"},
      {"a<script>x</script>b<script>never closed", "ab<script>never closed"},
      {"a<script", "a<script"},
      {"no scripts at all", "no scripts at all"},
  };
  for (const auto& k : cases) EXPECT_EQ(c::strip_scripts(k.html), k.stripped) << k.html;

  // A large page is one pass, not a deep recursion.
  const std::string big = std::string(std::size_t{8} * 1024 * 1024, 'x') + "<script>" +
                          std::string(std::size_t{4} * 1024 * 1024, 'y') + "</script>";
  EXPECT_EQ(c::strip_scripts(big).size(), std::size_t{8} * 1024 * 1024);
}

// A "v" already after the marker is replaced, not doubled: "v?" becomes "v1.6.16?".
TEST(Customization, TheVersionGoesIntoEveryMarker) {
  EXPECT_EQ(c::stamp_version("<b id=\"ver\">v?</b>", "1.6.16"), "<b id=\"ver\">v1.6.16?</b>");
  EXPECT_EQ(c::stamp_version("<b id=\"ver\"></b><i id=\"ver\">v</i>", "1.6.16"),
            "<b id=\"ver\">v1.6.16</b><i id=\"ver\">v1.6.16</i>");
  EXPECT_EQ(c::stamp_version("<b id=\"version\">x</b>", "1.6.16"), "<b id=\"version\">x</b>");
}

// The outermost object is level 1, so two lists inside it make 3. Closed brackets give their level
// back, and an escaped quote does not end a string.
TEST(Customization, NestingIsCountedOutsideStrings) {
  EXPECT_TRUE(c::nesting_within(R"({"a": [[1]]})", 3));
  EXPECT_FALSE(c::nesting_within(R"({"a": [[[1]]]})", 3));
  EXPECT_TRUE(c::nesting_within(R"({"a": "[[[[[\"[[[["})", 1));
  EXPECT_TRUE(c::nesting_within("[][][][]", 1));
  EXPECT_FALSE(c::nesting_within(std::string(1000000, '['), 32));
}

class Preview : public taluvex::testing::StateDbTest {};

TEST_F(Preview, APortalPageThatCannotBeRenderedGivesTheFixedBody) {
  const taluvex::testing::TempDir portal;
  // The folder holds only a login page, whose section is opened and not closed. Asking for the
  // status page and for the login page thus fails in two different ways.
  taluvex::testing::write_file(portal.path() / "login.html", "<p>{{title}}</p>{{#broken}}");
  taluvex::admin::SessionStore sessions;
  taluvex::admin::Paths paths;
  paths.portal_templates_dir = portal.path();
  taluvex::admin::Program program = taluvex::admin::make_program(paths, {}, sessions);
  const std::string failure =
      "<p style=\"font-family:sans-serif;padding:24px;color:#64748b\">Preview unavailable.</p>";
  for (const char* page : {"status", "login"}) {
    taluvex::web::Request request;
    request.query["page"] = page;
    const taluvex::web::Bound fields;
    taluvex::web::GateHold hold;
    taluvex::admin::Call call{request, fields, hold, program};
    const taluvex::web::Response answer = c::customization_preview(call);
    // The failure is an ordinary 200 page with a fixed text, and no part of the broken template
    // shows in it.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, failure) << page;
  }
}

}  // namespace
