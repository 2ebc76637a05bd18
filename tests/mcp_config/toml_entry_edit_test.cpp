/*
 * Exercises the functions that add and remove server tables in a TOML config, passing the config
 * as a string and comparing the whole result, so that a changed byte anywhere shows. Fixed cases
 * pin the exact layout and the refusals. A seeded generator then sends mixed texts through parse,
 * insert, parse and remove, each step working on the result of the one before.
 */
#include "plugins/mcp_config/toml_entry_edit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace qm::mcp_config {
namespace {

using json = nlohmann::json;

TEST(InsertTomlBridgeEntry, AppendsAndKeepsTheOldBytesAsPrefix) {
  struct Case {
    std::string in, out;
  };
  // The C++ literal holds four backslashes, which is two in the TOML text and one in the path that
  // the insert is given.
  const std::string table = "[mcp_servers.quillmere]\ncommand = \"C:\\\\bun.exe\"\nargs = [\"/d/mcp-bridge.cjs\"]\n";
  // The new table follows one line feed, even in an empty text. A text without a final line end
  // first gets one, so `model = "x"` is followed by two. Old CRLF endings stay, while the added
  // lines end in a bare line feed. In the last row the entry exists already, and the text comes
  // back unchanged.
  const Case cases[] = {
      {"", "\n" + table},
      {"model = \"x\"", "model = \"x\"\n\n" + table},
      {"# c\r\nmodel = \"x\"\r\n", "# c\r\nmodel = \"x\"\r\n\n" + table},
      {"[mcp_servers.quillmere]\nurl = \"x\"\n", "[mcp_servers.quillmere]\nurl = \"x\"\n"},
  };
  for (const auto& c : cases) {
    auto got = insert_toml_bridge_entry(c.in, "C:\\bun.exe", {"/d/mcp-bridge.cjs"});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.out);
    // The outer value says that the text could be read, the inner one that an entry was found. The
    // last row has only a url, so an entry without a command must be found too.
    auto back = read_toml_bridge_entry(*got);
    ASSERT_TRUE(back && *back);
  }
  // TOML does not let a later header extend an inline table, so appending one here would make the
  // file invalid.
  auto inline_table = insert_toml_bridge_entry("mcp_servers = { a = { url = \"x\" } }\n", "node", {"/b"});
  ASSERT_FALSE(inline_table);
  EXPECT_EQ(inline_table.error().message, "config.toml could not be edited safely");
  auto broken = insert_toml_bridge_entry("a = [", "node", {"/b"});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("line 1"), std::string::npos) << broken.error().message;
}

TEST(InsertTomlServerEntry, QuotedHeaderAndFieldsInOrder) {
  auto got = insert_toml_server_entry("x = 1\n", "docs", {{"command", "npx"}, {"args", json::array({"-y", "pkg"})}});
  ASSERT_TRUE(got);
  // The fields keep the order given: command comes before args, though a container that sorts its
  // keys would swap them.
  EXPECT_EQ(*got, "x = 1\n\n[mcp_servers.\"docs\"]\ncommand = \"npx\"\nargs = [\"-y\",\"pkg\"]\n");
  auto url = insert_toml_server_entry("", "web", {{"url", "https://h/mcp"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "\n[mcp_servers.\"web\"]\nurl = \"https://h/mcp\"\n");
  // Unlike the bridge insert, which returns the text unchanged, a taken name is an error here,
  // even with another url.
  auto again = insert_toml_server_entry(*url, "web", {{"url", "https://h"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "A server named \"web\" already exists");
  // This server has no header line, so a search for headers alone would miss it.
  auto dotted = insert_toml_server_entry("mcp_servers.web.url = \"x\"\n", "web", {{"url", "y"}});
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().message, "A server named \"web\" already exists");
}

TEST(RemoveTomlServerEntry, LineFilter) {
  struct Case {
    // An empty error means the removal must succeed and give `out`; otherwise `out` is not looked
    // at.
    std::string in, out, error = {};
  };
  // A comment between the header and the last key goes with the table, but comments and blank
  // lines after that key stay. Spaces and double quotes in a header still match, and the subtable
  // x.env goes too. In the last two rows x exists in a form that is refused, which is a different
  // answer from not being found.
  const Case cases[] = {
      {"a = 1\n\n[mcp_servers.x]\ncommand = \"c\"\n", "a = 1\n\n"},
      {"[mcp_servers.x]\n# inside\ncommand = \"c\"\n# after\n\n[other]\nk = 1\n", "# after\n\n[other]\nk = 1\n"},
      {"[mcp_servers.y]\nurl = \"u\"\r\n[ mcp_servers . \"x\" ]\r\ncommand = \"c\"\r\n[mcp_servers.x.env]\r\nK = \"v\"\r\n",
       "[mcp_servers.y]\nurl = \"u\"\r\n"},
      {"[mcp_servers.y]\nurl = \"u\"\n", "", "Server not found in this config"},
      {"mcp_servers.x.url = \"u\"\n", "", "config.toml could not be edited safely; edit it by hand"},
      {"[mcp_servers.'x']\nurl = \"u\"\n", "", "config.toml could not be edited safely; edit it by hand"},
  };
  for (const auto& c : cases) {
    auto got = remove_toml_server_entry(c.in, "x");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(TomlEditors, InsertThenRemoveGivesTheOldBytesBackWithOneLineFeed) {
  const std::string text = "# my codex\r\nmodel = \"o\"\r\n\r\n[mcp_servers.a]\r\nurl = \"u\"\r\n";
  auto inserted = insert_toml_bridge_entry(text, "node", {"/d/mcp-bridge.cjs"});
  ASSERT_TRUE(inserted);
  ASSERT_TRUE(inserted->starts_with(text));
  auto removed = remove_toml_server_entry(*inserted, "quillmere");
  ASSERT_TRUE(removed) << removed.error().message;
  // The extra byte is the separator that the insert puts before its table; the removal leaves it
  // in place.
  EXPECT_EQ(*removed, text + "\n");
}

// Generated texts: an insert keeps the old bytes as a prefix and reads back
// with the server; removing it again leaves the old bytes and one line feed.
TEST(TomlEditors, GeneratedTextsRoundTrip) {
  // The standard fixes this generator's sequence for a given seed, and plain `%` keeps the picks
  // the same with every library, so a failing round can be repeated.
  std::mt19937 rng(99);
  const char* lines[] = {"# note", "", "model = \"m\"", "[tui]", "[mcp_servers.a]", "url = \"u\"", "[mcp_servers.b.env]",
                         "K = \"v\"", "n = 3", "[[profiles]]"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::string eol = rng() % 2 ? "\r\n" : "\n";
    int count = static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) text += std::string(lines[rng() % 10]) + eol;
    // Dropping the whole line end matters for CRLF, where removing one byte would leave a lone
    // carriage return.
    if (!text.empty() && rng() % 3 == 0) text.resize(text.size() - eol.size());  // no final line end
    auto before = parse_toml_document(text);
    if (!before) continue;  // a generated text may repeat a table; the reader refuses it
    auto inserted = insert_toml_server_entry(text, "new", {{"command", "c"}, {"args", json::array({"x"})}});
    ASSERT_TRUE(inserted) << text << ": " << inserted.error().message;
    ASSERT_TRUE(inserted->starts_with(text));
    auto after = parse_toml_document(*inserted);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["mcp_servers"]["new"], json::parse(R"({"command":"c","args":["x"]})"));
    auto removed = remove_toml_server_entry(*inserted, "new");
    ASSERT_TRUE(removed) << *inserted << ": " << removed.error().message;
    // The insert completes an unfinished last line, and the removal does not undo that: "n = 3"
    // comes back as "n = 3\n\n", and an empty text as "\n".
    std::string expected = text;
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    EXPECT_EQ(*removed, expected + "\n");
  }
}

}  // namespace
}  // namespace qm::mcp_config
