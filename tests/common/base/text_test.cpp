/*
 * Checks the text helpers against exact results, from trimming and quoting to parsing, rounding
 * and splitting. Where many inputs matter, a test walks a local table of input and expected
 * output; outside the repr test itself, a failure prints the input through repr so that invisible
 * characters can be read. The tests share no state and may run in any order.
 */
#include "common/base/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace t = taluvex::text;

TEST(Text, StripRemovesTheWholeWhiteSpaceSet) {
  // The second input is written as joined literals because a hex escape takes every hex digit
  // after it: "\x1fa" would be one escape, not a control character and an "a".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  abc \t\n", "abc"},
      {"\x1c\x1d\x1e\x1f"
       "a b"
       "\x0b\x0c",
       "a b"},
      {"\u00a0\u0085x\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u1680", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"", ""},
      {" \u00a0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t::strip(c.in), c.out) << t::repr(c.in);
}

// Single quotes are the rule; text with only a single quote inside gets double quotes, and text
// with both kinds goes back to single quotes with the inner one escaped.
TEST(Text, ReprQuotesAsTheLogsShowText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"foo", "'foo'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"l1\nl2\r\t", "'l1\\nl2\\r\\t'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"caf\u00e9 \u4e2d", "'caf\u00e9 \u4e2d'"},
      {"\u00a0", "'\\xa0'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::repr(c.in), c.out);
  EXPECT_EQ(t::repr_or_none(std::nullopt), "None");
}

// What a peer sends cannot end a log line or hide an escape of its own.
TEST(Text, EscapeControlsKeepsOutsideTextOnOneLine) {
  // The length 7 is given because the input holds a NUL, which would end a plain literal. Its last
  // two bytes, C2 85, are one code point, hence the single \x85.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AB12 it's \"x\"", "AB12 it's \"x\""},
      {"x\r\n2026-01-01 INFO forged", "x\\r\\n2026-01-01 INFO forged"},
      {"a\\nb", "a\\\\nb"},
      {std::string("\x1b[2K\x00\xc2\x85", 7), "\\x1b[2K\\x00\\x85"},
      {"\xff", "\\xff"},
      {"\u2028caf\u00e9", "\\u2028caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::escape_controls(c.in), c.out) << t::repr(c.in);
}

TEST(Text, ParseIntIsLenientOnlyAboutBlanksAndSign) {
  // Numbers past the 64-bit range stop at its ends instead of failing, so twenty nines give MAX.
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"7", 7},
      {" 7 ", 7},
      {"+12", 12},
      {"-3", -3},
      {"\u00a012\t", 12},
      {"12.0", {}},
      {"", {}},
      {"  ", {}},
      {"1e3", {}},
      {"abc", {}},
      {"+", {}},
      {"--1", {}},
      {"1 2", {}},
      {"99999999999999999999", MAX},
      {"-99999999999999999999", MIN},
      {"\u0661", {}},  // Arabic-Indic digit one: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(t::parse_int(c.in), c.out) << t::repr(c.in);
}

TEST(Text, CutsAndCountsCodePoints) {
  EXPECT_EQ(t::code_point_count("h\u00e9llo\u4e2d"), 6u);
  // The limit counts code points, not bytes: two of them are three bytes here, and the accented
  // letter stays whole.
  EXPECT_EQ(t::cut("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(t::cut("ab", 5), "ab");
  EXPECT_EQ(t::drop_invalid_utf8("a\xff"
                                 "b\xc3"),
            "ab");
}

TEST(Text, RoundsHalfToEvenOnTheBinaryValue) {
  // 45.15 has no exact double and the nearest lies just below it, so it gives 45.1; 45.25 is
  // exact, a true tie, and goes to the even digit.
  EXPECT_DOUBLE_EQ(t::round_to(45150 / 1000.0, 1), 45.1);
  EXPECT_DOUBLE_EQ(t::round_to(45250 / 1000.0, 1), 45.2);
  EXPECT_DOUBLE_EQ(t::round_to(45350 / 1000.0, 1), 45.4);
  EXPECT_DOUBLE_EQ(t::round_to(2.5, 0), 2.0);
}

TEST(Text, FloorDivisionAndModulo) {
  // C++ division would give -3 with remainder -1. Flooring -3.5 gives -4, and -7 - (-4 * 2) leaves
  // 1, so the remainder takes the divisor's sign.
  EXPECT_EQ(t::floor_div(-7, 2), -4);
  EXPECT_EQ(t::floor_mod(-7, 2), 1);
  EXPECT_EQ(t::floor_div(7, 2), 3);
  EXPECT_EQ(t::floor_mod(7, -2), -1);
}

TEST(Text, Splits) {
  EXPECT_EQ(t::split("a||b", '|'), (std::vector<std::string>{"a", "", "b"}));
  // Unlike split, this one drops empty pieces, and a no-break space separates as a plain blank
  // does.
  EXPECT_EQ(t::split_commas_and_space(",a.com, b.org\u00a0c.net,,"),
            (std::vector<std::string>{"a.com", "b.org", "c.net"}));
}

TEST(Text, CountsTakeTheirNounsNumber) {
  EXPECT_EQ(t::count_of(1, "device", "devices"), "1 device");
  EXPECT_EQ(t::count_of(0, "device", "devices"), "0 devices");
  EXPECT_EQ(t::count_of(-1, "coin", "coins"), "-1 coins");
  EXPECT_EQ(t::count_of(3, "coin box", "coin boxes"), "3 coin boxes");
  // A container's size, as the log lines give it.
  EXPECT_EQ(t::count_of(std::size_t{1}, "client", "clients"), "1 client");
  EXPECT_EQ(t::count_of(std::size_t{2}, "client", "clients"), "2 clients");
  EXPECT_EQ(t::noun_for(1, "voucher", "vouchers"), "voucher");
}
