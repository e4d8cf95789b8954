// The settings validators: what each accepts (and its normal form), and the operator message
// of each refusal.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/config/settings_store.hpp"

namespace ss = taluvex::settings_store;
using ss::RawValue;
using ss::Value;

namespace {

// One input and what must come of it. An empty accepted, written {} in the tables, means the input
// is refused, and message is compared in that case alone.
struct Case {
  const char* name;  // which validator
  RawValue raw;
  std::optional<Value> accepted;  // the normal form; none when refused
  std::string message;            // the refusal's message
};

// Maps the short names in the tables to validators. The range and text entries build one with the
// given limits, while the rest are plain functions. An unknown name is recorded as a failure, so a
// typing error in a table does not pass unseen.
ss::Validator validator_named(const std::string& name) {
  if (name == "int 1-10") return ss::validate_int_range(1, 10);
  if (name == "int 10-300") return ss::validate_int_range(10, 300);
  if (name == "text 20") return ss::validate_text(20);
  if (name == "color") return ss::validate_hex_color;
  if (name == "bool") return ss::validate_bool;
  if (name == "optional ipv4") return ss::validate_optional_ipv4;
  if (name == "ipv4") return ss::validate_ipv4;
  if (name == "dns") return ss::validate_dns_upstream;
  if (name == "domains") return ss::validate_walled_garden_domains;
  if (name == "subnet") return ss::validate_lan_subnet;
  if (name == "role") return ss::validate_role;
  if (name == "timezone") return ss::validate_timezone;
  if (name == "iface") return ss::validate_iface;
  ADD_FAILURE() << "no validator " << name;
  return {};
}

// The form in which the store keeps a value.
std::string stored_text(const Value& v) {
  // The branches follow the type held: 42 gives "42", true gives "True", and text stays as it is.
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  return std::get<std::string>(v);
}

// Runs one case through its validator. An accepted value must equal the normal form and must also
// survive a second pass through its stored text: " 7 " gives 7, is stored as "7", and must read as
// 7 again. A refused one must throw a ValidationError with exactly the expected message.
void check(const Case& c) {
  const ss::Validator validate = validator_named(c.name);
  // Names the validator and the input in any failure below, since all cases of a table share the
  // same checking lines.
  SCOPED_TRACE(std::string(c.name) + " with case " + ::testing::PrintToString(c.raw));
  if (c.accepted) {
    const Value got = validate(c.raw);
    EXPECT_EQ(got, *c.accepted);
    // Whatever was accepted must read back the same after being stored.
    EXPECT_EQ(validate(stored_text(got)), got);
    // Ends the accepted case here; what follows expects an exception.
    return;
  }
  try {
    validate(c.raw);
    // Reached when nothing was thrown. It records the failure without leaving the test, so the
    // remaining cases still run.
    ADD_FAILURE() << "accepted";
  } catch (const ss::ValidationError& e) {
    // The whole message is compared, so a change of wording in a validator has to be made in these
    // tables too.
    EXPECT_EQ(e.what(), c.message);
  }
}

Value num(std::int64_t n) { return n; }
Value str(const char* s) { return std::string(s); }
// Makes the text alternative of RawValue explicitly, as form input arrives, so that a literal is
// not taken for another of its types.
RawValue raw(const char* s) { return std::string(s); }
// A RawValue made without content stands for no value given; messages show it as None.
const RawValue missing{};

}  // namespace

// Separates two refusals: text that is no whole number, and a whole number outside the limits. A
// number too large for 64 bits, such as 99999999999999999999, still counts as a number and gets
// the message about the limits.
TEST(SettingValidators, Integers) {
  const std::string between = "must be between 10 and 300";
  // Trimming also removes the no-break space in the second case. The message for a non-integer
  // quotes the input as it came, so ' 12.0 ' keeps its spaces. A double such as 42.9 is cut to 42,
  // but the text "12.0" is refused, and so is a double that is not a number.
  const Case cases[] = {
      {"int 1-10", raw(" 7 "), num(7), ""},
      {"int 1-10", raw("\u00a07\t"), num(7), ""},
      {"int 10-300", raw("+12"), num(12), ""},
      {"int 10-300", raw("10"), num(10), ""},
      {"int 10-300", raw("300"), num(300), ""},
      {"int 10-300", raw("9"), {}, between},
      {"int 10-300", raw("301"), {}, between},
      {"int 10-300", raw("-12"), {}, between},
      {"int 10-300", raw("99999999999999999999"), {}, between},
      {"int 10-300", raw("-99999999999999999999"), {}, between},
      {"int 10-300", raw("12.0"), {}, "must be an integer, got '12.0'"},
      {"int 10-300", raw(""), {}, "must be an integer, got ''"},
      {"int 10-300", raw("abc"), {}, "must be an integer, got 'abc'"},
      {"int 10-300", raw("1e3"), {}, "must be an integer, got '1e3'"},
      {"int 10-300", raw(" 12.0 "), {}, "must be an integer, got ' 12.0 '"},
      {"int 10-300", missing, {}, "must be an integer, got None"},
      // Numbers are truncated, booleans count as 1 and 0.
      {"int 10-300", RawValue(std::int64_t{42}), num(42), ""},
      {"int 10-300", RawValue(42.9), num(42), ""},
      {"int 10-300", RawValue(1e30), {}, between},
      {"int 10-300", RawValue(std::nan("")), {}, "must be an integer, got nan"},
      {"int 1-10", RawValue(true), num(1), ""},
      {"int 1-10", RawValue(false), {}, "must be between 1 and 10"},
  };
  for (const Case& c : cases) check(c);
}

// The limit applies to the trimmed text, so 20 letters with two spaces on either side, 24
// characters in all, still fit. Characters are counted, not bytes.
TEST(SettingValidators, TextsCountCharactersAfterTrimming) {
  const std::string twenty(20, 'x');
  std::string twenty_wide;  // 20 characters, 40 bytes
  // This letter takes two bytes in UTF-8, so a limit counted in bytes would refuse the text after
  // ten of them.
  for (int i = 0; i < 20; ++i) twenty_wide += "\u00f1";
  const std::string too_long = "must be 20 characters or fewer";
  // Spaces inside the text are kept as they are. A blank or missing value is accepted and becomes
  // the empty text.
  const Case cases[] = {
      {"text 20", raw("  Insert Coin \n"), str("Insert Coin"), ""},
      {"text 20", RawValue("  " + twenty + "  "), Value(twenty), ""},
      {"text 20", RawValue(twenty + "x"), {}, too_long},
      {"text 20", RawValue(twenty_wide), Value(twenty_wide), ""},
      {"text 20", RawValue(twenty_wide + "\u00f1"), {}, too_long},
      {"text 20", raw("Mixed  Case inside"), str("Mixed  Case inside"), ""},
      {"text 20", raw(""), str(""), ""},
      {"text 20", missing, str(""), ""},
  };
  for (const Case& c : cases) check(c);
}

// Colours and roles are trimmed, lower-cased and then matched strictly. Booleans are not refused
// in any of the cases here: what is not a known word for true is false.
TEST(SettingValidators, ColoursRolesAndBooleans) {
  const std::string not_colour = "must be a 6-digit hex color like #38bdf8";
  const std::string not_role = "must be 'vendo' or 'server'";
  // The colour needs the hash and exactly six hex digits, so the short form "#abc" and a seventh
  // digit are both refused.
  const Case cases[] = {
      {"color", raw(" #38BDF8 "), str("#38bdf8"), ""},
      {"color", raw("#0a0f1c"), str("#0a0f1c"), ""},
      {"color", raw("38bdf8"), {}, not_colour},
      {"color", raw("#abc"), {}, not_colour},
      {"color", raw("#38bdf8a"), {}, not_colour},
      {"color", raw("#38bdfg"), {}, not_colour},
      {"color", raw("red"), {}, not_colour},
      {"color", raw(""), {}, not_colour},
      {"role", raw(" Server "), str("server"), ""},
      {"role", raw("VENDO"), str("vendo"), ""},
      {"role", raw("router"), {}, not_role},
      {"role", raw(""), {}, not_role},
  };
  for (const Case& c : cases) check(c);

  // Upper and lower case and surrounding spaces make no difference to these words.
  for (const char* on : {"on", "ON", " yes ", "1", "True", "true"}) {
    EXPECT_TRUE(ss::validate_bool(raw(on))) << on;
  }
  // Not just the words for no: "2", "y" and the empty text are false as well, because they are not
  // among the words for true.
  for (const char* off : {"off", "0", "no", "False", "", "2", "y"}) {
    EXPECT_FALSE(ss::validate_bool(raw(off))) << off;
  }
  EXPECT_FALSE(ss::validate_bool(missing));
}

// Covers three validators that differ on blank input: the optional address and the DNS list turn
// it into the empty text, while the plain address refuses it.
TEST(SettingValidators, Addresses) {
  const Case cases[] = {
      {"optional ipv4", raw(" 10.0.10.2 "), str("10.0.10.2"), ""},
      {"optional ipv4", raw("  "), str(""), ""},
      {"optional ipv4", missing, str(""), ""},
      {"optional ipv4",
       raw("256.1.1.1"),
       {},
       "must be a valid IPv4 address like 10.0.10.2 (or blank), got '256.1.1.1'"},
      {"optional ipv4",
       raw(" 10.0.10 "),
       {},
       "must be a valid IPv4 address like 10.0.10.2 (or blank), got '10.0.10'"},
      {"ipv4", raw(" 10.0.10.100 "), str("10.0.10.100"), ""},
      {"ipv4", raw("  "), {}, "must be a valid IPv4 address, got empty"},
      {"ipv4",
       raw("010.0.10.2"),
       {},
       "must be a valid IPv4 address like 10.0.10.100, got '010.0.10.2'"},
      {"ipv4",
       raw("10.0.10.2/24"),
       {},
       "must be a valid IPv4 address like 10.0.10.100, got '10.0.10.2/24'"},
      {"dns", raw("8.8.8.8,1.1.1.1 ,  9.9.9.9"), str("8.8.8.8, 1.1.1.1, 9.9.9.9"), ""},
      {"dns", raw("8.8.8.8,"), str("8.8.8.8"), ""},
      {"dns", raw("1.1.1.1,,1.1.1.1"), str("1.1.1.1, 1.1.1.1"), ""},
      {"dns", raw(" , ,"), str(""), ""},
      {"dns", raw(""), str(""), ""},
      {"dns", raw("1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4"), {}, "at most 3 DNS servers supported, got 4"},
      {"dns",
       raw("8.8.8.8 1.1.1.1"),
       {},
       "invalid DNS IP '8.8.8.8 1.1.1.1': only decimal digits permitted in '8 1'"},
      {"dns",
       raw("8.8.8.8, 010.0.0.1"),
       {},
       "invalid DNS IP '010.0.0.1': leading zeros are not permitted in '010'"},
      {"dns", raw("8.8.8"), {}, "invalid DNS IP '8.8.8': expected 4 octets"},
      {"dns", raw("0.0.0.0"), {}, "invalid DNS IP '0.0.0.0': not a host address (0.0.0.0/8)"},
      {"dns", raw("0.1.2.3"), {}, "invalid DNS IP '0.1.2.3': not a host address (0.0.0.0/8)"},
      {"dns",
       raw("1.1.1.1, 127.0.0.53"),
       {},
       "invalid DNS IP '127.0.0.53': a loopback address, the box itself"},
      {"dns", raw("224.0.0.1"), {}, "invalid DNS IP '224.0.0.1': a multicast address"},
      {"dns", raw("239.255.255.255"), {}, "invalid DNS IP '239.255.255.255': a multicast address"},
      {"dns",
       raw("255.255.255.255"),
       {},
       "invalid DNS IP '255.255.255.255': a reserved or broadcast address"},
      {"dns", raw("240.0.0.1"), {}, "invalid DNS IP '240.0.0.1': a reserved or broadcast address"},
      {"dns", raw("1.0.0.1, 126.255.255.255, 223.255.255.255"),
       str("1.0.0.1, 126.255.255.255, 223.255.255.255"), ""},
  };
  for (const Case& c : cases) check(c);
}

// The list is split at commas and white space, and each item is lower-cased, stripped of leading
// asterisks and then of outer dots. Items left empty are dropped, and a repeated domain keeps its
// first place.
TEST(SettingValidators, WalledGardenDomains) {
  // In the first case "*.Foo.org" becomes "foo.org", "\t.baz.io. " becomes "baz.io", and the
  // second "example.com" falls away. A refusal quotes the item as it was typed, so '*.EXAMPLE.C'
  // keeps its asterisk and capitals. A name without a dot and a numeric address are both refused.
  const Case cases[] = {
      {"domains", raw(" Example.COM, *.Foo.org  bar.net,example.com,\t.baz.io. "),
       str("example.com, foo.org, bar.net, baz.io"), ""},
      {"domains", raw("*., .. ,,***..\t*"), str(""), ""},
      // Dots go only after the asterisks, so an asterisk behind them remains.
      {"domains", raw("..*"), {}, "invalid domain '..*'"},
      {"domains", raw(", a-1.example.ph"), str("a-1.example.ph"), ""},
      {"domains", raw(""), str(""), ""},
      {"domains", raw("example.com localhost"), {}, "invalid domain 'localhost'"},
      {"domains", raw("a_b.com"), {}, "invalid domain 'a_b.com'"},
      {"domains", raw("10.0.0.1"), {}, "invalid domain '10.0.0.1'"},
      {"domains", raw("foo.*.com"), {}, "invalid domain 'foo.*.com'"},
      {"domains", raw("*.EXAMPLE.C"), {}, "invalid domain '*.EXAMPLE.C'"},
  };
  for (const Case& c : cases) check(c);
}

TEST(SettingValidators, LanSubnets) {
  const std::string not_private = "must be a private subnet (10.x, 172.16-31.x, or 192.168.x)";
  const Case cases[] = {
      {"subnet", raw(" 192.168.50.7 "), str("192.168.50.0/24"), ""},
      {"subnet", raw("10.0.10.0/24"), str("10.0.10.0/24"), ""},
      {"subnet", raw("10.0.10.9/255.255.255.0"), str("10.0.10.0/24"), ""},
      {"subnet", raw("10.0.10.9/0.0.0.255"), str("10.0.10.0/24"), ""},
      {"subnet", raw("172.31.5.0/24"), str("172.31.5.0/24"), ""},
      {"subnet", raw("172.32.5.0/24"), {}, not_private},
      {"subnet", raw("8.8.8.0/24"), {}, not_private},
      {"subnet", raw("127.0.0.0/24"), {}, not_private},
      {"subnet", raw("10.1.0.0/16"), {}, "must be a /24 subnet (got /16); the LAN is fixed at /24"},
      {"subnet", raw(" "), {}, "must be a /24 subnet like 192.168.50.0/24, got empty"},
      {"subnet",
       raw(" 10.0.10.300/24 "),
       {},
       "must be a valid /24 subnet like 192.168.50.0/24, got ' 10.0.10.300/24 '"},
      {"subnet",
       raw("10.0.10.0/24/1"),
       {},
       "must be a valid /24 subnet like 192.168.50.0/24, got '10.0.10.0/24/1'"},
      {"subnet",
       raw("10.0.10.0/33"),
       {},
       "must be a valid /24 subnet like 192.168.50.0/24, got '10.0.10.0/33'"},
  };
  for (const Case& c : cases) check(c);
}

// Builds the refusal for a well-formed name that is not in tzdata's list; the name appears in it
// just as it was given.
static std::string unknown(const std::string& zone) {
  return "unknown timezone '" + zone + "' (not in /usr/share/zoneinfo/tzdata.zi)";
}

// The three messages belong to three steps: the characters allowed, then the shape of the path,
// then the list of zones. A name gets the message of the first step it fails, so
// "../../etc/passwd" is refused for its shape before any list matters.
TEST(SettingValidators, Timezones) {
  const std::string bad_chars = "invalid timezone name (only A-Z, a-z, 0-9, /, _, -, +, . allowed)";
  // Two dots are refused as a path part of their own. In "Asia/..Manila" they just begin a longer
  // part, so that name gets as far as the list and is unknown there. "Asia" is a region and not a
  // zone, and a leading or trailing slash also makes a name unknown.
  const Case cases[] = {
      {"timezone", raw(" Asia/Manila "), str("Asia/Manila"), ""},
      {"timezone", raw("UTC"), str("UTC"), ""},
      {"timezone", raw("Etc/GMT+8"), str("Etc/GMT+8"), ""},
      {"timezone", raw(""), {}, "must be an IANA timezone name like Asia/Manila"},
      {"timezone", raw("Asia/Ma nila"), {}, bad_chars},
      {"timezone", raw("Europe/Z\u00fcrich"), {}, bad_chars},
      {"timezone", raw("Asia;rm"), {}, bad_chars},
      {"timezone", raw("Asia/../etc"), {}, "invalid timezone name"},
      {"timezone", raw("../../etc/passwd"), {}, "invalid timezone name"},
      {"timezone", raw("Asia"), {}, unknown("Asia")},
      {"timezone", raw("Asia/..Manila"), {}, unknown("Asia/..Manila")},
      {"timezone", raw("Mars/Olympus"), {}, unknown("Mars/Olympus")},
      // Files under the zone directory that are no zone of tzdata's list.
      {"timezone", raw("localtime"), {}, unknown("localtime")},
      {"timezone", raw("posixrules"), {}, unknown("posixrules")},
      {"timezone", raw("Factory"), {}, unknown("Factory")},
      {"timezone", raw("right/UTC"), {}, unknown("right/UTC")},
      {"timezone", raw("zone.tab"), {}, unknown("zone.tab")},
      {"timezone", raw("./Asia/Tokyo"), {}, unknown("./Asia/Tokyo")},
      {"timezone", raw("/Asia/Tokyo"), {}, unknown("/Asia/Tokyo")},
      {"timezone", raw("Asia/Tokyo/"), {}, unknown("Asia/Tokyo/")},
      // A zone's name only: a word of a zone line that is not its name.
      {"timezone", raw("LMT"), {}, unknown("LMT")},
      {"timezone", raw("d"), {}, unknown("d")},  // the name of a rule line
      {"timezone", raw("Etc/UTC"), str("Etc/UTC"), ""},
      {"timezone", raw("US/Pacific"), str("US/Pacific"), ""},
  };
  for (const Case& c : cases) check(c);
}

// Without tzdata's list there is nothing to look a name up in, so any name of the right form is
// accepted. Mounting needs the privilege to do so, which is why the first step is an ASSERT.
TEST(SettingValidators, AnyWellFormedTimezoneWithoutZoneinfo) {
  // Hide /usr/share for this test only; the sandbox's mount namespace keeps it private.
  ASSERT_EQ(mount("tmpfs", "/usr/share", "tmpfs", 0, "mode=0755"), 0);
  EXPECT_EQ(ss::validate_timezone(raw("Mars/Olympus")), "Mars/Olympus");
  // The check of the path's shape does not need the list and still refuses.
  EXPECT_THROW(ss::validate_timezone(raw("Asia/../etc")), ss::ValidationError);
  // The checks before this are EXPECTs, so a failed comparison still gets here and the directory
  // is uncovered again for the tests that follow.
  ASSERT_EQ(umount2("/usr/share", 0), 0);
  // The same name is refused once the list is back, so its earlier absence must not have been
  // remembered.
  EXPECT_THROW(ss::validate_timezone(raw("Mars/Olympus")), ss::ValidationError);
}

// A name must begin with a letter, of any alphabet, and may go on with digits and a few signs such
// as dot, hyphen, underscore and @. Fifteen characters are accepted and sixteen refused, in line
// with Linux's limit on interface names.
TEST(SettingValidators, InterfaceNames) {
  const std::string bad = "invalid interface name";
  const Case cases[] = {
      {"iface", raw(" eth1 "), str("eth1"), ""},
      {"iface", raw("eth0.10"), str("eth0.10"), ""},
      {"iface", raw("abcdefghijklmno"), str("abcdefghijklmno"), ""},
      {"iface", raw("br-lan_2@eth0"), str("br-lan_2@eth0"), ""},
      {"iface", raw("Wl\u00e4n0"), str("Wl\u00e4n0"), ""},
      {"iface", raw("\u0441\u0435\u0442\u044c1"), str("\u0441\u0435\u0442\u044c1"), ""},
      {"iface", raw("\u7f51\u53611"), str("\u7f51\u53611"), ""},
      {"iface", raw("abcdefghijklmnop"), {}, bad},
      {"iface", raw("1eth"), {}, bad},
      {"iface", raw("_eth"), {}, bad},
      {"iface", raw("eth 1"), {}, bad},
      {"iface", raw("eth/1"), {}, bad},
      {"iface", raw("eth:1"), {}, bad},
      {"iface", raw("eth1\u00d7"), {}, bad},
      {"iface", raw("eth\xff"), {}, bad},
      {"iface", raw(""), {}, bad},
      {"iface", missing, {}, bad},
  };
  for (const Case& c : cases) check(c);
}
