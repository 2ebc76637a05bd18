/*
 * Checks the editors that add, complete and remove server entries in JSON configuration text
 * without reformatting the rest. The editors return the new text or an error, and check compares
 * either one exactly, so a shifted comma or line break fails. Hand-written cases cover comments,
 * trailing commas, CRLF, escaped and duplicate keys. The last test generates texts from a fixed
 * seed and checks that inserted entries read back and that removing one restores the original
 * bytes.
 */
#include "plugins/mcp_config/json_entry_edit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "integrations/config_write.h"

namespace qm::mcp_config {
using fw::sorted_json;

namespace {

// The source order of the members is lost: sorted_json gives them out by name, so args comes
// before command in the expected texts.
const sorted_json kEntry = sorted_json::parse(R"({"command":"node","args":["/d/mcp-bridge.cjs"],"type":"stdio"})");

struct Case {
  const char* name;
  std::string in;
  std::string out;  // empty: a refusal with `error`
  std::string error = {};
};

// A failed ASSERT leaves this function but not its caller, so a loop over cases goes on with the
// next one. The case name in the messages tells them apart.
void check(const Case& c, const Result<std::string>& got) {
  if (c.out.empty()) {
    ASSERT_FALSE(got) << c.name << ": " << *got;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  } else {
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << c.name;
  }
}

TEST(InsertJsonBridgeEntry, ExactBytes) {
  const std::string e = R"({"args":["/d/mcp-bridge.cjs"],"command":"node","type":"stdio"})";
  const Case cases[] = {
      {"empty text", "  \n", "{\n  \"mcpServers\": {\n    \"quillmere\": {\n      \"args\": [\n        "
                             "\"/d/mcp-bridge.cjs\"\n      ],\n      \"command\": \"node\",\n      \"type\": \"stdio\"\n"
                             "    }\n  }\n}"},
      {"empty root", "{}", "{\n  \"mcpServers\": { \"quillmere\": " + e + " }}"},
      {"root with members, CRLF", "{\r\n  \"theme\": \"dark\"\r\n}\r\n",
       "{\n  \"mcpServers\": { \"quillmere\": " + e + " },\r\n  \"theme\": \"dark\"\r\n}\r\n"},
      {"empty list", "{\"mcpServers\": {}}", "{\"mcpServers\": {\n    \"quillmere\": " + e + "}}"},
      {"list with comments and trailing comma",
       "{\n  // mine\n  \"mcpServers\": {\n    \"a\": {\"url\": \"http://x\"}, /* keep */\n  },\n}",
       "{\n  // mine\n  \"mcpServers\": {\n    \"quillmere\": " + e +
           ",\n    \"a\": {\"url\": \"http://x\"}, /* keep */\n  },\n}"},
      {"escaped key", "{\"mcp\\u0053ervers\": {}}", "{\"mcp\\u0053ervers\": {\n    \"quillmere\": " + e + "}}"},
      {"already there, any value", "{\"mcpServers\": {\"quillmere\": 3}}", "{\"mcpServers\": {\"quillmere\": 3}}"},
      {"not an object", "[1]", "", "config must be an object"},
      {"list not an object", "{\"mcpServers\": null}", "", "mcpServers must be an object"},
      {"only a comment", "// nothing", "", ""},
      // The scanner finds the first occurrence, the parser keeps the later one.
      {"duplicate key", "{\"mcpServers\": {}, \"mcpServers\": {\"a\": {}}}", "",
       "the configuration could not be edited safely"},
  };
  for (const auto& c : cases) {
    auto got = insert_json_bridge_entry(c.in, "mcpServers", kEntry);
    // The empty error in that row is not an expectation. The case is taken out before check, which
    // would compare it with the reader's own message.
    if (std::string(c.name) == "only a comment") {
      EXPECT_FALSE(got);  // the JSON reader's own message
      continue;
    }
    check(c, got);
  }
}

TEST(InsertJsonBridgeEntry, DottedKeyIsOneMember) {
  // The key is not split at the dot: amp with its nested mcpServers stays as it is, and a new
  // top-level member named amp.mcpServers is added in front.
  auto got = insert_json_bridge_entry("{\"amp\": {\"mcpServers\": {}}}", "amp.mcpServers", sorted_json::object());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\n  \"amp.mcpServers\": { \"quillmere\": {} },\"amp\": {\"mcpServers\": {}}}");
}

TEST(MergeJsonBridgeDefaults, AddsOnlyMissingMembersInNameOrder) {
  // Written out of order on purpose of the name-order check: in the "empty entry" case the members
  // come out as a, description, exposure.
  const sorted_json defaults = sorted_json::parse(R"({"exposure":"direct","description":"d","a":1})");
  // Presence alone decides, not type or value, so the user's "mine" and even a 0 are kept. In the
  // first case description exists, so a and exposure are put in front of it, followed by a comma.
  // With nothing missing the text comes back unchanged. The entry must already exist; this
  // function does not create it.
  const Case cases[] = {
      {"adds missing", "{\"mcpServers\": {\"quillmere\": {\"description\": \"mine\"}}}",
       "{\"mcpServers\": {\"quillmere\": {\n    \"a\":1,\"exposure\":\"direct\",\"description\": \"mine\"}}}"},
      {"empty entry", "{\"mcpServers\": {\"quillmere\": {}}}",
       "{\"mcpServers\": {\"quillmere\": {\n    \"a\":1,\"description\":\"d\",\"exposure\":\"direct\"}}}"},
      {"nothing missing", "{\"mcpServers\": {\"quillmere\": {\"a\": 2, \"description\": 0, \"exposure\": 0}}}",
       "{\"mcpServers\": {\"quillmere\": {\"a\": 2, \"description\": 0, \"exposure\": 0}}}"},
      {"no entry", "{\"mcpServers\": {}}", "", "The MCP server must be an object"},
      {"entry not an object", "{\"mcpServers\": {\"quillmere\": []}}", "", "The MCP server must be an object"},
  };
  for (const auto& c : cases) check(c, merge_json_bridge_defaults(c.in, "mcpServers", defaults));
  // The target text is valid here, so the error comes from the defaults being an array.
  auto not_object = merge_json_bridge_defaults("{\"mcpServers\": {\"quillmere\": {}}}", "mcpServers", sorted_json::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "Defaults must be an object");
}

TEST(RemoveJsonServerEntry, ExactBytes) {
  const std::vector<std::string> path = {"mcpServers"};
  // Removing a member also takes one comma, so the list stays valid. The first of several loses
  // the comma after it. For the last one the comma before it goes, even across a comment, so "y":
  // 2, // c becomes "y": 2 // c. A trailing comma after the last member is kept. A list that
  // becomes empty stays in the file. Two lists with the same key are refused, although x occurs in
  // both.
  const Case cases[] = {
      {"only member over lines", "{\"mcpServers\": {\n    \"x\": {\"a\": 1}\n  }\n}", "{\"mcpServers\": {\n  }\n}"},
      {"first of several", "{\"mcpServers\": {\n    \"x\": 1,\n    \"y\": 2\n}}", "{\"mcpServers\": {\n    \"y\": 2\n}}"},
      {"last of several, comment kept", "{\"mcpServers\": {\n  \"y\": 2, // c\n  \"x\": 1\n}}",
       "{\"mcpServers\": {\n  \"y\": 2 // c\n}}"},
      {"trailing comma kept", "{\"mcpServers\": {\"y\": 2, \"x\": 1,}}", "{\"mcpServers\": {\"y\": 2,}}"},
      {"CRLF", "{\r\n \"mcpServers\": {\r\n  \"x\": 1,\r\n  \"y\": 2\r\n }\r\n}",
       "{\r\n \"mcpServers\": {\r\n  \"y\": 2\r\n }\r\n}"},
      {"missing", "{\"mcpServers\": {\"y\": 2}}", "", "Server not found in this config"},
      {"exact name", "{\"mcpServers\": {\"X\": 2}}", "", "Server not found in this config"},
      {"duplicate list", "{\"mcpServers\": {\"x\": 1}, \"mcpServers\": {\"x\": 1, \"z\": 2}}", "",
       "The configuration could not be edited safely"},
  };
  for (const auto& c : cases) check(c, remove_json_server_entry(c.in, path, "x"));
}

TEST(RemoveJsonServerEntry, FollowsAKeyPath) {
  std::string in = R"({"mcpServers": {"x": 1}, "projects": {"/w/a": {"mcpServers": {"x": 1}}}})";
  // The path elements are whole keys, so /w/a is one key despite its slashes. The x in the
  // top-level list has the same name and must stay.
  auto got = remove_json_server_entry(in, {"projects", "/w/a", "mcpServers"}, "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"mcpServers": {"x": 1}, "projects": {"/w/a": {"mcpServers": {}}}})");
}

TEST(InsertJsonServerEntry, ExactBytes) {
  const sorted_json entry = sorted_json::parse(R"({"url":"http://x"})");
  // Unlike the bridge insertion, a name that is already taken is an error here, so an existing
  // server is not mistaken for the new one. Placement is the same: in front of the other members,
  // with the text after it unchanged.
  const Case cases[] = {
      {"empty", "", "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"url\": \"http://x\"\n    }\n  }\n}"},
      {"no key", "{ \"a\": 1 }", "{\n  \"mcpServers\": { \"docs\": {\"url\":\"http://x\"} }, \"a\": 1 }"},
      {"key present", "{\"mcpServers\": {\"b\": {}}}", "{\"mcpServers\": {\n    \"docs\": {\"url\":\"http://x\"},\"b\": {}}}"},
      {"exists", "{\"mcpServers\": {\"docs\": {}}}", "", "A server named \"docs\" already exists"},
      {"not an object", "{\"mcpServers\": []}", "", "mcpServers must be an object"},
      {"root array", "[]", "", "config must be an object"},
  };
  for (const auto& c : cases) check(c, insert_json_server_entry(c.in, "mcpServers", "docs", entry));
}

TEST(JsonEditors, KeepNumberKinds) {
  // Ordinary comparison in the JSON library treats 1 and 1.0 as equal, so same_json has to look at
  // the kind of number too. Signed and unsigned integers still count as the same: parsing gives an
  // unsigned 1, the array below a signed one.
  EXPECT_FALSE(same_json(sorted_json::parse("1"), sorted_json::parse("1.0")));
  EXPECT_TRUE(same_json(sorted_json::parse("{\"a\":[1]}"), sorted_json(sorted_json::object({{"a", sorted_json::array({int64_t{1}})}}))));
}

// Generated texts: every success reads back as expected, and a removal after
// an insert gives the original bytes back.
TEST(JsonEditors, GeneratedTextsRoundTrip) {
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(1234);
  // The line comment piece ends with its own line break; without it the comment would swallow
  // whatever is placed after it.
  const char* pieces[] = {" ", "\n", "\r\n", "  // note\n", "/* c */", "\t"};
  auto blank = [&] { return std::string(pieces[rng() % 6]); };
  const sorted_json entry = sorted_json::parse(R"({"args":["a"],"command":"c"})");
  for (int round = 0; round < 400; ++round) {
    std::string text = "{" + blank();
    int members = static_cast<int>(rng() % 4);
    bool servers = rng() % 2 == 0;
    std::vector<std::string> parts;
    for (int i = 0; i < members; ++i) parts.push_back("\"k" + std::to_string(i) + "\":" + blank() + std::to_string(i));
    if (servers) {
      std::string list = "\"mcpServers\":" + blank() + "{" + blank();
      int n = static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) list += (i ? "," + blank() : "") + "\"s" + std::to_string(i) + "\": {}" + blank();
      // A trailing comma needs a member before it, since {,} is not valid even in this relaxed
      // form. The root object follows the same rule below.
      if (n && rng() % 2) list += ",";
      list += "}";
      // The list may land before, between or after the other members: with two of them there are
      // three possible places.
      parts.insert(parts.begin() + static_cast<long>(rng() % (parts.size() + 1)), list);
    }
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? "," + blank() : "") + parts[i];
    if (!parts.empty() && rng() % 2) text += ",";
    text += blank() + "}";

    // The text has to be readable before any edit, otherwise a failure further down would say
    // nothing about the editors.
    auto before = parse_blanked(integrations::strip_jsonc(text));
    ASSERT_TRUE(before) << text;
    auto inserted = insert_json_server_entry(text, "mcpServers", "new", entry);
    ASSERT_TRUE(inserted) << text << "\n" << inserted.error().message;
    auto after = parse_blanked(integrations::strip_jsonc(*inserted));
    ASSERT_TRUE(after) << *inserted;
    sorted_json expected = *before;
    // Indexing creates mcpServers when the text had none, which matches what the insertion has to
    // do in that case.
    expected["mcpServers"]["new"] = entry;
    EXPECT_TRUE(same_json(*after, expected)) << *inserted;

    // This starts from the original text again, not from the one with "new" in it. Generated lists
    // hold s0 and s1 at most, so the bridge entry is really inserted and not found.
    auto bridged = insert_json_bridge_entry(text, "mcpServers", entry);
    ASSERT_TRUE(bridged) << text;
    auto member = read_json_bridge_member(*bridged, "mcpServers");
    ASSERT_TRUE(member);
    EXPECT_TRUE(same_json(*member, entry));
    // Without a list of its own, the text gains one through the insertion. Removing "new" would
    // leave that list behind empty, so the original bytes could not come back.
    if (servers) {
      auto removed = remove_json_server_entry(*inserted, {"mcpServers"}, "new");
      ASSERT_TRUE(removed) << *inserted;
      auto back = parse_blanked(integrations::strip_jsonc(*removed));
      ASSERT_TRUE(back);
      EXPECT_TRUE(same_json(*back, *before)) << *removed;
      EXPECT_EQ(*removed, text);
    }
  }
}

}  // namespace
}  // namespace qm::mcp_config
