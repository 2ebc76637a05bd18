/*
 * Pins the built-in settings schema as text and as JSON, then checks how it is written to disk.
 * The first test parses the text once and looks up single members in the result, so a failure
 * names the rule that moved. The second runs one folder through three states in order: absent, up
 * to date, and altered by one byte. Each step relies on the file the step before it left behind.
 */
#include "config/settings_schema.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace qm::config {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(SettingsSchema, IsStableDraft07Text) {
  std::string text(settings_schema_text());
  // The ordered JSON type keeps members in source order; the sorting type would print them
  // differently and break the byte comparison below. That comparison also has to come before the
  // lookups, because indexing a missing key with [] inserts a null.
  json schema = json::parse(text);
  // Two-space indentation and a final line feed: re-printing gives the same bytes.
  EXPECT_EQ(schema.dump(2) + "\n", text);
  EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(schema["title"], "Quillmere settings");
  EXPECT_EQ(schema["description"],
            "quillmere.json: adds to, hides or changes what Quillmere detects. Permissions are granted only in "
            "Quillmere's dialogs, never here.");
  EXPECT_FALSE(schema.contains("additionalProperties"));  // unknown top-level members are allowed
  for (const char* section : {"shells", "agentClis", "applications", "app", "terminal", "documents"})
    EXPECT_EQ(schema["properties"][section]["additionalProperties"], false) << section;
  EXPECT_EQ(schema["definitions"]["shell"]["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["applications"]["properties"]["add"]["items"]["properties"]["id"]["pattern"],
            "^[a-z0-9][a-z0-9-]{0,63}$");
  EXPECT_EQ(schema["properties"]["terminal"]["properties"]["scrollback"]["maximum"], 100000);
  EXPECT_EQ(schema["properties"]["launchProfiles"]["items"]["required"].size(), 5u);
  EXPECT_FALSE(schema["properties"]["launchProfiles"]["items"].contains("additionalProperties"));
}

TEST(SettingsSchema, WrittenOnlyWhenItsBytesDiffer) {
  test::TempDir dir;
  // The folder does not exist yet, so the first write must create it as well as the file.
  auto folder = dir / "new-folder";
  auto path = folder / kSchemaFileName;
  EXPECT_EQ(write_schema_file(folder), SchemaWrite::Written);
  EXPECT_EQ(test::read_text(path), settings_schema_text());

  // Unchanged: the file is not touched, its modification time stays.
  timespec old_time[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_time, 0), 0);
  EXPECT_EQ(write_schema_file(folder), SchemaWrite::Unchanged);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  // One byte changed: rewritten.
  std::string changed(settings_schema_text());
  // The text ends in a closing brace and a line feed, so this overwrites the brace. The length
  // stays the same, and a check of size alone would miss the change.
  changed[changed.size() - 2] = ' ';
  test::write_text(path, changed);
  EXPECT_EQ(write_schema_file(folder), SchemaWrite::Written);
  EXPECT_EQ(test::read_text(path), settings_schema_text());
}

}  // namespace
}  // namespace qm::config
