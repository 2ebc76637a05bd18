// The strict JSON reader: repeated keys, nesting depth, the byte-order mark,
// and integers kept apart from fractions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/strict_json.h"

namespace qm {
namespace {

TEST(StrictJson, RefusesWhatTheLibraryWouldAccept) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", ""},
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"([{"x":[{"y":1,"y":1}]}])", "duplicate key \"y\""},
      {std::string(512, '[') + std::string(512, ']'), ""},
      {std::string(513, '[') + std::string(513, ']'), "nesting deeper than 512"},
      {std::string(200000, '['), "nesting deeper than 512"},
      {"{", "?"},
      {"1 2", "?"},
      {"", "?"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    if (c.error.empty()) EXPECT_TRUE(r) << c.text.substr(0, 40) << ": " << r.error().message;
    else if (c.error == "?") EXPECT_FALSE(r) << c.text;
    else {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(StrictJson, ValuesAndOptions) {
  auto v = parse_ordered_json_strict(R"({"z":1,"a":1.0,"s":"\u00e9","n":null,"big":18446744073709551615,"neg":-1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"z":1,"a":1.0,"s":"é","n":null,"big":18446744073709551615,"neg":-1})");
  EXPECT_TRUE((*v)["z"].is_number_integer());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_EQ(parse_json_strict(R"({"z":1,"a":2})")->dump(), R"({"a":2,"z":1})");

  EXPECT_TRUE(parse_json_strict("\xEF\xBB\xBF{}"));
  EXPECT_EQ(parse_json_strict("\xEF\xBB\xBF{}", {.refuse_byte_order_mark = true}).error().message,
            "byte-order mark not allowed");
  EXPECT_FALSE(parse_json_strict("[[1]]", {.max_depth = 1}));
  EXPECT_TRUE(parse_json_strict("[1]", {.max_depth = 1}));
  EXPECT_FALSE(parse_json_strict(R"("\ud800")"));
}

}  // namespace
}  // namespace qm
