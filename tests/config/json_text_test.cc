/*
 * Covers the JSON reader and the three writers, which differ in layout and key order. The reader
 * tests pin down the accepted values and the exact wording and position of errors. The writer
 * tests fix the text for numbers, strings and containers, since a canonical form is only useful if
 * equal data yields equal text. The last tests go both ways, from value to text and back.
 */
#include "config/json_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/exceptions.h"

namespace kithsail::config {
namespace {

using Json = nlohmann::ordered_json;

TEST(ParseJson, ReadsValuesAndKeepsMemberOrder) {
  Json v = parse_json(" {\"z\": 1, \"a\": [true, false, null], \"m\": \"x\\u00fc\\ud83d\\ude00\"}\n");
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  // The escaped surrogate pair is combined into one character, stored as four bytes of UTF-8.
  EXPECT_EQ(v["m"].get<std::string>(), "x\xc3\xbc\xf0\x9f\x98\x80");
  // A repeated key keeps its first position but takes the last value.
  EXPECT_EQ(parse_json("{\"k\": 1, \"j\": 2, \"k\": 3}").dump(), "{\"k\":3,\"j\":2}");
}

TEST(ParseJson, Numbers) {
  EXPECT_TRUE(parse_json("-12").is_number_integer());
  EXPECT_EQ(parse_json("-12").get<int64_t>(), -12);
  // The largest unsigned 64-bit integer is kept exactly; a double could not hold it.
  EXPECT_EQ(parse_json("18446744073709551615").get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(parse_json("1e2").is_number_float());
  EXPECT_EQ(parse_json("1.5e-3").get<double>(), 1.5e-3);
  // Numbers beyond the range of a double become infinity, and those too small for it become zero,
  // instead of being refused.
  EXPECT_EQ(parse_json("1e400").get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_json("-1e400").get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_json("1e-400").get<double>(), 0.0);
  EXPECT_TRUE(std::isnan(parse_json("NaN").get<double>()));
  EXPECT_EQ(parse_json("Infinity").get<double>(), std::numeric_limits<double>::infinity());
  Json list = parse_json("[NaN, -Infinity, {\"x\": Infinity}]");
  EXPECT_TRUE(std::isnan(list[0].get<double>()));
  EXPECT_EQ(list[1].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(list[2]["x"].get<double>(), std::numeric_limits<double>::infinity());
}

TEST(ParseJson, ErrorsNameWhatAndWhere) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"/home/me", "Expecting value: line 1 column 1 (char 0)"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,\n 2,]", "Expecting value: line 2 column 4 (char 7)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\xc3\xbc\" x", "Extra data: line 1 column 5 (char 4)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: 'x': line 1 column 2 (char 1)"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
      {"\"\\ud800\"", "Unpaired surrogate in \\uXXXX escape: line 1 column 2 (char 1)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.text(), c.reason) << c.text;
    }
  }
  // Very deep nesting has to end in an ordinary exception rather than exhaust the stack.
  EXPECT_THROW(parse_json(std::string(2000, '[')), InvalidValueError);
}

TEST(JsonWriters, NumbersAndStrings) {
  struct Case {
    Json value;
    const char* text;
  };
  // Floats keep a ".0" so that they read back as floats. Exponents are used below 0.0001 and from
  // 1e16 upwards, with at least two digits. Text outside printable ASCII is escaped, and an
  // invalid byte is written as U+FFFD.
  const Case cases[] = {
      {Json(1.0), "1.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.1), "0.1"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "1e-05"},
      {Json(1.5e-7), "1.5e-07"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e+16"},
      {Json(123456789012345680.0), "1.2345678901234568e+17"},
      {Json(1e300), "1e+300"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Json(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {Json(-5), "-5"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json("a/b\"\\\n\x01\x7f"), "\"a/b\\\"\\\\\\n\\u0001\\u007f\""},
      {Json("\xc3\xbc\xf0\x9f\x98\x80"), "\"\\u00fc\\ud83d\\ude00\""},
      {Json("bad\xff"), "\"bad\\ufffd\""},
  };
  for (const auto& c : cases) {
    // Scalars have no layout, so the three writers must agree on them.
    EXPECT_EQ(to_compact_json(c.value), c.text);
    EXPECT_EQ(to_indented_json(c.value), c.text);
    EXPECT_EQ(to_canonical_json(c.value), c.text);
  }
}

TEST(JsonWriters, ContainerLayouts) {
  Json v = parse_json(R"({"z": [1, {}, []], "a": {"y": null, "b": true}})");
  // Compact means a single line, still with a space after each comma and colon.
  EXPECT_EQ(to_compact_json(v), R"({"z": [1, {}, []], "a": {"y": null, "b": true}})");
  // Keys are sorted at each level, while the order of array elements is data and stays.
  EXPECT_EQ(to_canonical_json(v), R"({"a": {"b": true, "y": null}, "z": [1, {}, []]})");
  EXPECT_EQ(to_indented_json(v),
            "{\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"y\": null,\n"
            "    \"b\": true\n"
            "  }\n"
            "}");
  // Sorted maps write the same canonical text as ordered ones.
  EXPECT_EQ(to_canonical_json(nlohmann::json::parse(R"({"b": 1, "a": 2})")), R"({"a": 2, "b": 1})");
}

// Keys sort by the characters they are written as: a key of bytes that are
// not UTF-8 is written as U+FFFD and sorts there, so that the canonical
// text of the text read back is the same.
TEST(JsonWriters, CanonicalOrderFollowsTheWrittenKeys) {
  Json v = Json::object();
  v["\x8a"] = 1;
  v["\xc7\xa4"] = 2;  // U+01E4
  v["\xf0\x9f\x98\x80"] = 3;  // U+1F600
  const std::string canonical = to_canonical_json(v);
  // The order is by code point: 1E4, FFFD, 1F600. Sorting the raw bytes would put the key 8A
  // first, and sorting by UTF-16 units would put D83D before FFFD.
  EXPECT_EQ(canonical, R"({"\u01e4": 2, "\ufffd": 1, "\ud83d\ude00": 3})");
  EXPECT_EQ(to_canonical_json(parse_json(canonical)), canonical);
}

TEST(JsonWriters, ReadBackGivesTheSameValue) {
  // Includes values at the edges of the range, the largest double and the smallest positive one.
  // The comparison is exact, so the writer must give enough digits to recover each bit.
  for (double d : {0.1, 1.0 / 3, 2.5e-300, 1.7976931348623157e308, 5e-324, 123.456}) {
    std::string text = to_compact_json(Json(d));
    EXPECT_EQ(parse_json(text).get<double>(), d) << text;
  }
}

}  // namespace
}  // namespace kithsail::config
