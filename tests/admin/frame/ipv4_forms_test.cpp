/*
 * Checks which texts pass as a plain IPv4 address and which as an address with a prefix, the
 * second also rewritten with the mask as a prefix length. Both are strict: leading zeros and
 * trailing spaces are refused, not repaired.
 */
#include "admin/frame/ipv4_forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace forms = taluvex::admin::ipv4_forms;

TEST(Ipv4Forms, AddressesAreCanonicalDottedQuads) {
  for (const char* good : {"0.0.0.0", "192.168.1.1", "255.255.255.255", "10.0.10.1"}) {
    EXPECT_TRUE(forms::is_valid_ipv4(good)) << good;
  }
  // Each breaks one rule: a leading zero, an octet over 255, outer spaces, a wrong number of
  // parts, a suffix, or hex.
  for (const char* bad : {"", "192.168.01.1", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "1.2.3",
                          "1.2.3.4.5", "1.2.3.4/24", "0x1.2.3.4", "a.b.c.d", "1..2.3"}) {
    EXPECT_FALSE(forms::is_valid_ipv4(bad)) << bad;
  }
}

TEST(Ipv4Forms, InterfaceAddressesComeOutAsAddressAndPrefix) {
  const struct {
    const char* text;
    std::optional<std::string> normalised;
  } cases[] = {
      {"192.168.1.100/24", "192.168.1.100/24"},          // host bits set pass
      {"192.168.1.100/255.255.255.0", "192.168.1.100/24"},  // netmask
      {"192.168.1.100/0.0.0.255", "192.168.1.100/24"},      // host mask
      {"10.0.0.1/0", "10.0.0.1/0"},
      {"10.0.0.1/32", "10.0.0.1/32"},
      {"192.168.1.100", std::nullopt},  // no "/"
      {"192.168.1.100/33", std::nullopt},
      {"192.168.1.100/", std::nullopt},
      {"192.168.1.100/255.0.255.0", std::nullopt},  // not contiguous
      {"192.168.01.100/24", std::nullopt},
      {"192.168.1.100/2a", std::nullopt},
      {"192.168.1.100/24 ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forms::normalise_cidr(c.text), c.normalised) << c.text;
    // The yes-or-no check must agree with the rewriting: valid exactly when there is a normalised
    // text.
    EXPECT_EQ(forms::is_valid_ipv4_cidr(c.text), c.normalised.has_value()) << c.text;
  }
}
