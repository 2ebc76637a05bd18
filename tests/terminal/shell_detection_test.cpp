/*
 * Runs shell detection against a made-up machine: a temporary directory with small executables and
 * links, a PATH that leads only there, and a shells file inside it. Each fixture test lays out the
 * files, sets SHELL, and compares the names, paths, order or environment that come back. Detection
 * reads the process environment, so the scoped variables have to be in place before it is called.
 * The last test uses the default sources on the real machine.
 */
#include "terminal/shell_detection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace qm::terminal {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

class ShellDetection : public ::testing::Test {
 protected:
  // Members are initialised in this order and the later ones use the earlier: bin needs tmp, PATH
  // needs bin, and sources needs tmp.
  TempDir tmp;
  fs::path bin = tmp / "bin";
  ScopedEnv path{"PATH", bin.string()};
  ScopedEnv term{"TERM", "dumb"};
  ScopedEnv system_root{"SystemRoot", std::nullopt};
  ScopedEnv username{"USERNAME", "\xff\xfe"};  // not valid UTF-8: left out
  // The file is not created here, so a test that does not write it runs with no shells file at
  // all.
  ShellSources sources{.etc_shells = tmp / "shells"};

  void SetUp() override { fs::create_directories(bin); }
  static void make_exe(const fs::path& p) { qm::test::write_executable(p, "#!/bin/sh\n"); }
  std::vector<std::pair<std::string, std::string>> names_and_paths() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : detect_shell_profiles(sources)) out.emplace_back(s.name, s.path);
    return out;
  }
};

TEST_F(ShellDetection, DefaultFirstThenKnownShellsWithoutDuplicates) {
  // This bash can be reached as usr/bin/bash, linked-bin/bash and bin/bash. It must be listed once
  // as Bash, under the path that SHELL gives.
  make_exe(tmp / "usr/bin/bash");
  fs::create_directory_symlink(tmp / "usr/bin", tmp / "linked-bin");  // like /bin -> /usr/bin
  fs::create_symlink(tmp / "usr/bin/bash", bin / "bash");
  fs::create_symlink(tmp / "usr/bin/bash", bin / "sh");  // sh is its own shell even when it is bash
  make_exe(bin / "pwsh");
  make_exe(tmp / "opt/fish/bin/fish");
  make_exe(tmp / "usr/bin/zsh");
  fs::permissions(tmp / "usr/bin/zsh", fs::perms(0644));  // not executable: not a shell
  // Of these lines only the fish path counts, with the blanks around it trimmed. The comment, the
  // zsh that cannot be run and the bare word "fish" add no entry.
  qm::test::write_text(sources.etc_shells, "# valid login shells\n" + (tmp / "usr/bin/zsh").string() + "\n  " +
                                               (tmp / "opt/fish/bin/fish").string() + "  \nfish\n");
  ScopedEnv shell{"SHELL", (tmp / "linked-bin/bash").string()};

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(names_and_paths(), (std::vector<P>{{"Bash", (tmp / "linked-bin/bash").string()},
                                               {"Fish", (tmp / "opt/fish/bin/fish").string()},
                                               {"sh", (bin / "sh").string()},
                                               {"PowerShell 7", (bin / "pwsh").string()}}));
}

TEST_F(ShellDetection, EnvironmentAndDefaultFlag) {
  make_exe(bin / "zsh");
  make_exe(bin / "nu");
  // With SHELL unset, the first shell found takes the place of the default and carries the flag.
  ScopedEnv shell{"SHELL", std::nullopt};
  ScopedEnv home{"HOME", "/home/someone"};

  auto shells = detect_shell_profiles(sources);
  ASSERT_EQ(shells.size(), 2u);
  EXPECT_EQ(shells[0].name, "Zsh");
  EXPECT_TRUE(shells[0].is_default);
  EXPECT_EQ(shells[1].name, "Nushell");
  EXPECT_FALSE(shells[1].is_default);
  for (const auto& s : shells) {
    EXPECT_TRUE(s.args.empty());
    // The process itself has TERM set to "dumb", so this value comes from the detection and is not
    // copied.
    EXPECT_EQ(s.env.at("TERM"), "xterm-256color");
    EXPECT_EQ(s.env.at("HOME"), "/home/someone");
    EXPECT_EQ(s.env.at("PATH"), bin.string());
    EXPECT_FALSE(s.env.contains("USERNAME"));
    // A variable that is unset is left out, not passed on as an empty string.
    EXPECT_FALSE(s.env.contains("SystemRoot"));
  }
}

TEST_F(ShellDetection, MissingDefaultIsSkippedAndNothingFoundIsEmpty) {
  ScopedEnv shell{"SHELL", (tmp / "gone/zsh").string()};
  EXPECT_TRUE(detect_shell_profiles(sources).empty());
  // Finding no shell is a successful answer with an empty array, not an error.
  EXPECT_EQ(detect_shells(sources).value(), nlohmann::ordered_json::array());
}

TEST_F(ShellDetection, AnswerShape) {
  make_exe(bin / "bash");
  ScopedEnv shell{"SHELL", "bash"};  // a bare name is looked up on PATH
  auto json = detect_shells(sources).value();
  ASSERT_EQ(json.size(), 1u);
  std::vector<std::string> keys;
  // The JSON type keeps the order in which keys were added, so this pins the order of the fields
  // as well as their names.
  for (auto it = json[0].begin(); it != json[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "args", "env", "isDefault"}));
  EXPECT_EQ(json[0]["path"], (bin / "bash").string());
  EXPECT_EQ(json[0]["env"]["TERM"], "xterm-256color");
  EXPECT_EQ(json[0]["isDefault"], true);
}

// On the real machine: the user's shell is the first entry.
TEST(ShellDetectionHost, UsersShellIsTheDefault) {
  if (!fs::exists("/bin/sh")) GTEST_SKIP() << "no /bin/sh";
  ScopedEnv shell{"SHELL", "/bin/sh"};
  auto shells = detect_shell_profiles();
  ASSERT_FALSE(shells.empty());
  EXPECT_EQ(shells[0].path, "/bin/sh");
  EXPECT_TRUE(shells[0].is_default);
  // The default entry already stands for sh, so the search for known shells must not list it a
  // second time.
  for (size_t i = 1; i < shells.size(); ++i) EXPECT_NE(shells[i].name, "sh");
}

}  // namespace
}  // namespace qm::terminal
