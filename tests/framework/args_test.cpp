/*
 * Checks the exact wording the argument readers produce when JSON does not fit the wanted type,
 * and the sentences built around those messages. The first test runs a table of bad values through
 * the readers and then tries a few good ones at the edges. The second calls the sentence builders
 * directly with plain strings.
 */
#include <gtest/gtest.h>

#include "framework/args.h"
#include "framework/json.h"

namespace qm::fw {

TEST(ArgReaders, MessagesForEachKind) {
  struct Case {
    const char* value;
    std::function<Status(const json&)> read;
    const char* message;
  };
  // The readers return results of different types, so this keeps just the error or an empty
  // success; one table can then hold them all.
  auto as_status = [](auto reader) {
    return [reader](const json& v) -> Status {
      auto r = reader(v);
      if (!r) return fail(r.error());
      return {};
    };
  };
  const Case cases[] = {
      {"65536", as_status(read_u16), "invalid value: integer `65536`, expected u16"},
      {"-1", as_status(read_u16), "invalid value: integer `-1`, expected u16"},
      {"80.5", as_status(read_u16), "invalid type: floating point `80.5`, expected u16"},
      {"\"80\"", as_status(read_u16), "invalid type: string \"80\", expected u16"},
      {"null", as_status(read_u16), "invalid type: null, expected u16"},
      {"5", as_status(read_text), "invalid type: integer `5`, expected a string"},
      {"true", as_status(read_text), "invalid type: boolean `true`, expected a string"},
      {"{}", as_status(read_text), "invalid type: map, expected a string"},
      {"\"yes\"", as_status(read_bool), "invalid type: string \"yes\", expected a boolean"},
      {"\"a\"", as_status(read_text_list), "invalid type: string \"a\", expected a sequence"},
      {"[\"a\", 1]", as_status(read_text_list), "invalid type: integer `1`, expected a string"},
      {"[[\"a\"]]", as_status(read_text_pairs), "invalid length 1, expected a tuple of size 2"},
      {"[\"a\"]", as_status(read_text_pairs), "invalid type: string \"a\", expected a tuple of size 2"},
      {"4294967296", as_status(read_u32), "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = c.read(json::parse(c.value));
    // ASSERT stops here on an unexpected success, because the next line reads r.error().
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message, c.message) << c.value;
  }
  // 65535 and 0 are the ends of the u16 range and must pass; the table shows 65536 and -1 failing
  // just outside it.
  EXPECT_EQ(*read_u16(json(65535)), 65535);
  EXPECT_EQ(*read_u16(json(0)), 0);
  auto pairs = read_text_pairs(json::parse(R"([["A","1"],["B",""]])"));
  ASSERT_TRUE(pairs);
  // The second pair has an empty value, which counts as a full pair: only the number of elements
  // matters, not their content.
  EXPECT_EQ(pairs->at(1).first, "B");
}

TEST(ArgReaders, FrameworkSentences) {
  EXPECT_EQ(missing_key_error("pty_resize", "cols"), "command pty_resize missing required key cols");
  EXPECT_EQ(invalid_args_error("pty_resize", "cols", "m"), "invalid args `cols` for command `pty_resize`: m");
  EXPECT_EQ(state_not_managed_error("scheduled_tasks_list", "state"),
            "state not managed for field `state` on command `scheduled_tasks_list`. You must call `.manage()` before "
            "using this command");
}

}  // namespace qm::fw
