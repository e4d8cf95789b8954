// The exact JSON texts: separators, member order and raw UTF-8.
#include "common/base/json_text.hpp"

#include <gtest/gtest.h>

#include "common/base/json.hpp"

// ordered_json keeps insertion order; the plain nlohmann::json sorts its keys and would put
// accepted before slot_on.
TEST(JsonText, WritesPythonStyleSeparatorsInOrder) {
  nlohmann::ordered_json j;
  j["slot_on"] = false;
  j["accepted"] = 12;
  j["rejected"] = 3;
  EXPECT_EQ(taluvex::json_text::dumps(j), R"({"slot_on": false, "accepted": 12, "rejected": 3})");
  nlohmann::ordered_json k = {{"n", "caf\u00e9 \"q\"\n"},
                              {"l", {1, nullptr, "x"}},
                              {"o", nlohmann::ordered_json::object()}};
  // The quotes and line feed are escaped while the accented letter stays unescaped, and the empty
  // object gets no inner space.
  EXPECT_EQ(taluvex::json_text::dumps(k),
            "{\"n\": \"caf\u00e9 \\\"q\\\"\\n\", \"l\": [1, null, \"x\"], \"o\": {}}");
}
