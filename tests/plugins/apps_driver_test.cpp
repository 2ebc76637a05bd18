// The app list end to end: desktop entries in a temp XDG data folder, a
// manifest row with an MCP command line, the user's "hide" and "add".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Checks which applications the driver lists when desktop entries, a plugin manifest and user
// settings all contribute. The test writes these sources into a sandbox, starts the driver with an
// environment that points at them, and then asks for the list, a window and two status answers.
// The programs only have to be found and be executable, so each one is a script that exits at
// once.
void write_program(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_text(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), 0755);
}

TEST(AppsDriver, ListStatusAndRefusal) {
  DriverSandbox sandbox;
  fs::path bin = sandbox.root / "bin", data = sandbox.root / "data";
  // There is a `sketcher` beside `sketcher-mcp` but no `lonely` beside `lonely-mcp`, and that
  // difference decides which manifest row is listed.
  for (const char* name : {"painter", "sketcher", "sketcher-mcp", "lonely-mcp"}) write_program(bin / name);
  fs::create_directories(data / "applications");
  auto entry = [&](const std::string& file, const std::string& body) {
    write_text(data / "applications" / file, "[Desktop Entry]\nType=Application\n" + body);
  };
  entry("painter.desktop", "Name=Painter\nExec=painter %f\nX-Quillmere-ProgId=Painter.Application\n");
  entry("easel.desktop", "Name=Easel\nExec=" + (bin / "painter").string() + "\nX-Quillmere-ProgId=Easel.Application.3\n");
  entry("hidden-one.desktop", "Name=Gone\nExec=painter\nX-Quillmere-ProgId=Gone.Application\n");
  entry("shell.desktop", "Name=Shell\nExec=painter\nX-Quillmere-ProgId=Shell.Application\n");
  // This program is not among those written above, so the entry is dropped; the next entry is
  // dropped for declaring no program id.
  entry("missing.desktop", "Name=Missing\nExec=not-installed\nX-Quillmere-ProgId=Missing.Application\n");
  entry("plain.desktop", "Name=Plain\nExec=painter\n");
  ojson manifest = {{"plugins",
                     {{{"id", "sketcher"}, {"name", "Sketcher"}, {"localApp", true}, {"mcp", "sketcher-mcp --stdio"}},
                      {{"id", "lonely"}, {"name", "Lonely"}, {"localApp", true}, {"mcp", "lonely-mcp"}}}}};
  write_text(sandbox.root / "plugins.json", manifest.dump());
  fs::create_directories(sandbox.folder);
  // Hide entries match ids exactly: "gone" removes its application, while "PAINTER" leaves
  // `painter` in the list. The added row "Bad" is dropped for the capital letter in its id.
  ojson settings = {{"applications",
                     {{"hide", {"gone", "PAINTER"}},
                      {"add",
                       {{{"id", "notes"}, {"name", "Notes"}, {"progId", "Notes.Application"},
                         {"executable", (bin / "painter").string()}},
                        {{"id", "Bad"}, {"name", "Bad"}, {"progId", "Bad.Application"},
                         {"executable", (bin / "painter").string()}}}}}}};
  write_text(sandbox.folder / "quillmere.json", settings.dump());
  std::string path = bin.string() + ":/usr/bin:/bin";
  // DISPLAY is removed so that opening a window has to fail in a known way, whatever the test
  // computer offers.
  DriverClient driver(sandbox.options({{"XDG_DATA_HOME", data.string()},
                                       {"XDG_DATA_DIRS", (sandbox.root / "none").string()},
                                       {"PATH", path},
                                       {"DISPLAY", std::nullopt},
                                       {"QUILLMERE_TEST_PLUGINS", (sandbox.root / "plugins.json").string()}}));
  ojson listed = driver.call("apps_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 4u) << listed.dump();
  std::vector<std::string> ids;
  for (const auto& app : listed["ok"]) ids.push_back(app["id"]);
  // Discovered applications come before those the user added, which is why "notes" is last
  // although it would sort ahead of "painter". The id "easel" is the first part of its program id,
  // in lower case and without the version.
  EXPECT_EQ(ids, (std::vector<std::string>{"easel", "painter", "sketcher", "notes"}));
  EXPECT_EQ(listed["ok"][0], (ojson{{"id", "easel"}, {"name", "Easel"}, {"progId", "Easel.Application.3"},
                                    {"executable", (bin / "painter").string()}}));
  // The listed program is the application itself, not the MCP server named in the manifest row.
  EXPECT_EQ(listed["ok"][2]["executable"], (bin / "sketcher").string());
  EXPECT_EQ(listed["ok"][2]["progId"], "");

  EXPECT_EQ(driver.call("app_window_open", {{"appId", "easel"}})["error"], "Application windows need an X11 display.");
  // There is no display for this call either, yet the error is about the calling window, so that
  // check comes before the display check.
  EXPECT_EQ(driver.call("app_window_open", {{"appId", "easel"}}, "doc-1")["error"],
            "Only the main app window can manage file access.");

  ojson refused = driver.call("apps_list", ojson::object(), "doc-1");
  EXPECT_EQ(refused["error"], "Only the main app window can manage file access.");

  ojson status = driver.call_driver("local-app-status", {{"catalogueId", "sketcher"}});
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["driver"], "mcp");
  EXPECT_EQ(status["ok"]["message"],
            "Installed. Agents use it through its own MCP server; its window opens in a pane beside the terminal.");
  // This id is not a row of the test manifest, yet it is answered with the "com" driver and
  // editing allowed, unlike the MCP row above.
  status = driver.call_driver("local-app-status", {{"catalogueId", "acme-painter"}});
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["driver"], "com");
  EXPECT_EQ(status["ok"]["canEdit"], true);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::test
