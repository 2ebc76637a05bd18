/*
 * Checks the strict parser laid over nlohmann::json. Repeated keys, excess depth and, on request,
 * a byte order mark are refused, each with its own kind of error, and options relax or tighten
 * this per call. The tests parse into both the ordered and the sorted JSON type, since key order
 * has to follow the type asked for. The last test covers a separate function that finds one
 * member's raw text without parsing its value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/strict_json.h"

namespace qm {
namespace {
using Kind = StrictJsonError::Kind;

TEST(StrictJson, RefusesWhatTheLibraryLetsThrough) {
  struct Case {
    const char* text;
    Kind kind;
    const char* message;
    std::vector<std::string> path;
  };
  // The path leads from the root to the repeated key, with array positions written as decimal
  // strings: in the second row the repeated t sits in element 0 of x, giving args, snapshot, x, 0,
  // t.
  const Case cases[] = {
      {R"({"a":1,"a":2})", Kind::DuplicateKey, "duplicate field `a`", {"a"}},
      {R"({"args":{"snapshot":{"heapMb":1,"x":[{"t":1,"t":2}]}}})", Kind::DuplicateKey, "duplicate field `t`",
       {"args", "snapshot", "x", "0", "t"}},
      {R"([[1],[2,{"k":{},"k":[]}]])", Kind::DuplicateKey, "duplicate field `k`", {"1", "1", "k"}},
      {R"({"a":1,})", Kind::Syntax, nullptr, {}},
      {R"({"a":1} x)", Kind::Syntax, nullptr, {}},
      {"\"\xff\"", Kind::Syntax, nullptr, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict<nlohmann::ordered_json>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    // A null message marks the library's own syntax errors, where only the start of the wording is
    // checked and the path is not compared.
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().path, c.path) << c.text;
    } else {
      EXPECT_TRUE(r.error().message.starts_with("parse error")) << r.error().message;
    }
  }
}

TEST(StrictJson, DepthLimitAndByteOrderMark) {
  std::string deep(5, '[');
  deep += std::string(5, ']');
  // Five nested arrays pass with a limit of 5 and fail with 4, so the limit is the greatest depth
  // still allowed.
  EXPECT_TRUE(parse_json_strict<nlohmann::json>(deep, {.max_depth = 5}));
  auto too = parse_json_strict<nlohmann::json>(deep, {.max_depth = 4});
  ASSERT_FALSE(too);
  EXPECT_EQ(too.error().kind, Kind::TooDeep);
  EXPECT_EQ(too.error().message, "recursion limit exceeded");
  // Far deeper than any stack would allow to recurse: refused, not crashed.
  std::string huge(200000, '[');
  EXPECT_EQ(parse_json_strict<nlohmann::json>(huge, {.max_depth = 512}).error().kind, Kind::TooDeep);

  const std::string bom = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_EQ(parse_json_strict<nlohmann::json>(bom, {.refuse_bom = true}).error().kind, Kind::ByteOrderMark);
  auto skipped = parse_json_strict<nlohmann::json>(bom);
  ASSERT_TRUE(skipped);
  EXPECT_EQ((*skipped)["a"], 1);
}

// Readers of files that have always kept the last of two equal keys do so
// still, in the first key's place, and the depth limit holds for them too.
TEST(StrictJson, KeepingTheLastOfARepeatedKey) {
  const StrictJsonOptions keep{.max_depth = 4, .keep_last_duplicate = true};
  auto ordered = parse_json_strict<nlohmann::ordered_json>(R"({"b":1,"a":{"x":[1]},"b":{"c":2},"a":3})", keep);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"b":{"c":2},"a":3})");
  // The inner repeat of k lies within a value that the later outer k replaces, so nothing of it
  // may remain.
  auto sorted = parse_json_strict<nlohmann::json>(R"({"k":[1,{"k":1,"k":[2]}],"k":"last"})", keep);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->dump(), R"({"k":"last"})");
  // The object and its five arrays make six levels against a limit of 4. The excess is in the
  // value of a repeated key, which must be counted like any other.
  auto deep = parse_json_strict<nlohmann::json>(R"({"a":1,"a":[[[[[]]]]]})", keep);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, StrictJsonError::Kind::TooDeep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(StrictJson, KeepsOrderAndIntegersApartFromFloats) {
  // The last number is 2^64 - 1, which fits only an unsigned 64-bit integer. The 1.0 has to stay a
  // float, or it would be written back as 1.
  auto r = parse_json_strict<nlohmann::ordered_json>(R"({"z":1,"a":1.0,"m":-1,"big":18446744073709551615})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"z":1,"a":1.0,"m":-1,"big":18446744073709551615})");
  EXPECT_TRUE((*r)["z"].is_number_integer());
  EXPECT_TRUE((*r)["a"].is_number_float());
  EXPECT_TRUE((*r)["big"].is_number_unsigned());
  auto sorted = parse_json_strict<nlohmann::json>(R"({"z":[1,{"b":null,"a":true}],"a":"x"})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->dump(), R"({"a":"x","z":[1,{"a":true,"b":null}]})");
}

TEST(StrictJson, TopLevelMemberAsWritten) {
  struct Case {
    std::string_view text, key;
    std::optional<std::string_view> found;
  };
  // The answer is the value's exact source text, so numbers keep digits that no numeric type would
  // hold. An id in a nested object or inside a string does not count, a key spelled with an escape
  // does, and an object that is never closed gives nothing.
  const Case cases[] = {
      {R"({"id":123456789012345678901234567890})", "id", "123456789012345678901234567890"},
      {R"({"a":{"id":1},"b":"}\"id\":2","id": -1e300 })", "id", "-1e300"},
      {R"({"\u0069d":[1,{"x":"]"}]})", "id", R"([1,{"x":"]"}])"},
      {R"({"a":1})", "id", std::nullopt},
      {R"([{"id":1}])", "id", std::nullopt},
      {R"({"id":1)", "id", std::nullopt},
      {R"({"id":"a\"b"})", "id", R"("a\"b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(top_level_member_text(c.text, c.key), c.found) << c.text;
}

}  // namespace
}  // namespace qm
