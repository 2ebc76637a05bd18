// Desktop apps in-process: the catalogue, the settings store's catalogue and
// consent operations, desktop-entry discovery on temp folders, the app list's
// settings rules and the discovery cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/atomic_file.h"
#include "framework/json.h"
#include "plugins/apps/discovery.h"
#include "plugins/catalogue/catalogue.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/settings/plugin_settings.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;

// Tests the code behind the application list without starting a driver: catalogue parsing, stored
// plugin settings, desktop-entry scanning and the cache over it. Files go into temporary folders
// and the environment is pointed at them, so scans see only what a test wrote. The later tests
// follow the data along its path: an Exec line is split into words, entries become scan records,
// records become apps, and settings then hide or add some. Many checks are tables in which each
// row shows one rule, with nullopt or false for a refusal.
void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

using test::ScopedEnv;

// ---- catalogue ----

TEST(Catalogue, ShippedRowsAndLookups) {
  const auto& rows = load_plugin_catalogue();
  ASSERT_GE(rows.size(), 24u);
  // The order of the shipped rows matters: the first 18 are not local apps and all after them are.
  // With at least 24 rows, the second loop covers six or more.
  for (size_t i = 0; i < 18; ++i) EXPECT_FALSE(rows[i]->local_app) << rows[i]->id;
  for (size_t i = 18; i < rows.size(); ++i) EXPECT_TRUE(rows[i]->local_app) << rows[i]->id;
  auto tldraw = find_catalogue_plugin("tldraw");
  ASSERT_TRUE(tldraw);
  EXPECT_EQ(tldraw->auth, "none");
  EXPECT_EQ(tldraw->view_css, ".mcp-app__canvas-layout--fullscreen{height:auto!important}");
  // Lookup is case-sensitive, so an id in capitals finds nothing.
  EXPECT_FALSE(find_catalogue_plugin("TLDRAW"));
  auto excel = find_catalogue_plugin("microsoft-excel");
  ASSERT_TRUE(excel);
  EXPECT_EQ(excel->document_provider, "spreadsheet");
  EXPECT_EQ(excel->mcp, "");
  // Unknown ids are dropped, while order and repeats are kept: four ids go in, "nope" disappears,
  // and "notion" comes back twice.
  auto mapped = catalogue_rows({"notion", "nope", "tldraw", "notion"});
  ASSERT_EQ(mapped.size(), 3u);
  EXPECT_EQ(mapped[0]->id, "notion");
  EXPECT_EQ(mapped[1]->id, "tldraw");
  EXPECT_EQ(mapped[2]->id, "notion");
  bool any_mcp = false;
  for (const auto& r : rows) any_mcp = any_mcp || !r->mcp.empty();
  EXPECT_TRUE(any_mcp);
}

TEST(Catalogue, StrictRows) {
  // The text holds the required fields but no braces, so that each case can append one more key to
  // an otherwise valid row.
  const std::string base = R"("id":"a","name":"A","description":"d","category":"c","logo":"","homepage":"h","terms":"t")";
  auto ok = parse_catalogue_text("[{" + base + R"(,"mcp":"a-mcp --x","auth":"oauth"}])");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)[0]->mcp, "a-mcp --x");
  // Every text here must be refused as a whole: an unknown key, an unknown auth value, a repeated
  // key, missing fields, a string where a boolean belongs, and an object where the list should be.
  for (const std::string& bad : std::vector<std::string>{"[{" + base + R"(,"extra":1}])", "[{" + base + R"(,"auth":"basic"}])",
                          "[{" + base + R"(,"id":"b"}])", std::string(R"([{"id":"a","name":"A"}])"),
                          "[{" + base + R"(,"localApp":"yes"}])", std::string("{}")})
    EXPECT_FALSE(parse_catalogue_text(bad)) << bad;
}

// ---- settings store: catalogue and consent operations ----

TEST(PluginSettingsStore, EnablingAndConsentKeys) {
  test::TempDir dir;
  // The counter is shared by the whole process, so the checks compare with its starting value and
  // not with fixed numbers.
  uint64_t before = catalog_revision.load();
  ASSERT_TRUE(set_plugin_enabled(dir.path(), "tldraw", true));
  ASSERT_TRUE(set_plugin_enabled(dir.path(), "notion", true));
  ASSERT_TRUE(set_plugin_enabled(dir.path(), "tldraw", true));
  // Three successful saves count as three changes, even though the last one enabled a plugin that
  // was already on.
  EXPECT_EQ(catalog_revision.load(), before + 3);
  // The ids come back sorted, not in the order in which they were enabled.
  EXPECT_EQ(load_enabled_plugin_ids(dir.path()), (std::vector<std::string>{"notion", "tldraw"}));
  auto rows = enabled_plugin_ids(dir.path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]->id, "tldraw");
  ASSERT_TRUE(set_plugin_enabled(dir.path(), "stripe", false));  // not enabled, still saved
  EXPECT_EQ(catalog_revision.load(), before + 4);
  auto unknown = set_plugin_enabled(dir.path(), "nope", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown plugin");
  // A refused id must not move the counter, since nothing was saved.
  EXPECT_EQ(catalog_revision.load(), before + 4);
  // A damaged file is reported and never overwritten.
  write_file(dir.path() / "settings.json", R"({"enabled":[],"enabled":["x"]})");
  EXPECT_FALSE(set_plugin_enabled(dir.path(), "tldraw", true));
  // Reading a damaged file gives no enabled plugins, whereas writing to it fails.
  EXPECT_TRUE(enabled_plugin_ids(dir.path()).empty());
  EXPECT_EQ(test::read_text(dir.path() / "settings.json"), R"({"enabled":[],"enabled":["x"]})");

  App word{"word", "Word", "Word.Application", "/opt/word/WORD", std::nullopt};
  // An app that is identical to a discovered one uses its plain id as the key.
  EXPECT_EQ(app_consent_key(word, {word}), "word");
  // Same id and program id, but the path differs in the case of one folder, which is enough for it
  // not to count as the discovered app.
  App added{"word", "Word", "Word.Application", "/opt/Word/WORD", std::nullopt};
  App lower = added;
  lower.executable = "/opt/word/word";
  App other = added;
  other.prog_id = "Word.Application.16";
  std::string key = app_consent_key(added, {word});
  // The key is the id followed by 13 more characters, the first of them "#", so "word" gives 17 in
  // all. The suffix keeps consent given to the discovered app from covering an added one with the
  // same id.
  EXPECT_EQ(key.size(), std::string("word").size() + 13);
  EXPECT_TRUE(key.starts_with("word#"));
  // Within the suffix the case of the path makes no difference, so respelling it keeps the
  // consent; a different program id below changes the key.
  EXPECT_EQ(key, app_consent_key(lower, {word}));
  EXPECT_NE(key, app_consent_key(other, {word}));
}

// ---- desktop entries ----

// The command line an entry runs: words by the quoting rules, field codes
// dropped or filled, anything else refused.
TEST(DesktopEntries, ExecFieldCodes) {
  using Words = std::vector<std::string>;
  // One Exec value, the icon to fill in, and the words expected from it; nullopt means the line is
  // refused.
  struct Case {
    std::string exec;
    std::string icon;
    std::optional<Words> line;
  };
  // A code that stands for files or addresses disappears, as does its word: "app %f %F" leaves
  // just "app". `%i` turns into two words, "--icon" and "paint", `%c` is the name and `%k` the
  // entry's path. "100%%" becomes "100%", but a lone "%" or an unknown code refuses the line, and
  // so does a line with no program left.
  for (const auto& c : std::vector<Case>{
           {"env FOO=1 /usr/bin/app %U", "", Words{"env", "FOO=1", "/usr/bin/app"}},
           {"flatpak run --branch=stable org.example.App @@u %u @@", "",
            Words{"flatpak", "run", "--branch=stable", "org.example.App", "@@u", "@@"}},
           {"app %f %F %u %U %d %D %n %N %v %m", "", Words{"app"}},
           {"app %i", "paint", Words{"app", "--icon", "paint"}},
           {"app %i -x", "", Words{"app", "-x"}},
           {"app --name=%c --entry %k", "", Words{"app", "--name=Easel", "--entry", "/apps/easel.desktop"}},
           {"app 100%% \"%%c\"", "", Words{"app", "100%", "%c"}},
           {R"("/opt/My App/run" "a \"b\"" -z)", "", Words{"/opt/My App/run", "a \"b\"", "-z"}},
           {"app %x", "", std::nullopt},
           {"app 50%", "", std::nullopt},
           {"%U", "", std::nullopt},
           {"app 'quoted'", "", std::nullopt},
       })
    EXPECT_EQ(exec_command_line(c.exec, "Easel", c.icon, "/apps/easel.desktop"), c.line) << c.exec;
}

TEST(DesktopEntries, ExecQuotingAndProgIds) {
  // This covers the step before field codes are handled, so a code such as `%f` passes through as
  // an ordinary word.
  struct Case {
    std::string exec;
    std::optional<std::vector<std::string>> args;
  };
  // Repeated spaces separate words only once, and inside double quotes a backslash may escape a
  // quote, a backslash or a dollar sign. Refused are an unclosed quote, a bare ";" and an escape
  // such as "\q".
  for (const auto& c : std::vector<Case>{
           {"xlogo", std::vector<std::string>{"xlogo"}},
           {"xlogo %f  -geometry 10x10", std::vector<std::string>{"xlogo", "%f", "-geometry", "10x10"}},
           {R"("/opt/My App/run" --x)", std::vector<std::string>{"/opt/My App/run", "--x"}},
           {R"("/opt/a\"b\\c\$d")", std::vector<std::string>{"/opt/a\"b\\c$d"}},
           {R"("/opt/unterminated)", std::nullopt},
           {"run;rm", std::nullopt},
           {R"("/opt/a\qb")", std::nullopt},
           {"", std::nullopt},
           {R"("" x)", std::nullopt},
       })
    EXPECT_EQ(parse_exec_value(c.exec), c.args) << c.exec;
  // An accepted id is a name that starts with a letter, then "Application" in any case, then
  // optionally a version in digits. A trailing dot, a version in letters or a hyphen in the name
  // makes it invalid.
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{"Word.Application", true},
                                                                {"word.application.16", true},
                                                                {"X_1.APPLICATION", true},
                                                                {"1Word.Application", false},
                                                                {"Word.Application.", false},
                                                                {"Word.Application.x", false},
                                                                {"Word-2.Application", false},
                                                                {".Application", false}})
    EXPECT_EQ(is_automation_prog_id(id), ok) << id;
}

TEST(DesktopEntries, ScanOrderAndFilters) {
  test::TempDir dir;
  fs::path bin = dir.path() / "bin";
  write_file(bin / "painter", "#!/bin/sh\n", true);
  // The file exists on PATH but lacks the execute bit, so the entry that names it must be dropped
  // just like one whose program is missing.
  write_file(bin / "plain", "not executable");
  fs::path home = dir.path() / "home", sys = dir.path() / "sys";
  ScopedEnv h("XDG_DATA_HOME", home.string());
  // The second folder does not exist; a scan has to pass over it and still return the entries from
  // the first.
  std::string dirs = sys.string() + ":" + (dir.path() / "missing").string();
  ScopedEnv d("XDG_DATA_DIRS", dirs);
  ScopedEnv p("PATH", bin.string());
  auto entry = [](const std::string& extra) { return "[Desktop Entry]\nType=Application\n" + extra; };
  write_file(home / "applications/zeta.desktop", entry("Name=Zeta\nExec=painter\nX-Quillmere-ProgId=Zeta.Application\n"));
  // A file in a subfolder gets an id with the folder name joined by a hyphen. The translated name
  // must not replace the plain one, and the quoted full path has to resolve without a PATH lookup.
  write_file(home / "applications/kde/alpha.desktop",
             entry("Name=Alpha\nName[de]=Alfa\nExec=\"" + (bin / "painter").string() +
                   "\" %U\nX-Quillmere-ProgId=Alpha.Application.2\n"));
  write_file(home / "applications/hidden.desktop",
             entry("Name=H\nHidden=true\nExec=painter\nX-Quillmere-ProgId=H.Application\n"));
  write_file(home / "applications/undeclared.desktop", entry("Name=U\nExec=painter\n"));
  write_file(home / "applications/noexec.desktop", entry("Name=N\nExec=plain\nX-Quillmere-ProgId=N.Application\n"));
  write_file(home / "applications/missing.desktop", entry("Name=M\nExec=nothere\nX-Quillmere-ProgId=M.Application\n"));
  write_file(home / "applications/bad.desktop", entry("Name=B\nExec=\"painter\nX-Quillmere-ProgId=B.Application\n"));
  // The same desktop file id later on the path is shadowed; a new one is listed after.
  write_file(sys / "applications/zeta.desktop", entry("Name=Other\nExec=painter\nX-Quillmere-ProgId=Other.Application\n"));
  // Another group comes first in this file, so the scan has to find the desktop entry group and
  // not assume that it opens the file.
  write_file(sys / "applications/beta.desktop",
             "[Other Group]\nName=X\n" + entry("Name=Beta\nExec=painter\nX-Quillmere-ProgId=Beta.Application\n"));
  auto records = scan_desktop_entries();
  // Nine files were written and three survive: alpha and zeta from the home folder, and beta from
  // the system folder.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].prog_id, "Alpha.Application.2");  // "kde-alpha.desktop" < "zeta.desktop"
  EXPECT_EQ(records[0].description, "Alpha");
  EXPECT_EQ(records[0].exe, (bin / "painter").string());
  EXPECT_EQ(records[1].prog_id, "Zeta.Application");
  // Sorting applies within each data folder, not across them; otherwise beta would come before
  // zeta.
  EXPECT_EQ(records[2].prog_id, "Beta.Application");
}

TEST(Discovery, RecordsToApps) {
  ScopedEnv w("WINDIR", std::nullopt);
  // The three Excel records merge into one app. Its program id and path come from the record
  // without a version, while its name comes from the one ending in 16. Dropped are the shell, a
  // program in the Windows system folder, an id with no name before the dot, and one that does not
  // end in "Application".
  auto apps = apps_from_records({{"Excel.Application.16", "/opt/x/old", "Microsoft Excel"},
                                 {"Excel.Application", "/opt/x/excel", "Other name"},
                                 {"Excel.Application.15", "/opt/x/older", ""},
                                 {"zed.Application", "/opt/zed", "   "},
                                 {"Shell.Application.1", "/opt/shell", "Shell"},
                                 {"Sys.Application", "C:\\WINDOWS\\System32\\sys.exe", "Sys"},
                                 {".Application", "/opt/dot", "Dot"},
                                 {"Acme.App", "/opt/acme", "Acme"},
                                 {"beta.application", "/opt/beta", "beta"}});
  ASSERT_EQ(apps.size(), 3u);
  // Listed last in the input but first in the result, so the apps are sorted and do not keep the
  // order of the records.
  EXPECT_EQ(apps[0].id, "beta");
  EXPECT_EQ(apps[1].id, "excel");
  EXPECT_EQ(apps[1].name, "Microsoft Excel");
  EXPECT_EQ(apps[1].prog_id, "Excel.Application");
  EXPECT_EQ(apps[1].executable, "/opt/x/excel");
  // A description of blanks counts as none, so the name falls back to the first part of the
  // program id.
  EXPECT_EQ(apps[2].name, "zed");
  ScopedEnv empty("WINDIR", "");
  EXPECT_TRUE(apps_from_records({{"Excel.Application", "/opt/x/excel", "E"}}).empty());
}

TEST(Discovery, SettingsHideAndAdd) {
  test::TempDir dir;
  fs::path exe = dir.path() / "tool";
  // Written without the execute bit, and still accepted below: an added program has to be an
  // existing file but is not required to be executable.
  write_file(exe, "x");
  // Points the Windows folder into the temporary one, so that the rule against adding programs
  // from there can be tested on any system.
  ScopedEnv w("WINDIR", (dir.path() / "win").string());
  write_file(dir.path() / "win/sys.exe", "x");
  std::vector<App> discovered{{"excel", "Excel", "Excel.Application", "/opt/excel", std::nullopt},
                              {"word", "Word", "Word.Application", "/opt/word", std::nullopt}};
  auto add = [&](std::string id, std::string name, std::string prog, std::string path) {
    return fw::json{{"id", id}, {"name", name}, {"progId", prog}, {"executable", path}};
  };
  // In the hide list "Word" differs in case and 3 is not a string, so neither hides anything, and
  // "mine" does not affect an added app. Of the ten added rows only the first survives, with its
  // blanks trimmed. The others fail on a capital letter, a script host, the Windows folder, a
  // relative path, an id already taken, a control character, a directory or a missing program id.
  fw::json section = {{"hide", {"excel", "Word", 3, "mine"}},
                      {"add",
                       {add(" mine ", " Mine ", "Mine.Application", exe.string()),
                        add("Upper", "U", "U.Application", exe.string()),
                        add("ws", "W", "WScript.Shell.1", exe.string()),
                        add("win", "W", "W.Application", (dir.path() / "win/sys.exe").string()),
                        add("rel", "R", "R.Application", "tool"),
                        add("excel", "E", "E.Application", exe.string()),
                        add("mine", "Second", "M.Application", exe.string()),
                        add("ctl", "a\x01", "C.Application", exe.string()),
                        add("dir", "D", "D.Application", dir.path().string()),
                        fw::json{{"id", "noprog"}, {"name", "N"}, {"executable", exe.string()}}}}};
  auto apps = apply_app_settings(discovered, section);
  ASSERT_EQ(apps.size(), 2u);
  // Discovered apps that remain come first and added ones follow. The id "excel" cannot be added
  // even though the discovered app of that name is hidden.
  EXPECT_EQ(apps[0].id, "word");
  EXPECT_EQ(apps[1].id, "mine");
  EXPECT_EQ(apps[1].name, "Mine");
  // With no settings section the discovered list is returned with nothing hidden or added.
  EXPECT_EQ(apply_app_settings(discovered, nullptr).size(), 2u);
}

TEST(Discovery, CacheAndCatalogueStatus) {
  std::atomic<int> scans = 0;
  std::promise<void> release;
  // The shared future lets a scan on any thread wait on the same gate, and once it is opened,
  // later scans pass straight through.
  std::shared_future<void> gate = release.get_future().share();
  // The lambda refers to `scans` and `gate`, so both are declared before the object that holds it
  // and outlive it.
  AppDiscovery discovery([&]() -> std::optional<std::vector<ScanRecord>> {
    ++scans;
    gate.wait();
    return std::vector<ScanRecord>{{"Word.Application", "/opt/word/word", "Word"}};
  });
  auto first = std::async(std::launch::async, [&] { return discovery.discover(false); });
  auto second = std::async(std::launch::async, [&] { return discovery.discover(false); });
  // Waits until a scan is really under way before opening the gate; otherwise the two calls might
  // simply run one after the other.
  ASSERT_TRUE(test::wait_until([&] { return scans.load() == 1; }, std::chrono::seconds(5)));
  release.set_value();
  EXPECT_EQ(first.get().size(), 1u);
  EXPECT_EQ(second.get().size(), 1u);
  EXPECT_EQ(scans.load(), 1);  // the waiter took the running scan's result
  discovery.discover(false);
  // The argument false accepts the cached result, so the count stays at 1; true forces a new scan
  // and brings it to 2.
  EXPECT_EQ(scans.load(), 1);
  discovery.discover(true);
  EXPECT_EQ(scans.load(), 2);

  // The catalogue id "microsoft-word" is matched with the discovered app "word", the part after
  // the hyphen.
  auto status = local_app_status_value(catalogue_app_status("microsoft-word", discovery));
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["canEdit"], true);
  EXPECT_EQ(status["driver"], "com");
  // The part before the hyphen may not be missing, so "-word" finds nothing although "word" is
  // installed.
  EXPECT_FALSE(find_local_app("-word", discovery));
  EXPECT_FALSE(find_local_app("microsoft-excel", discovery));
  EXPECT_EQ(local_app_status_value(catalogue_app_status("microsoft-excel", discovery))["message"],
            "Not found on this computer. Install it separately; Quillmere never installs applications.");
  // A scan that cannot run, with nothing cached: only the catalogue's MCP apps.
  AppDiscovery failing([] { return std::optional<std::vector<ScanRecord>>(); });
  for (const auto& app : failing.discover(true)) EXPECT_TRUE(app.mcp) << app.id;
}

}  // namespace
}  // namespace qm::plugins
