/*
 * Checks what the application's modules add up to once merged: one command table and one set of
 * capabilities. The merged commands are written out as text, a line per command, and compared with
 * a manifest file in the source tree. The other tests cover a name registered by two modules,
 * capabilities that share an identifier, and lookup through the installed table.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "framework/json.h"
#include "lib/modules.h"
#include "support/headless_app.h"

namespace qm::lib {
namespace {

// Builds one manifest line from name, kind and keys, separated by spaces. Keys a and b give "a,b";
// an entry that reads nothing gets "-", so the third column is never blank.
std::string manifest_line(const fw::CommandEntry& e) {
  std::string keys;
  for (const auto& a : e.args) keys += (keys.empty() ? "" : ",") + std::string(a.key);
  return e.name + " " + std::string(fw::kind_name(e.kind)) + " " + (keys.empty() ? "-" : keys);
}

// The merged table against the checked-in manifest: a command renamed, dropped,
// moved to another kind or reading other keys fails here.
TEST(Manifest, MergedCommandsMatchTheCheckedInList) {
  auto table = merge_commands(application_modules());
  ASSERT_TRUE(table) << table.error().message;
  std::string actual;
  for (const auto* e : table->sorted()) actual += manifest_line(*e) + "\n";

  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/tests/lib/command_manifest.txt");
  ASSERT_TRUE(in) << "command_manifest.txt is missing";
  std::string expected, line;
  // Blank lines and lines starting with # are dropped, so the manifest can carry notes. The rest
  // is not sorted here, so the file has to be in the order that sorted() gives.
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') expected += line + "\n";
  EXPECT_EQ(actual, expected);
}

TEST(Manifest, ADuplicateNameAcrossModulesRefuses) {
  auto modules = application_modules();
  // The copy is made before push_back, which may move the modules in memory. Needs a first module
  // with at least one command.
  fw::Module copy{.name = "copy", .commands = {modules.front().commands.front()}};
  modules.push_back(std::move(copy));
  auto table = merge_commands(modules);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message, "command " + modules.front().commands.front().name + " is registered twice");
}

TEST(Manifest, CapabilitiesOfOneIdentifierMerge) {
  auto caps = merge_capabilities(application_modules());
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].identifier, "default");
  EXPECT_EQ(caps[0].windows, (std::vector<std::string>{"main", "detached-*"}));
  // Windows are compared exactly, permissions by presence, so a module may add a permission
  // without breaking this test.
  for (const char* p : {"core:default", "dialog:allow-message", "dialog:allow-open", "dialog:allow-save",
                        "sql:allow-load", "sql:allow-execute", "sql:allow-select", "sql:allow-close"})
    EXPECT_NE(std::find(caps[0].permissions.begin(), caps[0].permissions.end(), p), caps[0].permissions.end()) << p;
}

TEST(Dispatch, UnknownNamesAreLeftToTheFramework) {
  // dispatch_command is given no table by its caller, so the merged one has to be installed before
  // the first request.
  install_command_table(*merge_commands(application_modules()));
  auto h = test::HeadlessApp([](fw::Builder& b) { b.invoke_handler(dispatch_command); });
  for (const char* name : {"Pty_write", "pty_write ", "is_debug "}) {
    auto a = h.invoke(name);
    EXPECT_EQ(a.value, fw::json(std::string("Command ") + name + " not found"));
  }
  EXPECT_EQ(h.invoke("is_debug").value, fw::json(false));
}

}  // namespace
}  // namespace qm::lib
