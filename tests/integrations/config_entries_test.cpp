/*
 * Checks that entries can be added to and taken from an agent's configuration without disturbing
 * what the user wrote. The list functions edit the text itself, so comments, spacing and trailing
 * commas survive, and results are compared byte for byte. The hook functions work on parsed JSON
 * instead and recognise their own entries by the script name in the command. Both are tested for
 * repeated use: a second pass changes nothing.
 */
#include "integrations/config_entries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::integrations {
namespace {
using nlohmann::json;

TEST(UpsertConfigListEntry, InsertsTextAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const std::string e = "./quillmere-session.js";
  // A missing list becomes the first member of the object, and a new entry goes directly after the
  // opening bracket, with a comma only if something follows. So "[ ]" keeps its inner space behind
  // the entry, and a "plugin" nested in another object is not taken for the top-level one.
  const Case cases[] = {
      {"{}", "{\n  \"plugin\": [\"./quillmere-session.js\"]}"},
      {"{\n  \"$schema\": \"x\" // keep\n}", "{\n  \"plugin\": [\"./quillmere-session.js\"],\n  \"$schema\": \"x\" // keep\n}"},
      {"{ \"plugin\": [\"./a.js\"], /* c */ }", "{ \"plugin\": [\"./quillmere-session.js\",\"./a.js\"], /* c */ }"},
      {"{ \"plugin\": [ ] }", "{ \"plugin\": [\"./quillmere-session.js\" ] }"},
      {"{\"n\": {\"plugin\": 1}, \"plugin\": []}", "{\"n\": {\"plugin\": 1}, \"plugin\": [\"./quillmere-session.js\"]}"},
      {"{\"plugin\": [\"./quillmere-session.js\"]}", "{\"plugin\": [\"./quillmere-session.js\"]}"},
  };
  for (const auto& c : cases) {
    auto got = upsert_config_list_entry(c.in, "plugin", e);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << c.in;
    auto again = upsert_config_list_entry(*got, "plugin", e);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
  }
  // A value of the wrong type is reported, never overwritten with a list.
  EXPECT_EQ(upsert_config_list_entry("{\"plugin\": \"x\"}", "plugin", e).error().message, "plugins must be an array");
  EXPECT_EQ(upsert_config_list_entry("[]", "plugin", e).error().message, "config must be an object");
  EXPECT_FALSE(upsert_config_list_entry("{", "plugin", e));
  // A leading byte-order mark is read past, as the agent reads it, and kept.
  auto marked = upsert_config_list_entry("\xEF\xBB\xBF{}", "plugin", e);
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_TRUE(marked->starts_with("\xEF\xBB\xBF{\n  \"plugin\": [")) << *marked;
}

TEST(RemoveConfigListEntry, CutsOnlyWhenTheResultIsExactlyExpected) {
  struct Case {
    std::string in, out;
  };
  // An entry leaves with one comma: the one after it when others follow, the one before it when it
  // is last. A sole entry is cut alone, which is why both spaces remain in the second case. A list
  // without the entry, or no such list, succeeds with the text unchanged.
  const Case cases[] = {
      {"{\"plugin\": [\"./a.js\", // a\n \"./q.js\", \"./b.js\" /* b */]}", "{\"plugin\": [\"./a.js\", // a\n \"./b.js\" /* b */]}"},
      {"{\"plugin\": [ \"./q.js\" ]}", "{\"plugin\": [  ]}"},
      {"{\"plugin\": [\"./a.js\", \"./q.js\"]}", "{\"plugin\": [\"./a.js\"]}"},
      {"{\"x\": \"./q.js\", \"plugin\": [\"./q.js\"]}", "{\"x\": \"./q.js\", \"plugin\": []}"},
      {"{\"plugin\": [\"./a.js\",], // c\n}", "{\"plugin\": [\"./a.js\",], // c\n}"},
      {"{\"other\": [\"./q.js\"]}", "{\"other\": [\"./q.js\"]}"},
  };
  for (const auto& c : cases) {
    auto got = remove_config_list_entry(c.in, "plugin", "./q.js");
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // What upsert added comes out again byte for byte.
  for (std::string original : {"{}", "{\n  // c\n  \"a\": 1,\n}\n", "{\"plugin\": [\"./a.js\"]}"}) {
    auto added = upsert_config_list_entry(original, "plugin", "./q.js");
    ASSERT_TRUE(added);
    // For "{}" the whole plugin member has to go, while the fourth case above leaves an empty list
    // in place.
    auto back = remove_config_list_entry(*added, "plugin", "./q.js");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, original);
  }
  // With duplicates the edit is refused, not guessed at.
  auto twice = remove_config_list_entry("{\"plugin\": [\"./q.js\", \"./q.js\"]}", "plugin", "./q.js");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, kUnsafeListEdit);
}

// The command text may sit under "command" or "bash", so the member name is a parameter.
json own(const char* member = "command") { return {{member, "sh '/h/.claude/hooks/quillmere-session.sh' claude"}}; }

TEST(OwnHooks, RemovalKeepsTheUsersEntries) {
  EXPECT_TRUE(is_own_hook_entry(own()));
  EXPECT_TRUE(is_own_hook_entry(own("bash")));
  EXPECT_TRUE(is_own_hook_entry(json{{"command", 1}, {"bash", "quillmere-session.sh"}}));  // one such member is enough
  EXPECT_FALSE(is_own_hook_entry(json{{"command", "echo quillmere"}}));
  EXPECT_FALSE(is_own_hook_entry(json("quillmere-session.sh")));

  json user = {{"command", "echo stop"}};
  // SessionStart holds nothing but an own hook, so its group and then the event disappear. Stop
  // keeps its group for the user's hook, and the stray 7, the group that was already empty and the
  // text value must all survive.
  json doc = {{"version", 1},
              {"hooks",
               {{"SessionStart", json::array({{{"hooks", json::array({own()})}}})},
                {"Stop", json::array({{{"matcher", "x"}, {"hooks", json::array({own(), user})}}, 7})},
                {"Empty", json::array({{{"hooks", json::array()}}})},
                {"Odd", "text"}}}};
  EXPECT_TRUE(remove_own_hooks(doc, HookStyle::Grouped));
  json want = {{"version", 1},
               {"hooks",
                {{"Stop", json::array({{{"matcher", "x"}, {"hooks", json::array({user})}}, 7})},
                 {"Empty", json::array({{{"hooks", json::array()}}})},
                 {"Odd", "text"}}}};
  EXPECT_EQ(doc, want);
  EXPECT_FALSE(remove_own_hooks(doc, HookStyle::Grouped));

  // In this style the entries sit directly in the event's array, without a group around them.
  json plain = {{"version", 1}, {"hooks", {{"sessionStart", json::array({own(), user})}, {"beforeSubmitPrompt", json::array({own("bash")})}}}};
  EXPECT_TRUE(remove_own_hooks(plain, HookStyle::Plain));
  EXPECT_EQ(plain, (json{{"version", 1}, {"hooks", {{"sessionStart", json::array({user})}}}}));
  json only = {{"hooks", {{"a", json::array({own()})}}}};
  EXPECT_TRUE(remove_own_hooks(only, HookStyle::Copilot));
  // The last event is gone, but the "hooks" member itself stays as an empty object.
  EXPECT_EQ(only, (json{{"hooks", json::object()}}));

  // Unexpected shapes count as nothing to remove.
  json not_object = {{"hooks", json::array()}};
  EXPECT_FALSE(remove_own_hooks(not_object, HookStyle::Grouped));
  json list = json::array();
  EXPECT_FALSE(remove_own_hooks(list, HookStyle::Plain));
}

}  // namespace
}  // namespace qm::integrations
