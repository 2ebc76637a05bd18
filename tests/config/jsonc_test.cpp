/*
 * Checks the reading of JSON with comments and trailing commas. parse_jsonc takes out what strict
 * JSON does not allow, leaves the contents of strings alone, and returns either an object in its
 * original member order or one of three kinds of error. A table covers the whole path from text to
 * result. drop_trailing_commas is also tested alone, because it accepts more kinds of white space
 * after a comma than the parser does later.
 */
#include "config/jsonc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::config {
namespace {

const std::string kUnclosed = "quillmere.json has a comment that is never closed.";
const std::string kNotObject = "quillmere.json must contain a JSON object.";
// Only a beginning, unlike the two complete sentences above: the parser's description of the
// problem follows it.
const std::string kNotJson = "quillmere.json is not valid JSON: ";

struct Case {
  const char* name;
  std::string text;
  // Either the compact dump of the parsed object, or the error (a prefix for kNotJson).
  std::string object;
  // Empty means that parsing must succeed and object is compared. Otherwise object is not looked
  // at.
  std::string error;
};

TEST(ParseJsonc, Table) {
  const std::vector<Case> cases = {
      {"plain object", R"({"a": 1, "b": [true, null]})", R"({"a":1,"b":[true,null]})", ""},
      {"byte-order mark ignored", "\xEF\xBB\xBF{\"a\":1}", R"({"a":1})", ""},
      {"second byte-order mark refused", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "", kNotJson},
      {"line comments", "// top\n{\"a\": 1, // after\n\"b\": 2}\n// end", R"({"a":1,"b":2})", ""},
      {"line comment at end without newline", "{}// done", "{}", ""},
      {"block comments", "/* head */{\"a\" /* in */: 1}", R"({"a":1})", ""},
      {"block comment over lines", "{\n/* one\n two */ \"a\": 1\n}", R"({"a":1})", ""},
      {"slash star slash does not close itself", "{} /*/ still open", "", kUnclosed},
      {"comment before empty object", "/* x */{}", "{}", ""},
      {"unclosed after object", "{} /* never", "", kUnclosed},
      {"url in string survives", R"({"u": "https://example.com/a//b", "c": "/* not */"})",
       R"({"u":"https://example.com/a//b","c":"/* not */"})", ""},
      {"escaped quote keeps string open", R"({"q": "say \"//hi\"", "n": 1})", R"({"q":"say \"//hi\"","n":1})", ""},
      {"trailing comma in object", "{\"a\": 1,}", R"({"a":1})", ""},
      {"trailing comma in array", "{\"a\": [1, 2, ],\n}", R"({"a":[1,2]})", ""},
      {"trailing comma before comment and newline", "{\"a\": [1, // last\n]}", R"({"a":[1]})", ""},
      {"trailing comma before unicode space", "{\"a\": 1,\xC2\xA0\xE3\x80\x80}", "", kNotJson},
      {"comma in string kept", R"({"a": ",]"})", R"({"a":",]"})", ""},
      {"array of only a comma", "{\"a\": [,]}", "", kNotJson},
      {"object beginning with a comma", "{,}", "", kNotJson},
      {"two commas", "{\"a\": [1,,]}", "", kNotJson},
      {"comma after colon", "{\"a\":,}", "", kNotJson},
      {"slash alone", "{\"a\": 1 / 2}", "", kNotJson},
      {"empty text", "", "", kNotJson},
      {"only comments", "// nothing\n/* here */", "", kNotJson},
      {"empty array", "[]", "", kNotObject},
      {"number", "42", "", kNotObject},
      {"trailing characters", "{} {}", "", kNotJson},
      {"invalid UTF-8 in string", "{\"a\": \"\xFF\"}", "", kNotJson},
      {"non-ASCII kept", "{\"n\": \"caf\xC3\xA9\"}", "{\"n\":\"caf\xC3\xA9\"}", ""},
  };
  for (const auto& c : cases) {
    // All cases share the same checks, so a failure would not say which one it belongs to without
    // this name.
    SCOPED_TRACE(c.name);
    auto parsed = parse_jsonc(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->dump(), c.object);
    } else {
      ASSERT_FALSE(parsed) << parsed->dump();
      // The parser's wording is not fixed by the table, so only the beginning is compared here.
      // The other errors must match in full.
      if (c.error == kNotJson) EXPECT_TRUE(parsed.error().message.starts_with(kNotJson)) << parsed.error().message;
      else EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

// Dropping a comma does not make the text valid. The pass removes the one before a no-break space,
// but the space stays and strict JSON refuses it, which is why the table above expects an error
// for that input.
TEST(ParseJsonc, TrailingCommaPassLooksPastUnicodeWhiteSpace) {
  // Only the comma goes and the bytes around it stay: "[1," with a no-break space and "]" loses
  // one byte. The comma is kept when a value or an invalid byte comes next.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,\xC2\xA0]", "[1\xC2\xA0]"},              // no-break space
      {"{\"a\":1,\xE3\x80\x80\n}", "{\"a\":1\xE3\x80\x80\n}"},  // ideographic space
      {"[\"x\" ,\t]", "[\"x\" \t]"},
      {"[1,\xC2\xA0x]", "[1,\xC2\xA0x]"},            // a value follows: kept
      {"[1 ,\xFF]", "[1 ,\xFF]"},                      // an invalid byte is not space
      {"[\xC3\xA9,]", "[\xC3\xA9]"},                 // after a non-ASCII character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(drop_trailing_commas(in), out) << in;
}

TEST(ParseJsonc, ParserDescriptionNamesLineAndColumnOfStrippedText) {
  // A line comment keeps its line break, so the error stays on line 3.
  auto parsed = parse_jsonc("{\n// c\n\"a\": x}");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message.find("line 3"), std::string::npos) << parsed.error().message;
  // The library puts its own exception tag in front of its messages, and it must not reach the
  // user.
  EXPECT_EQ(parsed.error().message.find("[json.exception"), std::string::npos) << parsed.error().message;
}

TEST(ParseJsonc, KeepsMemberOrder) {
  auto parsed = parse_jsonc(R"({"z": 1, "a": 2, "m": 3})");
  ASSERT_TRUE(parsed);
  // A map sorted by key would give a, m, z here.
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2,"m":3})");
}

}  // namespace
}  // namespace qm::config
