// MAC address forms: the strict canonical form of twelve hex digits, the trimmed lower-case
// form stored MACs are compared in, and the test for nft's own form.
#include "common/base/mac.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mac = taluvex::mac;

// Characters that are not hex digits are dropped wherever they stand, and exactly twelve digits
// must remain: "zaa:zbb:cc:dd:ee:ff" loses both z's and passes, while eleven or thirteen digits
// give nullopt.
TEST(Mac, CanonicalFormFromTwelveHexDigitsWhateverSeparatesThem) {
  const struct {
    const char* raw;
    std::optional<std::string> mac;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},   {" AA-BB-CC-DD-EE-FF\n", "aa:bb:cc:dd:ee:ff"},
      {"aabbccddeeff", "aa:bb:cc:dd:ee:ff"},        {"aabb.ccdd.eeff", "aa:bb:cc:dd:ee:ff"},
      {"zaa:zbb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"}, {"01:23:45:67:89:Ab", "01:23:45:67:89:ab"},
      {"aa:bb:cc:dd:ee:f", std::nullopt},           {"aa:bb:cc:dd:ee:ff:0", std::nullopt},
      // The A and C of the word count as hex digits.
      {"MAC aa:bb:cc:dd:ee:ff", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac::canonical(c.raw), c.mac) << c.raw;
    if (c.mac) {
      EXPECT_EQ(mac::canonical(*c.mac), c.mac) << "the canonical form is its own";
      EXPECT_TRUE(mac::is_canonical(*c.mac));
    }
  }
}

// The trailing no-break space is trimmed as well as the ASCII blank. Nothing is validated or
// regrouped: "AA-BB-CC" keeps its dashes and its short length, so a folded string need not be a
// MAC.
TEST(Mac, FoldedIsTrimmedLowerCaseAndNothingElse) {
  EXPECT_EQ(mac::folded(" AA:BB:CC:DD:EE:FF\u00a0"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(mac::folded("AA-BB-CC"), "aa-bb-cc");
  EXPECT_EQ(mac::folded("  "), "");
}

// Length alone does not decide it: "aa:bb:cc:dd:eeff:" has the right seventeen characters but a
// colon in the wrong place.
TEST(Mac, IsCanonicalOnlyForNftsForm) {
  for (const char* other : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aabbccddeeff",
                            " aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:fg", "aa:bb:cc:dd:ee:f",
                            "aa:bb:cc:dd:ee:ff:", "aa:bb:cc:dd:eeff:", ""}) {
    EXPECT_FALSE(mac::is_canonical(other)) << other;
  }
}

// The bit sits in the second hex digit: 0b and af end in a set bit, 02 and fe do not.
TEST(Mac, GroupAddressesHaveTheFirstOctetsLowBitSet) {
  for (const char* group : {"ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01", "33:33:00:00:00:01",
                            "0b:00:00:00:00:00", "af:00:00:00:00:00"}) {
    EXPECT_TRUE(mac::is_group(group)) << group;
  }
  // The upper-case broadcast address is not reported as a group, so callers must pass the
  // canonical form.
  for (const char* device : {"aa:bb:cc:dd:ee:ff", "00:00:5e:00:00:01", "02:00:00:00:00:00",
                             "fe:ff:ff:ff:ff:ff", "FF:FF:FF:FF:FF:FF", ""}) {
    EXPECT_FALSE(mac::is_group(device)) << device;
  }
}
