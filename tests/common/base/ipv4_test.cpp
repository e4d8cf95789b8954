/*
 * Checks IPv4 parsing, formatting, private-range membership and overlap on literal texts. The
 * tests share no state, and parsed results are dereferenced unchecked only where the text must
 * parse.
 */
#include "common/base/ipv4.hpp"

#include <gtest/gtest.h>

namespace ip = taluvex::ipv4;

TEST(Ipv4, AcceptsOnlyCanonicalDottedQuads) {
  for (const char* ok : {"0.0.0.0", "10.0.10.1", "255.255.255.255", "192.168.50.100"}) {
    EXPECT_TRUE(ip::is_valid(ok)) << ok;
    EXPECT_EQ(ip::format(*ip::parse_address(ok)), ok);
  }
  // A leading zero, hex, blanks, a prefix and a trailing line feed are refused too, each with an
  // error text and no address.
  for (const char* bad :
       {"256.1.1.1", "10.0.10", "010.0.10.2", "1.2.3.4.5", "1..2.3", " 1.2.3.4", "1.2.3.4 ",
        "a.b.c.d", "1.2.3.4/24", "0x1.2.3.4", "", "1.2.3.-4", "1.2.3.4\n"}) {
    const auto r = ip::parse(bad);
    EXPECT_FALSE(r.address) << bad;
    EXPECT_FALSE(r.error.empty()) << bad;
  }
}

TEST(Ipv4, ParsesNetworksInEveryForm) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"192.168.50.7/24", "192.168.50.0/24"},
      {"10.0.10.5", "10.0.10.5/32"},
      {"10.1.2.3/255.255.0.0", "10.1.0.0/16"},
      {"10.1.2.3/0.0.0.255", "10.1.2.0/24"},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/255.0.255.0", nullptr},
      {"x/24", nullptr},
  };
  for (const auto& c : cases) {
    const auto n = ip::parse_network(c.in);
    if (c.out) {
      ASSERT_TRUE(n) << c.in;
      EXPECT_EQ(n->to_string(), c.out);
    } else {
      EXPECT_FALSE(n) << c.in;
    }
  }
  // With the flag set, host bits (.5 here) are refused instead of cleared.
  EXPECT_FALSE(ip::parse_network("10.0.10.5/24", true));
}

TEST(Ipv4, KnowsThePrivateRanges) {
  EXPECT_TRUE(ip::is_rfc1918(*ip::parse_network("172.31.5.0/24")));
  EXPECT_FALSE(ip::is_rfc1918(*ip::parse_network("172.32.5.0/24")));
  EXPECT_FALSE(ip::is_rfc1918(*ip::parse_network("8.8.8.0/24")));
  EXPECT_FALSE(ip::is_rfc1918(*ip::parse_network("127.0.0.0/24")));
  EXPECT_FALSE(ip::is_rfc1918(*ip::parse_network("10.0.0.0/7")));
  EXPECT_TRUE(ip::is_rfc1918(*ip::parse_address("192.168.1.1")));
  EXPECT_TRUE(ip::network_of(*ip::parse_address("10.0.10.77"), 24)
                  .contains(*ip::parse_address("10.0.10.1")));
}

TEST(Ipv4, NetworksOverlapWhenOneHoldsTheOther) {
  const ip::Network wide = *ip::parse_network("10.0.0.0/16");
  const ip::Network lan = *ip::parse_network("10.0.10.0/24");
  const ip::Network other = *ip::parse_network("10.1.10.0/24");
  EXPECT_TRUE(wide.overlaps(lan));
  EXPECT_TRUE(lan.overlaps(wide));
  EXPECT_TRUE(lan.overlaps(lan));
  EXPECT_FALSE(lan.overlaps(other));
  EXPECT_FALSE(other.overlaps(wide));
}
