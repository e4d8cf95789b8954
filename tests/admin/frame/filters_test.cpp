// The formatting the pages apply: minutes as days, hours and minutes, unix times as local
// times (in UTC here), and the short uptime form.
#include "admin/frame/filters.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace filters = taluvex::admin::filters;
using nlohmann::json;

// Null means no duration and gives a dash, while zero and negatives give "0m". Fractions of a
// number are dropped, so 90.9 counts as 90, and 1530 splits into 1440 + 60 + 30, hence "1d 1h
// 30m".
TEST(Filters, DurationWritesTheNonZeroParts) {
  const struct Case {
    json minutes;
    std::string text;
  } cases[] = {
      {nullptr, "\u2014"}, {45, "45m"},         {60, "1h"},        {90, "1h 30m"},
      {1440, "1d"},        {1441, "1d 1m"},     {1500, "1d 1h"},   {1530, "1d 1h 30m"},
      {20160, "14d"},      {90.9, "1h 30m"},    {0, "0m"},         {-5, "0m"},
      {"45", "45m"},       {" 90 ", "1h 30m"},  {true, "1m"},
  };
  for (const Case& c : cases) EXPECT_EQ(filters::format_duration(c.minutes), c.text) << c.minutes;
  // A fraction is refused as text though it passes as a number; words, arrays and objects throw
  // too.
  for (const json& bad : {json("90.5"), json("soon"), json::array(), json::object()}) {
    EXPECT_THROW(filters::format_duration(bad), std::invalid_argument) << bad;
  }
}

TEST(Filters, LocaltimeFormatsUnixTimesAndLeavesTheRestEmpty) {
  // The expected texts are UTC, so the zone is set, and read in by tzset, before the first
  // conversion.
  setenv("TZ", "UTC", 1);
  tzset();
  const struct Case {
    json ts;
    std::string text;
  } cases[] = {
      {1709647629, "2024-03-05 14:07:09"},
      {"1709647629", "2024-03-05 14:07:09"},
      {1709647629.9, "2024-03-05 14:07:09"},
      {0, ""},
      {nullptr, ""},
      {"", ""},
      {false, ""},
      {"yesterday", ""},
      {json::array({1}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(filters::format_localtime(c.ts), c.text) << c.ts;
}

// Negative input floors to day -1: -5 leaves 86395 seconds of that day, "23h 59m", with no day
// shown, and -86400 leaves none, "0m".
TEST(Filters, ShortDurationFloorsIntoThePreviousDay) {
  const struct Case {
    std::int64_t seconds;
    std::string text;
  } cases[] = {
      {0, "0m"},      {90, "1m"},         {3599, "59m"},          {7500, "2h 5m"},
      {93600, "1d 2h"}, {90000, "1d 1h"}, {-5, "23h 59m"},        {-86400, "0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(filters::fmt_duration_short(c.seconds), c.text) << c.seconds;
}
