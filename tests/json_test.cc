/*
 * Pins the exact text of the JSON layer: single numbers and quoted strings through free functions,
 * then a nested document built call by call in a JsonWriter. The writer gathers text and keeps an
 * error as calls arrive, and the tests read both after the last End call. Comparison is byte for
 * byte, so indentation, escape spelling and exponent form are all fixed here.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// Plain decimals run from 1e-6 to 1e20 and exponents take over outside: 9.99e-7 stays as it is and
// 1e21 gains a plus sign.
TEST(JsonNumberTest, ShortestTextInTheRightNotation) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},        {25, "25"},
      {-21.333333333333332, "-21.333333333333332"},
      {0.1, "0.1"},       {1e-6, "0.000001"},  {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},     {1.5e-10, "1.5e-10"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {1.25e300, "1.25e+300"}, {5964.0, "5964"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonNumber(c.v), c.want) << c.v;
}

TEST(JsonQuoteTest, HtmlSafeEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\n\r\t\b\x01\x1f", "\"\\n\\r\\t\\u0008\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"ok\xff\xfe", "\"ok\\ufffd\\ufffd\""},
      {"零时长样本，含末样本", "\"零时长样本，含末样本\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, IndentedLayout) {
  JsonWriter w;
  w.BeginArray();
  w.BeginObject();
  w.Key("Path");
  w.String("a.mp4");
  w.Key("Layout");
  w.BeginArray();
  w.String("moov@1(2)");
  w.EndArray();
  w.Key("Empty");
  w.BeginArray();
  w.EndArray();
  w.Key("Hist");
  w.BeginObject();
  w.EndObject();
  w.Key("Defects");
  w.Null();
  w.Key("Ok");
  w.Bool(true);
  w.EndObject();
  w.EndArray();
  EXPECT_EQ(w.text(),
            "[\n"
            "  {\n"
            "    \"Path\": \"a.mp4\",\n"
            "    \"Layout\": [\n"
            "      \"moov@1(2)\"\n"
            "    ],\n"
            "    \"Empty\": [],\n"
            "    \"Hist\": {},\n"
            "    \"Defects\": null,\n"
            "    \"Ok\": true\n"
            "  }\n"
            "]");
  EXPECT_TRUE(w.error().ok());
}

TEST(JsonWriterTest, NonFiniteNumbersFail) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* message;
  } cases[] = {{inf, "json: unsupported value: +Inf"},
               {-inf, "json: unsupported value: -Inf"},
               {std::nan(""), "json: unsupported value: NaN"}};
  for (const Case& c : cases) {
    JsonWriter w;
    w.BeginArray();
    w.Double(1);
    w.Double(c.v);
    // The first error must stick: in the +Inf case this value is -Inf, yet the message still names
    // +Inf.
    w.Double(-c.v);
    w.EndArray();
    EXPECT_EQ(w.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tavrel
