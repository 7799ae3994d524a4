/*
 * Pins the exact text JsonQuote, JsonArray and JsonObject produce: escapes for control and invalid
 * bytes, member order, value types and the empty cases.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

namespace tarnby {
namespace {

TEST(JsonTextTest, QuoteEscapesWhatJsonForbidsAndKeepsUtf8) {
  const struct {
    std::string text, json;
  } cases[] = {
      {"", "\"\""},
      {"plain /path", "\"plain /path\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x92\xbe", "\"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x92\xbe\""},
      // Not UTF-8: Latin-1 ü, a lone continuation byte, a cut-off sequence, an overlong "/".
      {"\xfc \x80 \xe2\x82 \xc0\xaf", "\"\\u00fc \\u0080 \\u00e2\\u0082 \\u00c0\\u00af\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
  };
  // c.text is streamed into the failure message so a failing case shows its input.
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.text), c.json) << c.text;
}

TEST(JsonTextTest, ObjectKeepsOrderAndTypes) {
  // Each Add returns the object itself, so calls chain; the const char* overload keeps "a\"b" a
  // string, since without it the pointer would convert to bool.
  EXPECT_EQ(JsonObject()
                .Add("Name", "a\"b")
                .Add("Skip", true)
                .Add("DaysOfWeek", 65)
                .AddRaw("entries", JsonArray({"x", "y"}))
                .Text(),
            "{\"Name\": \"a\\\"b\", \"Skip\": true, \"DaysOfWeek\": 65, \"entries\": [\"x\", \"y\"]}");
  // With no members, both builders still give valid empty JSON.
  EXPECT_EQ(JsonObject().Text(), "{}");
  EXPECT_EQ(JsonArray({}), "[]");
}

}  // namespace
}  // namespace tarnby
