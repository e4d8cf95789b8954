// The abuse posts' parsing in-process: which typed identifiers make a throttle key, and the
// ends of the manual lock's range, over a real state database.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "admin/hardware/abuse_admin.hpp"
#include "common/access/abuse.hpp"
#include "support.hpp"

namespace {

namespace abuse_admin = taluvex::admin::abuse_admin;

// Calls the functions behind the abuse posts directly: one turns typed text into a throttle key or
// nothing, the other locks a key for some minutes and returns the address to redirect to. The
// locks are then read back from the state database through list_locked.
TEST(AbuseKey, TypedIdentifiersBecomeKeysOrNothing) {
  struct Case {
    std::string raw;
    std::optional<std::string> key;
  };
  // Surrounding blanks are dropped and a MAC is lowercased, but nothing else is repaired.
  // "a:bb:cc:dd:ee:ff0" has the 17 characters of a real MAC, so it passes a check of length alone
  // and must fail on its groups.
  const std::vector<Case> cases = {
      {"AA:BB:CC:DD:EE:FF", "mac:aa:bb:cc:dd:ee:ff"},
      {"  aa:Bb:0c:dd:ee:f1\t", "mac:aa:bb:0c:dd:ee:f1"},
      {" 10.0.10.157 ", "ip:10.0.10.157"},
      {"0.0.0.0", "ip:0.0.0.0"},
      {"255.255.255.255", "ip:255.255.255.255"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"10.0.10.256", std::nullopt},
      {"010.0.10.5", std::nullopt},
      {"10.0.10", std::nullopt},
      {"10.0.10.5.1", std::nullopt},
      {"1234.0.10.5", std::nullopt},
      {"10.0. 10.5", std::nullopt},
      {"aa-bb-cc-dd-ee-ff", std::nullopt},
      {"aabbccddeeff", std::nullopt},
      {"aa:bb:cc:dd:ee", std::nullopt},
      {"aa:bb:cc:dd:ee:fg", std::nullopt},
      {"aa:bb:cc:dd:ee:ff:00", std::nullopt},
      {"a:bb:cc:dd:ee:ff0", std::nullopt},
      {"fe80::1", std::nullopt},
      {"mac:aa:bb:cc:dd:ee:ff", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abuse_admin::normalize_abuse_key(c.raw), c.key) << "'" << c.raw << "'";
  }
}

using AbuseLock = taluvex::testing::StateDbTest;

TEST_F(AbuseLock, BothEndsOfTheRangeLockAndTheKeyIsCheckedFirst) {
  // The accepted range is 1 to 1440 whole minutes; the loop below tries 0 and 1441, just outside
  // both ends.
  EXPECT_EQ(abuse_admin::abuse_manual_lock("10.0.10.5", "1", std::nullopt),
            "/abuse?flash=manual_lock");
  EXPECT_EQ(abuse_admin::abuse_manual_lock("10.0.10.6", " 1440 ", std::nullopt),
            "/abuse?flash=manual_lock");
  for (const char* minutes : {"0", "1441", "", "2.5", "ten", "-3"}) {
    EXPECT_EQ(abuse_admin::abuse_manual_lock("10.0.10.7", minutes, std::nullopt),
              "/abuse?error=bad_duration")
        << minutes;
  }
  // Both fields are bad here, and the answer names the identifier.
  EXPECT_EQ(abuse_admin::abuse_manual_lock("10.0.10.300", "0", std::nullopt),
            "/abuse?error=bad_identifier");
  const auto locked = taluvex::abuse::list_locked();
  ASSERT_EQ(locked.size(), 2u);
  EXPECT_EQ(locked[0].key, "ip:10.0.10.6");
  EXPECT_EQ(locked[0].seconds_remaining, 1440 * 60);
  EXPECT_EQ(locked[1].seconds_remaining, 60);
}

}  // namespace
