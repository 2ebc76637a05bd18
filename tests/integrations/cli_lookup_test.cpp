/*
 * Checks how a command name is turned into the path of a program: PATH entries first, then fixed
 * per-user folders below the home and application-data folders. Each test gets a temporary home
 * and a PATH naming a folder that is not created, so programs on the machine's own PATH do not
 * interfere. Tests then override single variables for a scope, with later overrides hiding earlier
 * ones. The last two cover the widened search path built from the same environment.
 */
#include "integrations/cli_lookup.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qm::integrations {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

void make_program(const fs::path& path, bool executable = true) {
  fs::create_directories(path.parent_path());
  qm::test::write_executable(path, "#!/bin/sh\n", executable ? fs::perms(0755) : fs::perms(0644));
}

class CliLookup : public ::testing::Test {
 protected:
  // Must stay the first member: the home folder and the PATH value below are built from it, and
  // being destroyed last it outlives them.
  TempDir tmp;
  fs::path home = tmp / "home";
  test::ScopedHome home_env{home};
  ScopedEnv appdata{"APPDATA", std::nullopt};
  ScopedEnv path{"PATH", (tmp / "empty").string()};
};

TEST_F(CliLookup, PathComesFirstThenFixedFoldersInOrder) {
  make_program(home / ".cargo/bin/claude");
  make_program(home / ".local/bin/claude.cmd");
  // Folder order wins over suffix order.
  EXPECT_EQ(find_cli_executable("claude"), home / ".local/bin/claude.cmd");

  make_program(tmp / "bin/claude");
  // The unsuffixed copy on PATH beats the .cmd file in the home folder, and neither the missing
  // folder nor the empty entry before it stops the search.
  ScopedEnv on_path{"PATH", "/nonexistent::" + (tmp / "bin").string()};
  EXPECT_EQ(find_cli_executable("claude"), tmp / "bin/claude");
}

TEST_F(CliLookup, BareNameOnlyWhenNoSuffixedFileInTheSameFolder) {
  make_program(home / ".local/bin/codex");
  EXPECT_EQ(find_cli_executable("codex"), home / ".local/bin/codex");
  // The bare file is still there, so the changed answer shows that suffixed names are tried first
  // within one folder.
  make_program(home / ".local/bin/codex.ps1");
  EXPECT_EQ(find_cli_executable("codex"), home / ".local/bin/codex.ps1");
}

TEST_F(CliLookup, AppDataNpmOnlyWhenAppDataIsSet) {
  make_program(tmp / "appdata/npm/gemini");
  // The file already exists, so the miss comes from APPDATA alone.
  EXPECT_EQ(find_cli_executable("gemini"), std::nullopt);
  ScopedEnv set{"APPDATA", (tmp / "appdata").string()};
  EXPECT_EQ(find_cli_executable("gemini"), tmp / "appdata/npm/gemini");
}

TEST_F(CliLookup, UserProfileWinsOverHomeEvenWhenEmpty) {
  make_program(tmp / "profile/.bun/bin/opencode");
  {
    ScopedEnv profile{"USERPROFILE", (tmp / "profile").string()};
    EXPECT_EQ(find_cli_executable("opencode"), tmp / "profile/.bun/bin/opencode");
  }
  // Set but empty still displaces HOME, so the joined path comes out relative.
  ScopedEnv empty{"USERPROFILE", ""};
  EXPECT_EQ(join_home(".local/bin"), fs::path(".local/bin"));
}

TEST_F(CliLookup, SkipsFoldersNonExecutablesAndPathNames) {
  fs::create_directories(tmp / "bin/pi");  // a folder of that name
  make_program(tmp / "bin/amp", /*executable=*/false);
  make_program(tmp / "bin/droid");
  std::string path_value = (tmp / "bin").string();
  EXPECT_EQ(find_executable_in("pi", path_value), std::nullopt);
  EXPECT_EQ(find_executable_in("amp", path_value), std::nullopt);
  EXPECT_EQ(find_executable_in("droid", path_value), tmp / "bin/droid");
  // tmp / "bin/droid" exists and is executable, so it is the separator in the name that rules it
  // out.
  EXPECT_EQ(find_executable_in("bin/droid", tmp.path().string()), std::nullopt);
  EXPECT_EQ(find_executable_in("", path_value), std::nullopt);
}

TEST_F(CliLookup, SearchPathAddsExistingPerUserFolders) {
  ScopedEnv npm{"NPM_CONFIG_PREFIX", (tmp / "npm").string()};
  ScopedEnv pnpm{"PNPM_HOME", "relative/pnpm"};
  ScopedEnv volta{"VOLTA_HOME", std::nullopt};
  ScopedEnv nvm{"NVM_BIN", std::nullopt};
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".yarn/bin");
  fs::create_directories(tmp / "npm/bin");
  fs::create_directories(tmp / "pnpm");
  std::string listed = (home / ".local/bin").string();
  ScopedEnv path_value{"PATH", "/a::" + listed};
  // Entries stay as given (a folder already listed comes twice); missing and relative folders are left out.
  EXPECT_EQ(cli_search_path(), "/a::" + listed + ":" + listed + ":" + (home / ".yarn/bin").string() + ":" +
                                   (tmp / "npm/bin").string());
  make_program(home / ".yarn/bin/amp");
  EXPECT_EQ(find_on_cli_search_path("amp"), home / ".yarn/bin/amp");

  // A folder whose name holds the separator cannot be listed: PATH unchanged.
  fs::create_directories(tmp / "odd:dir");
  // One such folder drops every addition: .local/bin and .yarn/bin still exist but are not
  // appended.
  ScopedEnv odd{"NVM_BIN", (tmp / "odd:dir").string()};
  EXPECT_EQ(cli_search_path(), "/a::" + listed);
}

TEST_F(CliLookup, NoHomeDropsTheHomeFolders) {
  ScopedEnv no_home{"HOME", ""};
  ScopedEnv npm{"NPM_CONFIG_PREFIX", std::nullopt};
  ScopedEnv pnpm{"PNPM_HOME", std::nullopt};
  ScopedEnv volta{"VOLTA_HOME", std::nullopt};
  ScopedEnv nvm{"NVM_BIN", std::nullopt};
  ScopedEnv path_value{"PATH", "/a"};
  EXPECT_EQ(cli_search_path(), "/a");
  // Never the working folder's ".local/bin".
  make_program(tmp / ".local/bin/qm-tool");
  fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  auto found = find_cli_executable("qm-tool");
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked.
  fs::current_path(before);
  EXPECT_EQ(found, std::nullopt);
}

}  // namespace
}  // namespace qm::integrations
