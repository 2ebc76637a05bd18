/*
 * Tests which program and which configuration folder are used for each AI command line tool, and
 * which sentence the user gets when a choice is refused. Every test starts from an empty temporary
 * home, search path and npm folder, then adds fake programs one at a time, so a result can be
 * traced to the file just written. The files are never run: their first bytes, permissions and
 * places are what count. Validation may rewrite the runtime it is given, and the folder functions
 * put variables on a command, not into the test process.
 */
#include "integrations/ai_runtime.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qm::integrations {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

// Creates missing parent folders as well, so callers can name deep package paths directly. The
// mode is 0755, or 0644 for files that must lack the execute bit.
void make_cli_file(const fs::path& path, const std::string& text, bool executable = true) {
  fs::create_directories(path.parent_path());
  qm::test::write_executable(path, text, executable ? fs::perms(0755) : fs::perms(0644));
}

// Member order matters: the paths and variables are built from tmp, so it has to come first.
// Destruction runs in reverse, which ends the variable overrides before the folder object goes.
class Runtime : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  test::ScopedHome home_env{home};
  // Points to a folder that does not exist until a test writes into it, so programs installed on
  // the machine are not picked up through PATH.
  ScopedEnv path{"PATH", (tmp / "bin").string()};
  ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  ScopedEnv gemini_home{"GEMINI_CLI_HOME", std::nullopt};
  ScopedEnv npm_prefix{"NPM_CONFIG_PREFIX", (tmp / "npm").string()};

  void SetUp() override { fs::create_directories(home); }

  // Takes the runtime by value because validation changes its argument. An empty string means the
  // runtime was accepted.
  std::string error_of(AiRuntime runtime, const std::string& id) {
    auto r = validate_ai_runtime(runtime, id);
    return r ? std::string() : r.error().message;
  }
};

TEST_F(Runtime, ConfigurationFolders) {
  EXPECT_EQ(*ai_home_dir({}, "codex"), home / ".codex");
  EXPECT_EQ(*ai_home_dir({}, "claude"), home / ".claude");
  EXPECT_EQ(*ai_home_dir({}, "gemini"), home / ".gemini");
  EXPECT_EQ(*ai_home_dir({"", "~/work/codex-home"}, "codex"), home / "work/codex-home");
  // Spaces and quotes around the path are removed first. For Gemini the chosen folder is the
  // parent, so ".gemini" is added to it.
  EXPECT_EQ(*ai_home_dir({"", " \"/srv/me\" "}, "gemini"), fs::path("/srv/me/.gemini"));
  // A path that already ends in ".gemini" is not extended. The comparison respects case, so
  // "/srv/me/.Gemini" gets a second folder below it.
  EXPECT_EQ(*ai_home_dir({"", "/srv/me/.gemini"}, "gemini"), fs::path("/srv/me/.gemini"));
  EXPECT_EQ(*ai_home_dir({"", "/srv/me/.Gemini"}, "gemini"), fs::path("/srv/me/.Gemini/.gemini"));
  EXPECT_EQ(ai_home_dir({"", "codex-home"}, "codex").error().message,
            "Use an absolute path or ~/ for the configuration folder.");
  {
    ScopedEnv relative{"CODEX_HOME", "rel/codex"};
    EXPECT_EQ(*ai_home_dir({}, "codex"), home / ".codex");  // relative counts as unset
    ScopedEnv gemini_relative{"GEMINI_CLI_HOME", "rel"};
    EXPECT_EQ(*ai_home_dir({}, "gemini"), home / ".gemini");  // a relative value is ignored
  }
  // Spaces only: the default folder, but the raw text counts as chosen for the variable.
  EXPECT_EQ(*ai_home_dir({"", "   "}, "codex"), home / ".codex");
  ProcessSpec command;
  ASSERT_TRUE(apply_ai_home_env({"", "   "}, command, "codex"));
  EXPECT_EQ(command.env->get("CODEX_HOME"), (home / ".codex").string());
}

TEST_F(Runtime, HomeVariablesOnTheCommand) {
  ProcessSpec codex;
  ASSERT_TRUE(apply_ai_home_env({}, codex, "codex"));
  // With nothing chosen, Codex gets no variable and is left to its own default.
  EXPECT_EQ(codex.env->get("CODEX_HOME"), std::nullopt);
  ProcessSpec claude;
  ASSERT_TRUE(apply_ai_home_env({"", "~/cl"}, claude, "claude"));
  EXPECT_EQ(claude.env->get("CLAUDE_CONFIG_DIR"), (home / "cl").string());
  ProcessSpec gemini;
  ASSERT_TRUE(apply_ai_home_env({}, gemini, "gemini"));
  // Gemini gets its variable even for the default folder, and the value is the parent of
  // ".gemini", here the home itself. For "/srv/me/.gemini" it is therefore "/srv/me".
  EXPECT_EQ(gemini.env->get("GEMINI_CLI_HOME"), home.string());
  ProcessSpec chosen;
  ASSERT_TRUE(apply_ai_home_env({"", "/srv/me/.gemini"}, chosen, "gemini"));
  EXPECT_EQ(chosen.env->get("GEMINI_CLI_HOME"), "/srv/me");
  ProcessSpec bad;
  EXPECT_FALSE(apply_ai_home_env({"", "rel"}, bad, "claude"));
  // The chosen folders went into the commands only; the environment of this process is unchanged.
  EXPECT_EQ(std::getenv("CLAUDE_CONFIG_DIR"), nullptr);
}

TEST_F(Runtime, ValidationSentencesInTheirOrder) {
  make_cli_file(tmp / "bin/codex", "#!/bin/sh\n");
  make_cli_file(tmp / "notes.txt", "hello\n");
  make_cli_file(tmp / "noexec", "#!/bin/sh\n", /*executable=*/false);
  // The length is given because the text is binary: one byte, three letters and three more bytes
  // make 7. The literal is split after "\x7f" since E is a hex digit and would be read as part of
  // the escape.
  make_cli_file(tmp / "elf", std::string("\x7f" "ELF\x02\x01\x01", 7));
  fs::create_directories(tmp / "folder");
  struct Case {
    AiRuntime runtime;
    std::string id;
    std::string error;
  };
  // Rows with two faults fix the order of the checks: the line break is reported before the open
  // quote, and the open quote before the unknown integration. notes.txt has the execute bit but
  // unsuitable content, while noexec has a script header but no execute bit; both are refused
  // alike. The existing folder fails for Gemini because ".gemini" is missing inside it.
  const Case cases[] = {
      {{"/x\ny", "\"open"}, "openai", "Paths must not contain NUL or line breaks."},
      {{"/bin/sh", "\"open"}, "openai", "Remove incomplete quotes around the path."},
      {{(tmp / "elf").string(), ""}, "openai", "Unknown AI integration."},
      {{"codex --yolo", ""}, "codex", "Use an executable path or command name, not a shell command or arguments."},
      {{"npx codex", ""}, "codex", "Use an executable path or command name, not a shell command or arguments."},
      {{"~", ""}, "codex", "Use an executable path or command name, not a shell command or arguments."},
      {{"codex-nowhere_2.x", ""}, "codex", "CLI command not found on PATH. Use its full executable path."},
      {{"codex", ""}, "codex", ""},
      {{(tmp / "folder").string(), ""}, "codex", "CLI executable not found at this path."},
      {{(tmp / "notes.txt").string(), ""}, "codex", "Selected file is not an executable CLI."},
      {{(tmp / "noexec").string(), ""}, "codex", "Selected file is not an executable CLI."},
      {{(tmp / "elf").string(), ""}, "claude", ""},
      {{(tmp / "elf").string(), "codex-home"}, "codex", "Use an absolute path or ~/ for the configuration folder."},
      {{(tmp / "elf").string(), "~/missing"}, "codex", "Configuration folder not found. Select the existing provider folder."},
      {{"", (tmp / "folder").string()}, "gemini", "Configuration folder not found. Select the existing provider folder."},
      {{"", ""}, "codex", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.runtime, c.id), c.error) << c.runtime.binary_path << " " << c.id;

  // Success rewrites the runtime in place: both paths lose their outer spaces and quotes, single
  // or double.
  AiRuntime quoted{"  '" + (tmp / "elf").string() + "' ", " \"" + (tmp / "folder").string() + "\" "};
  ASSERT_TRUE(validate_ai_runtime(quoted, "codex"));
  EXPECT_EQ(quoted, (AiRuntime{(tmp / "elf").string(), (tmp / "folder").string()}));

  // Without HOME the tilde cannot be expanded. The answer is the folder sentence, although the
  // tilde stands in the binary path.
  ScopedEnv no_home{"HOME", std::nullopt};
  EXPECT_EQ(error_of({"~/bin/codex", ""}, "codex"), "Use an absolute path or ~/ for the configuration folder.");
}

TEST_F(Runtime, JavaScriptEntriesNeedNode) {
  fs::path js = tmp / "npm/lib/node_modules/@google/gemini-cli/bundle/gemini.js";
  // The entry has no execute bit and is still accepted once node is found, since node is the
  // program that runs it.
  make_cli_file(js, "console.log(1)\n", /*executable=*/false);
  EXPECT_EQ(error_of({js.string(), ""}, "gemini"), "Node.js is required for this CLI installation.");
  make_cli_file(tmp / "bin/node", "#!/bin/sh\n");
  EXPECT_EQ(error_of({js.string(), ""}, "gemini"), "");
  // The default program of Gemini CLI is the package entry in the npm folder.
  auto found = resolve_ai_binary({}, "gemini");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, js);
}

TEST_F(Runtime, LaunchersLeadToTheServicePackage) {
  make_cli_file(tmp / "bin/node", "#!/bin/sh\n");
  fs::path npm = tmp / "appnpm";
  make_cli_file(npm / "node_modules/@openai/codex/bin/codex.js", "//\n");
  make_cli_file(npm / "codex.cmd", "@echo off\n");
  // The launcher itself is not returned. The package entry in node_modules beside it is what gets
  // resolved.
  auto codex = resolve_ai_binary({(npm / "codex.cmd").string(), ""}, "codex");
  ASSERT_TRUE(codex && *codex);
  EXPECT_EQ(**codex, npm / "node_modules/@openai/codex/bin/codex.js");
  // The same launcher is refused for Claude, because the package beside it belongs to Codex.
  EXPECT_EQ(error_of({(npm / "codex.cmd").string(), ""}, "claude"),
            "Unsupported shell launcher. Select the CLI executable instead.");
}

// No candidate is removed here, so each new file has to beat all earlier ones. From weakest to
// strongest: PATH, the npm package script, its arm64 binary, its x64 binary, and ~/.local/bin.
TEST_F(Runtime, DefaultProgramOrder) {
  // Finding nothing is not an error: the outer result succeeds and holds an empty optional.
  EXPECT_FALSE(*resolve_ai_binary({}, "codex"));
  make_cli_file(tmp / "bin/codex", "#!/bin/sh\n");
  EXPECT_EQ(**resolve_ai_binary({}, "codex"), tmp / "bin/codex");
  fs::path entry = tmp / "npm/lib/node_modules/@openai/codex/bin/codex.js";
  make_cli_file(entry, "//\n");
  EXPECT_EQ(**resolve_ai_binary({}, "codex"), entry);
  fs::path arm = tmp / "npm/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-arm64/vendor/"
                       "aarch64-unknown-linux-musl/codex/codex";
  make_cli_file(arm, "\x7f" "ELF");
  EXPECT_EQ(**resolve_ai_binary({}, "codex"), arm);
  // This package keeps its program under "bin", the arm64 one above under "codex", so both folder
  // layouts are covered.
  fs::path x64 = tmp / "npm/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/"
                       "x86_64-unknown-linux-musl/bin/codex";
  make_cli_file(x64, "\x7f" "ELF");
  EXPECT_EQ(**resolve_ai_binary({}, "codex"), x64);
  make_cli_file(home / ".local/bin/codex", "\x7f" "ELF");
  EXPECT_EQ(**resolve_ai_binary({}, "codex"), home / ".local/bin/codex");
}

}  // namespace
}  // namespace qm::integrations
