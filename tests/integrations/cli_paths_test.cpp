/*
 * Checks the steps from a path typed by the user to a command that can be started: cleaning the
 * text, telling Node scripts from other programs, following npm launchers to their JavaScript
 * entry and finding a node binary to run it. A launcher is followed through the package manifest
 * or by scanning its text for path tokens. Installations are faked in temporary folders, mostly
 * with one-letter files, because location matters more than content. Failures are compared by
 * their exact message.
 */
#include "integrations/cli_paths.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qm::integrations {
namespace {

TEST(CleanPathInput, CleansOrRefusesTypedPaths) {
  struct Case { std::string in; std::string out; std::string error; };
  // Line breaks are looked for in the raw input: the last case ends in a carriage return outside
  // the quotes, which trimming first would have hidden. The NUL case passes its length of 8, since
  // a plain literal would end at the NUL.
  const Case cases[] = {
      {"  \"/opt/my tools/agent\"  ", "/opt/my tools/agent", ""},
      {"' /opt/agent '", " /opt/agent ", ""},  // the inside of the quotes is kept
      {"\u00a0/usr/bin/codex\u3000", "/usr/bin/codex", ""},
      {"/usr/bin/codex\"", "/usr/bin/codex\"", ""},  // only a leading quote needs its partner
      {"", "", ""},
      {"   ", "", ""},
      {"\"\"", "", ""},
      {"\"", "", "Remove incomplete quotes around the path."},
      {"\"/opt/agent'", "", "Remove incomplete quotes around the path."},
      {"  '/opt/agent", "", "Remove incomplete quotes around the path."},
      {std::string("/opt/a\0b", 8), "", "Paths must not contain NUL or line breaks."},
      {"/opt/a\nb", "", "Paths must not contain NUL or line breaks."},
      {"\"/opt/agent\"\r", "", "Paths must not contain NUL or line breaks."},
  };
  for (const Case& c : cases) {
    auto got = clean_path_input(c.in);
    // An empty error marks a case that must succeed, so blank input and an empty pair of quotes
    // give an empty path, not a failure.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message, c.error) << c.in;
    }
  }
}

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

// The manifest cases call this again and again on one path and rely on the old text being
// replaced.
void make_file(const fs::path& path, const std::string& text = "x", bool executable = false) {
  fs::create_directories(path.parent_path());
  qm::test::write_text(path, text);
  if (executable) fs::permissions(path, fs::perms(0755));
}

TEST(NodeScript, ExtensionOrShebang) {
  TempDir tmp;
  make_file(tmp / "a.MJS", "");  // not read
  make_file(tmp / "b.ts", "#!/usr/bin/env node\n");
  make_file(tmp / "c", "#!/usr/bin/env node\r\nrest");
  make_file(tmp / "d", " #!/usr/bin/env node\n");
  make_file(tmp / "e", "#!/usr/bin/env python3\n");
  make_file(tmp / "f", "#!/usr/local/bin/node  ");
  EXPECT_TRUE(is_node_script(tmp / "a.MJS"));
  // The extension alone decides here, so the file need not exist.
  EXPECT_TRUE(is_node_script(tmp / "missing.cjs"));
  // A different extension loses even with a node shebang; the same line is accepted in "c", which
  // has no extension and ends the line with a carriage return.
  EXPECT_FALSE(is_node_script(tmp / "b.ts"));
  EXPECT_TRUE(is_node_script(tmp / "c"));
  // The shebang has to start at the first byte; one leading space is enough to lose it.
  EXPECT_FALSE(is_node_script(tmp / "d"));
  EXPECT_FALSE(is_node_script(tmp / "e"));
  EXPECT_TRUE(is_node_script(tmp / "f"));
  EXPECT_FALSE(is_node_script(tmp / "missing"));
  EXPECT_TRUE(is_script_extension("x/codex.CMD"));
  EXPECT_FALSE(is_script_extension("x/codex.sh"));
}

TEST(EntryPoint, LaunchersFollowTheirPackageManifest) {
  TempDir tmp;
  fs::path npm = tmp / "npm";
  fs::path pkg = npm / "node_modules/@openai/codex";
  make_file(pkg / "bin/codex.js");
  make_file(npm / "codex.CMD");
  // Folds path and error message into one string, so that success and failure can be compared the
  // same way.
  auto entry = [&](const fs::path& p) -> std::string {
    auto r = resolve_cli_entry_point(p);
    return r ? r->string() : r.error().message;
  };
  // The bin member may map command names to files or be a single string, and both forms must lead
  // to the same script. The launcher's upper-case suffix is recognised too. The expected path is
  // canonical because the temporary folder may itself be reached through a link.
  make_file(pkg / "package.json", R"({"bin": {"codex": "bin/codex.js"}})");
  EXPECT_EQ(entry(npm / "codex.CMD"), fs::canonical(pkg / "bin/codex.js").string());
  make_file(pkg / "package.json", R"({"bin": "bin/codex.js"})");
  EXPECT_EQ(entry(npm / "codex.CMD"), fs::canonical(pkg / "bin/codex.js").string());

  struct Case {
    std::string manifest;
    std::string error;
  };
  const Case cases[] = {
      {"{broken", "Invalid CLI package manifest."},
      {R"({"bin": {"other": "bin/codex.js"}})", "CLI package has no matching executable entry."},
      {R"({"bin": 5})", "CLI package has no matching executable entry."},
      {R"({"bin": "bin/missing.js"})", "CLI package executable is missing."},
      {R"({"bin": "../../../outside.js"})", "CLI package entry escapes its installation folder."},
      {R"({"bin": "bin"})", "CLI package entry escapes its installation folder."},
  };
  // Three steps up from the package folder pass @openai and node_modules and end in npm, so
  // "../../../outside.js" names this file. Since it exists, the refusal is about where it lies and
  // not about a missing file.
  make_file(npm / "outside.js");
  for (const Case& c : cases) {
    make_file(pkg / "package.json", c.manifest);
    EXPECT_EQ(entry(npm / "codex.CMD"), c.error) << c.manifest;
  }
  fs::remove(pkg / "package.json");
  EXPECT_EQ(entry(npm / "codex.CMD"), "CLI package manifest not found.");
  make_file(npm / "gemini.cmd");
  EXPECT_EQ(entry(npm / "gemini.cmd"), "CLI package not found beside its npm launcher.");
  EXPECT_EQ(entry(npm / "droid.cmd"), "Select the actual executable or JavaScript entry point.");
  // A bare file name has no parent folder beside which a package could be looked up.
  EXPECT_EQ(entry("codex.cmd"), "Invalid CLI path");
  EXPECT_EQ(entry(npm / "codex"), (npm / "codex").string());  // not a launcher: unchanged, unchecked
}

TEST(ShimTokens, PrefixesSuffixesAndNodeModules) {
  TempDir tmp;
  fs::path folder = tmp / "npm";
  fs::path js = folder / "node_modules/@openai/codex/bin/codex.js";
  make_file(js);
  auto entries = expected_npm_entries("codex");
  EXPECT_EQ(resolve_shim_path("%dp0%\\node_modules\\@openai\\codex\\bin\\codex.js", folder, entries), js);
  // The separators are converted but the letters are not, so on a case-sensitive file system the
  // upper-case form names no file.
  EXPECT_EQ(resolve_shim_path("%DP0%\\NODE_MODULES\\@OPENAI\\CODEX\\BIN\\CODEX.JS", folder, entries), std::nullopt);
  EXPECT_EQ(resolve_shim_path("$basedir/node_modules/@openai/codex/bin/codex.js", folder, entries), js);
  EXPECT_EQ(resolve_shim_path("node_modules/@openai/codex/bin/codex.js", folder, entries), std::nullopt);  // relative
  EXPECT_EQ(resolve_shim_path(js.string() + ".bak", folder, entries), std::nullopt);

  // A launcher that keeps its package in a sub-folder resolves through the token scan.
  fs::path deep = folder / "lib/x/node_modules/@openai/codex/bin/codex.js";
  make_file(deep);
  make_file(tmp / "other/codex.cmd",
            "@ECHO off\nSET dp0=%~dp0\n\"%~dp0\\..\\npm\\lib\\x\\node_modules\\@openai\\codex\\bin\\codex.js\" %*\n");
  auto hit = resolve_npm_launcher(tmp / "other/codex.cmd", entries);
  ASSERT_TRUE(hit);
  // The path in the launcher climbs out of "other" with "..", so both sides are made canonical
  // before they are compared.
  EXPECT_EQ(fs::canonical(*hit), fs::canonical(deep));
  make_file(tmp / "ps/codex.ps1", "$exe=\"\"\n& \"$basedir/../npm/lib/x/node_modules/@openai/codex/bin/codex.js\" $args\n");
  EXPECT_TRUE(resolve_npm_launcher(tmp / "ps/codex.ps1", entries));
  // A matching file outside any node_modules folder is refused.
  make_file(tmp / "loose/@openai/codex/bin/codex.js");
  make_file(tmp / "bad/codex.cmd", "\"" + (tmp / "loose/@openai/codex/bin/codex.js").string() + "\"");
  EXPECT_EQ(resolve_npm_launcher(tmp / "bad/codex.cmd", entries), std::nullopt);
  // The entry beside the launcher wins without reading it.
  make_file(folder / "codex.cmd", "garbage");
  EXPECT_EQ(resolve_npm_launcher(folder / "codex.cmd", entries), folder / "node_modules/@openai/codex/bin/codex.js");
}

TEST(NodeForScript, BesideTheScriptOrTheInstallation) {
  TempDir tmp;
  fs::path script = tmp / "prefix/lib/node_modules/@google/gemini-cli/bundle/gemini.js";
  make_file(script);
  EXPECT_EQ(find_node_for_script(script), std::nullopt);
  make_file(tmp / "prefix/bin/node", "", /*executable=*/true);
  EXPECT_EQ(find_node_for_script(script), tmp / "prefix/bin/node");
  // This is the folder that holds node_modules. A node here is preferred to the one in prefix/bin,
  // which is still present.
  make_file(tmp / "prefix/lib/node", "", /*executable=*/true);
  EXPECT_EQ(find_node_for_script(script), tmp / "prefix/lib/node");

  ScopedEnv path{"PATH", (tmp / "prefix/bin").string()};
  // tool.js lies outside the fake installation, so its node has to come from PATH. The script
  // becomes the first argument of that node, whereas a program that is no script is started
  // directly with no arguments.
  auto command = cli_command(tmp / "tool.js");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, (tmp / "prefix/bin/node").string());
  EXPECT_EQ(command->args, std::vector<std::string>{(tmp / "tool.js").string()});
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // child's PATH begins with node's folder.
  EXPECT_EQ(command->env->get("PATH").value().rfind((tmp / "prefix/bin").string(), 0), 0u);
  auto direct = cli_command("/usr/bin/true");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->program, "/usr/bin/true");
  EXPECT_TRUE(direct->args.empty());
  // Hides the PATH set above with a folder that does not exist, so the same script now fails for
  // want of node.
  ScopedEnv no_node{"PATH", (tmp / "empty").string()};
  EXPECT_EQ(cli_command(tmp / "tool.js").error().message, "Node.js is required for this CLI installation.");
}

}  // namespace
}  // namespace qm::integrations
