// Hotspot users and profiles in-process: the uptime texts, the field rule of a printed
// user, the grant path of add, print, set and remove, and the profiles.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "api/profiles.hpp"
#include "api/uptime.hpp"
#include "api/users.hpp"
#include "common/access/guest_grants.hpp"
#include "common/base/log.hpp"
#include "support.hpp"

namespace api = taluvex::api;
namespace gg = taluvex::guest_grants;
using taluvex::testing::LogCapture;

namespace {

using Reply = api::Reply;

const Reply DONE = {{"!done"}};

// An error is two sentences, since the trap itself is still followed by !done. Whole replies are
// compared, so a missing or extra sentence fails as well as a wrong message.
Reply trap(const std::string& message) { return {{"!trap", "=message=" + message}, {"!done"}}; }

// Each test starts on a fresh database, so the exact counts of grants and profiles below hold
// whatever ran before.
class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    taluvex::log::setup(true);
    taluvex::testing::fresh_db();
  }
  LogCapture log_;
};

}  // namespace

// Hours are not carried into days and leftover seconds are dropped: 90061 is 25 * 3600 + 60 + 1,
// hence 25h1m. Negative values round down, so the minutes stay positive: -300 is -1 hour plus 3300
// seconds, hence -1h55m.
TEST(Uptime, Format) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0m"},        {59, "0m"},       {300, "5m"},      {3600, "1h0m"},  {5400, "1h30m"},
      {86400, "24h0m"}, {90061, "25h1m"}, {-300, "-1h55m"}, {-59, "-1h59m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(api::format_uptime(seconds), text) << seconds;
}

// A number without a known unit counts as seconds, and units are lower case only: 1H30M gives 1 +
// 30 = 31, and 1.5h gives 1 + 5 * 3600 = 18001. Colon fields are folded by sixties from the left
// with the sign on the first alone, so -1:30 is -60 + 30 = -30. Text that cannot be read gives 0,
// not an error.
TEST(Uptime, Parse) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 0},
      {"  ", 0},
      {"5m", 300},
      {"1h30m", 5400},
      {"1h 30m", 5400},
      {"1 h", 3600},
      {"2d", 172800},
      {"1w", 604800},
      {"90", 90},
      {"1h30", 3630},
      {"1H30M", 31},
      {"1.5h", 18001},
      {"abc", 0},
      {"01:30:00", 5400},
      {"30:00", 1800},
      {"1:30", 90},
      {"1::2", 0},
      {"1:x", 0},
      {" 1 : 30 ", 90},
      {"-1:30", -30},
      {"\xD9\xA3m", 0},  // ARABIC-INDIC DIGIT THREE is no digit here
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(api::parse_uptime(text), seconds) << text;
  // The round trip loses the seconds, as the text ends at minutes: 90061 prints as 25h1m and reads
  // back as 90060.
  for (std::int64_t n : {0, 59, 60, 5400, 90061, 1'000'000}) {
    EXPECT_EQ(api::parse_uptime(api::format_uptime(n)), n / 60 * 60) << n;
  }
  // Seconds past 64 bits, in every form.
  for (const char* text :
       {"9223372036854775808", "153722867280912931m", "99999999999999999999w",
        "9223372036854775807 1", "1:0:0:0:0:0:0:0:0:0:0:0", "0:99999999999999999999"}) {
    // Overflow is told apart from unreadable text, which gives 0. It must be caught in the
    // multiplication (153722867280912931 * 60 is 53 past the maximum), in the sum (the maximum
    // plus 1) and in the folding of colon fields (60 to the 11th is about 3.6e19).
    EXPECT_EQ(api::parse_uptime(text), std::nullopt) << text;
  }
}

TEST(UserFields, DefaultsPropertyListsAndTheFixedFields) {
  gg::Grant g;
  g.ros_id = "*1F";
  g.name = "AB12";
  g.password = "pw";
  g.profile = "default";
  g.limit_uptime_s = 5400;
  g.comment = "";
  g.mac = "aa:bb:cc:dd:ee:ff";
  // An empty property list means the default fields, and the password is not among them.
  EXPECT_EQ(api::grant_to_re(g, {}),
            (api::Sentence{"!re", "=.id=*1F", "=name=AB12", "=profile=default",
                           "=limit-uptime=1h30m", "=comment="}));
  EXPECT_EQ(api::grant_to_re(g, {"limit-uptime"}), (api::Sentence{"!re", "=limit-uptime=1h30m"}));
  // The fields come in the order asked for, a name asked for twice is printed twice, and an
  // unknown name is left out without an error.
  EXPECT_EQ(api::grant_to_re(g, {"limit-uptime", "nonsense", ".id", ".id"}),
            (api::Sentence{"!re", "=limit-uptime=1h30m", "=.id=*1F", "=.id=*1F"}));
  EXPECT_EQ(api::grant_to_re(g, {"password", "server", "mac-address", "uptime", "bytes-in",
                                 "packets-out", "disabled", "dynamic"}),
            (api::Sentence{"!re", "=password=pw", "=server=", "=mac-address=aa:bb:cc:dd:ee:ff",
                           "=uptime=0s", "=bytes-in=0", "=packets-out=0", "=disabled=false",
                           "=dynamic=false"}));
  g.limit_uptime_s = 0;
  EXPECT_EQ(api::grant_to_re(g, {"limit-uptime"}), (api::Sentence{"!re", "=limit-uptime=0m"}));
}

TEST_F(Users, AddPrintSetRemoveOnAGrantSegment) {
  const Reply added = api::user_add(12, {{"name", "Ab12 "},
                                         {"password", "p"},
                                         {"profile", "default"},
                                         {"limit-uptime", "90"},
                                         {"comment", "1m|5|Shop|30m"}});
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(added[0].size(), 2u);
  // Skips the five characters before the id in the reply's second word.
  const std::string id = added[0][1].substr(5);
  EXPECT_TRUE(log_.contains("api: user/add vlan=12 name=Ab12  id=" + id + " uptime=90s"));
  const auto g = gg::get_grant_by_name(12, "Ab12 ");  // stored as sent
  ASSERT_TRUE(g);
  EXPECT_EQ(g->limit_uptime_s, 90);
  // The 1800 seconds are the 30m that ends the comment; the limit-uptime of 90 seconds does not
  // set the expiry.
  EXPECT_EQ(g->expires_at, g->created_at + 1800);

  EXPECT_EQ(api::user_add(12, {{"name", "Ab12 "}}),
            trap("failure: already have user with this name"));
  EXPECT_EQ(api::user_add(12, {{"name", ""}}), trap("missing name"));
  EXPECT_EQ(api::user_add(12, {{"name", "AB12 "}})[0][0], "!done");  // case differs
  EXPECT_EQ(api::user_add(11, {{"name", "Ab12 "}})[0][0], "!done");  // another segment

  // The grant keeps 90 seconds, but the print shows whole minutes only.
  EXPECT_EQ(api::user_print(12, {{"name", "Ab12 "}}, {"limit-uptime"}),
            (Reply{{"!re", "=limit-uptime=1m"}, {"!done"}}));
  EXPECT_EQ(api::user_print(12, {{"name", "ab12 "}}, {}), DONE);
  // An empty name is a filter that matches no grant here, unlike a missing one, which lists the
  // segment.
  EXPECT_EQ(api::user_print(12, {{"name", ""}}, {}), DONE);
  // Two grants, which differ only in case, and the closing !done; the one added on segment 11 must
  // not show.
  EXPECT_EQ(api::user_print(12, {}, {".id"}).size(), 3u);
  EXPECT_EQ(api::user_print(99, {}, {}), DONE);

  EXPECT_EQ(
      api::user_set(
          12, {{".id", id}, {"limit-uptime", "2h"}, {"comment", "x|1|y|60m"}, {"disabled", "no"}}),
      DONE);
  // The log names the fields that were changed; disabled is accepted but changes nothing, so it is
  // not listed.
  EXPECT_TRUE(log_.contains("api: user/set vlan=12 id=" + id + " ['comment', 'limit_uptime_s']"));
  EXPECT_EQ(gg::get_grant_by_name(12, "Ab12 ")->limit_uptime_s, 7200);
  EXPECT_EQ(api::user_set(12, {{".id", id}}), DONE);
  EXPECT_TRUE(log_.contains("api: user/set vlan=12 id=" + id + " []"));
  // An id is looked up within its own segment, so a valid id from segment 12 is unknown on 11.
  EXPECT_EQ(api::user_set(11, {{".id", id}}), trap("no such item (" + id + ")"));
  EXPECT_EQ(api::user_set(12, {{".id", "*VXYZ"}}), trap("no such item (*VXYZ)"));
  EXPECT_EQ(api::user_set(12, {}), trap("no such item"));
  EXPECT_EQ(api::user_set(12, {{".id", id}, {"limit-uptime", "99999999999999999999"}}),
            trap("failure: limit-uptime out of range"));
  // The refused set left the earlier 2h in place.
  EXPECT_EQ(gg::get_grant_by_name(12, "Ab12 ")->limit_uptime_s, 7200);

  EXPECT_EQ(api::user_remove(12, {}), trap("no such item"));
  EXPECT_EQ(api::user_remove(12, {{".id", id}}), DONE);
  // Removing is repeatable: a second remove of the same id also answers done and is logged again,
  // hence the count of 2, whereas a set on an unknown id traps.
  EXPECT_EQ(api::user_remove(12, {{".id", id}}), DONE);
  EXPECT_EQ(log_.count("api: user/remove vlan=12 id=" + id), 2u);
  EXPECT_FALSE(gg::get_grant_by_name(12, "Ab12 "));
}

TEST_F(Users, AddOfAnUptimePast64BitsWritesNothing) {
  EXPECT_EQ(api::user_add(12, {{"name", "X"}, {"limit-uptime", "99999999999999999999w"}}),
            trap("failure: limit-uptime out of range"));
  EXPECT_TRUE(gg::list_grants(12).empty());
}

TEST_F(Users, ProfilesArePrintedIntoBeingAndSet) {
  // Without a name there is nothing to create, so an empty segment stays empty.
  EXPECT_EQ(api::profile_print(12, {}, {}), DONE);
  const Reply first = api::profile_print(12, {{"name", "default"}}, {});
  ASSERT_EQ(first.size(), 2u);
  const std::string id = first[0][1].substr(5);
  EXPECT_EQ(first[0], (api::Sentence{"!re", "=.id=" + id, "=name=default",
                                     "=rate-limit=", "=keepalive-timeout="}));
  // Only the first print of a name creates the profile; a later one must find the same id.
  EXPECT_EQ(api::profile_print(12, {{"name", "default"}}, {}), first);
  EXPECT_EQ(api::profile_set(12, {{".id", id}, {"rate-limit", "1M/2M"}, {"other", "x"}}), DONE);
  EXPECT_TRUE(log_.contains("api: profile/set vlan=12 id=" + id + " ['rate_limit']"));
  EXPECT_EQ(api::profile_print(12, {}, {"rate-limit"}),
            (Reply{{"!re", "=rate-limit=1M/2M"}, {"!done"}}));
  EXPECT_EQ(api::profile_set(12, {{".id", id}}), DONE);
  EXPECT_TRUE(log_.contains("api: profile/set vlan=12 id=" + id + " []"));
  EXPECT_EQ(api::profile_set(13, {{".id", id}}), trap("no such item (" + id + ")"));
  EXPECT_EQ(api::profile_set(12, {}), trap("no such item"));
  // Here an empty name is a name like another and gets its own profile, unlike in user_print,
  // where it matches nothing.
  EXPECT_EQ(api::profile_print(12, {{"name", ""}}, {"name"}),
            (Reply{{"!re", "=name="}, {"!done"}}));
}

// Both threads may find the name absent and try to create it. A new name each round repeats that
// race, and the final count of 5, one per round, shows that no second row was left behind.
TEST_F(Users, TwoConnectionsPrintingANewProfileGetOneId) {
  for (int round = 0; round < 5; ++round) {
    const std::string name = "shared-" + std::to_string(round);
    Reply a, b;
    std::thread ta([&] { a = api::profile_print(12, {{"name", name}}, {".id"}); });
    std::thread tb([&] { b = api::profile_print(12, {{"name", name}}, {".id"}); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 2u);
  }
  EXPECT_EQ(gg::list_profiles(12).size(), 5u);
}
