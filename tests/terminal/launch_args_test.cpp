/*
 * Checks how launch command lines are read and rewritten: which words switch off permission
 * prompts, what base name a program path has, what PATH a terminal gets, and which shell or agent
 * stands behind a wrapped launch. The tables run one row per rule through a loop and print
 * something that identifies the failing row. The two fixtures bring their own callbacks, so their
 * tests decide for themselves what counts as an agent. Wrapped launches are built with
 * kLoginWrapperScript or encode_powershell_launch, and the PowerShell result is read back through
 * unwrap_launch.
 */
#include "terminal/launch_args.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qm::terminal {
namespace {

using Args = std::vector<std::string>;

TEST(LaunchArgs, PermissionBypassTable) {
  struct Case {
    Args line;
    bool bypass;
  };
  // Some words count for every program shown, others only beside the right one. "-a never" is a
  // bypass even for "anything", but "-y" needs gemini or qwen and "-f" needs cursor-agent, so
  // "claude -y" is false. Flags that take a value count only with the right value, given as the
  // next word or after "=". "--permission-mode" as the last word has no value and must give false.
  const Case cases[] = {
      {{"claude", "--dangerously-skip-permissions"}, true},
      {{"claude", "--DANGEROUSLY-SKIP-PERMISSIONS"}, false},
      // A whole command line inside one "-c" argument is read word by word.
      {{"/bin/bash", "-c", "claude --dangerously-skip-permissions"}, true},
      {{"/bin/bash", "-c", "\"claude\" '--yolo';"}, true},
      {{"codex", "--dangerously-bypass-approvals-and-sandbox"}, true},
      {{"copilot", "--allow-all-tools"}, true},
      {{"claude", "--permission-mode", "bypassPermissions"}, true},
      {{"claude", "--permission-mode=bypassPermissions"}, true},
      {{"claude", "--permission-mode"}, false},
      {{"claude", "--permission-mode", "plan"}, false},
      {{"gemini", "--approval-mode", "yolo"}, true},
      {{"gemini", "--approval-mode=yolo"}, true},
      {{"codex", "--ask-for-approval", "never"}, true},
      {{"codex", "--ask-for-approval=never"}, true},
      {{"anything", "-a", "never"}, true},
      {{"anything", "-a=never"}, true},
      {{"anything", "-a", "on-request"}, false},
      {{"C:\\Users\\me\\AppData\\Roaming\\npm\\gemini.cmd", "-y"}, true},
      {{"/usr/local/bin/qwen", "-y"}, true},
      {{"claude", "-y"}, false},
      {{"/opt/Cursor-Agent.exe", "--force"}, true},
      {{"cursor-agent", "-f"}, true},
      {{"claude", "--force"}, false},
      {{"GEMINI.EXE", "-y"}, false},  // ".EXE" is not removed, so this is no gemini
      {{"claude", "--\u00a0yolo"}, false},
      {{"claude", "chat\u00a0--yolo"}, true},  // split at any Unicode white space
      {{}, false},
  };
  for (const Case& c : cases) {
    // The brackets keep word boundaries visible in a failure: one argument "a b" prints as [a b],
    // two arguments print as [a][b].
    std::string shown;
    for (const auto& w : c.line) shown += "[" + w + "]";
    EXPECT_EQ(has_permission_bypass(c.line), c.bypass) << shown;
  }
}

TEST(LaunchArgs, CommandBaseNameTable) {
  // The rows fit one order of steps: cut the folder, drop every ".exe", drop one ".cmd", then
  // lower-case. "agent.cmd.exe" loses ".exe" and then ".cmd", giving "agent", while
  // "agent.exe.cmd" loses only ".cmd" and keeps "agent.exe". Lower-casing comes last, which is why
  // "GEMINI.EXE" keeps its ending.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Tools\\Cursor-Agent.exe", "cursor-agent"},
      {"GEMINI.EXE", "gemini.exe"},
      {"/usr/lib/node_modules/.bin/gemini.cmd", "gemini"},
      {"agent.exe.exe", "agent"},
      {"agent.cmd.exe", "agent"},
      {"agent.exe.cmd", "agent.exe"},
      {"dir/", ""},
      {"Claude", "claude"},
  };
  for (const auto& [word, base] : cases) EXPECT_EQ(command_base_name(word), base) << word;
}

TEST(LaunchArgs, TerminalPathGetsTheLauncherFolderOnce) {
  const std::optional<std::string> folder = "/opt/quillmere/bin";
  struct Case {
    const char* path;
    std::optional<std::string> folder;
    const char* expected;
  };
  // Trailing slashes are ignored when looking for the folder, and an entry that is already there
  // stays exactly as written. Letter case does matter, so "/OPT/quillmere/bin" is another folder
  // and the real one is appended. An empty PATH yields the folder alone, without a leading colon,
  // which would add an empty entry meaning the current directory.
  const Case cases[] = {
      {"/usr/bin:/opt/quillmere/bin/", folder, "/usr/bin:/opt/quillmere/bin/"},
      {"/opt/quillmere/bin//:/usr/bin", folder, "/opt/quillmere/bin//:/usr/bin"},
      {"/usr/bin", folder, "/usr/bin:/opt/quillmere/bin"},
      {"/usr/bin:/OPT/quillmere/bin", folder, "/usr/bin:/OPT/quillmere/bin:/opt/quillmere/bin"},
      {"", folder, "/opt/quillmere/bin"},
      {"/usr/bin", std::nullopt, "/usr/bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_path_value(c.path, c.folder), c.expected) << c.path;

  // The process-wide form asks the installed lookup.
  EXPECT_EQ(terminal_path_value("/usr/bin"), "/usr/bin");
  set_launcher_folder_source([] { return std::optional<std::string>("/opt/q/bin"); });
  EXPECT_EQ(terminal_path_value("/usr/bin"), "/usr/bin:/opt/q/bin");
  // The source is process-wide and would outlive this test. Left installed, it would add
  // /opt/q/bin to later one-argument calls in the same process.
  set_launcher_folder_source(nullptr);
}

TEST(LaunchArgs, ShellProgramsAndCommandFlags) {
  struct Case {
    const char* program;
    const char* agent;
    bool shell;
  };
  // The agent name matters for cmd.exe, which is a shell for "shell" but not for "pi", whereas
  // fish is a shell for "pi" too. The whole base name has to match, so "bashful" fails, and a path
  // ending in a slash has no name at all.
  const Case cases[] = {
      {"/bin/bash", "shell", true},          {"bash", "shell", true},
      {"/usr/bin/PowerShell.EXE", "shell", true}, {"/usr/bin/zsh", "claude", true},
      {"cmd.exe", "shell", true},            {"cmd.exe", "pi", false},
      {"/usr/bin/fish", "pi", true},         {"/usr/local/bin/pwsh", "shell", true},
      {"/usr/bin/claude", "shell", false},   {"/usr/bin/bashful", "shell", false},
      {"/bin/", "shell", false},             {"", "shell", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_shell_program(c.program, c.agent), c.shell) << c.program << " " << c.agent;

  // "-NoLogo" stands in front to prove that the whole list is searched, not just its first word.
  // Case is ignored, but a flag must match as a whole word, so "-cmd" and a bare "c" below do not
  // count.
  for (const char* flag : {"-c", "/C", "/k", "-File", "-COMMAND", "-EncodedCommand", "-commandWithArgs"}) {
    EXPECT_TRUE(has_shell_command_flag(Args{"-NoLogo", flag})) << flag;
  }
  EXPECT_FALSE(has_shell_command_flag(Args{"--login", "-i", "-cmd", "c"}));
}

class PlainShell : public ::testing::Test {
 protected:
  // Knows claude and codex by their base names, like the agent recognition does.
  IdentifyAgentCli identify = [](std::string_view label, std::string_view, std::span<const std::string>) {
    // Using the base name lets "/usr/bin/claude" and "claude" match alike; the other two
    // parameters play no part.
    std::string base = command_base_name(label);
    return base == "claude" || base == "codex";
  };
  // Fixes the fallback shell, so the row for an agent started directly expects /usr/bin/zsh
  // whatever shell the machine uses.
  qm::test::ScopedEnv shell{"SHELL", "/usr/bin/zsh"};
  std::string login{kLoginWrapperScript};
};

TEST_F(PlainShell, AnswersTheShellBehindALaunch) {
  std::string encoded = encode_powershell_launch("/usr/bin/claude", Args{"--resume", "x"}).value();
  struct Case {
    const char* what;
    std::string program;
    Args args;
    bool keep;
    std::optional<ProfileCli> expected;
  };
  // When an agent runs inside a shell, the answer is that shell with only the arguments in front
  // of the wrapper: "--login -i -c ..." leaves "--login -i". The two htop rows differ only in
  // keep, which decides whether a wrapped program that is no agent still yields its host. Keep
  // does not help "-c make test", because that is not the wrapper form.
  const Case cases[] = {
      {"bash running an agent", "/bin/bash", {"--login", "-i", "-c", login, "/bin/bash", "claude", "--x"}, false,
       ProfileCli{"/bin/bash", {"--login", "-i"}}},
      {"powershell running an agent", "/usr/bin/pwsh", {"-NoLogo", "-NoExit", "-EncodedCommand", encoded}, false,
       ProfileCli{"/usr/bin/pwsh", {"-NoLogo", "-NoExit"}}},
      {"agent started directly", "/usr/bin/codex", {"--full-auto"}, false, ProfileCli{"/usr/bin/zsh", {}}},
      {"wrapped non-agent, keep", "/bin/bash", {"-c", login, "/bin/bash", "htop"}, true, ProfileCli{"/bin/bash", {}}},
      {"wrapped non-agent", "/bin/bash", {"-c", login, "/bin/bash", "htop"}, false, std::nullopt},
      {"shell busy with a command", "/bin/bash", {"-c", "make test"}, true, std::nullopt},
      {"cmd with /k", "cmd.exe", {"/k", "dir"}, false, std::nullopt},
      {"plain pwsh", "/usr/bin/pwsh", {"-NoLogo"}, false, ProfileCli{"/usr/bin/pwsh", {"-NoLogo"}}},
      {"no shell, no agent", "/usr/bin/htop", {}, false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_shell_launch(c.program, c.args, c.keep, identify), c.expected) << c.what;
}

TEST_F(PlainShell, FallsBackToBinShWithoutShellVariable) {
  // Overrides the fixture's SHELL for this test; otherwise the answer would be /usr/bin/zsh.
  qm::test::ScopedEnv no_shell{"SHELL", std::nullopt};
  EXPECT_EQ(plain_shell_launch("/usr/bin/claude", Args{}, false, identify), (ProfileCli{"/bin/sh", {}}));
}

class ResumeArgs : public ::testing::Test {
 protected:
  AgentResume resume{"claude", {{"--resume", "abc-123"}, {"--permission-mode", "plan"}}};
  // The agent is the program itself, or node running a script from its package folder.
  ProgramIsAgent is_agent = [](std::string_view id, const ProfileCli& inner) {
    // The number says how many leading arguments belong to starting the agent and must survive a
    // resume: 0 when the program is the agent, 1 for node, whose first argument is the script.
    if (command_base_name(inner.program) == id) return AgentMatch{true, 0};
    if (command_base_name(inner.program) == "node" && !inner.args.empty() &&
        inner.args[0].find("@anthropic-ai/claude-code") != std::string::npos) {
      return AgentMatch{true, 1};
    }
    return AgentMatch{};
  };
  std::string login{kLoginWrapperScript};
};

TEST_F(ResumeArgs, KeepsPosixWrapperAndSwapsOnlyAgentArguments) {
  // Everything up to and including /usr/bin/claude is kept, and everything behind it is replaced,
  // so "--model opus" disappears.
  Args launch = {"--login", "-c", login, "/bin/bash", "/usr/bin/claude", "--model", "opus"};
  EXPECT_EQ(build_resume_args("/bin/bash", launch, resume, is_agent),
            (Args{"--login", "-c", login, "/bin/bash", "/usr/bin/claude", "--resume", "abc-123", "--permission-mode",
                  "plan"}));
}

TEST_F(ResumeArgs, KeepsScriptOfJavaScriptRuntime) {
  Args launch = {"/lib/node_modules/@anthropic-ai/claude-code/cli.js", "--old"};
  EXPECT_EQ(build_resume_args("/usr/bin/node", launch, resume, is_agent),
            (Args{"/lib/node_modules/@anthropic-ai/claude-code/cli.js", "--resume", "abc-123", "--permission-mode", "plan"}));
}

TEST_F(ResumeArgs, ReplacesOnlyTheEncodedCommandOfPowerShell) {
  std::string old = encode_powershell_launch("/usr/bin/claude", Args{"--old"}).value();
  Args launch = {"-NoLogo", "-NoExit", "-EncodedCommand", old, "-Trailing", "kept"};
  auto out = build_resume_args("/usr/bin/pwsh", launch, resume, is_agent);
  ASSERT_TRUE(out.has_value());
  // The new command takes the place of the old one, so the count stays at six. The fixed indexes
  // below rely on this check.
  ASSERT_EQ(out->size(), launch.size());
  EXPECT_EQ((Args{(*out)[0], (*out)[1], (*out)[2]}), (Args{"-NoLogo", "-NoExit", "-EncodedCommand"}));
  EXPECT_EQ((Args{(*out)[4], (*out)[5]}), (Args{"-Trailing", "kept"}));
  // The encoded word is compared by decoding it, which keeps the test independent of its exact
  // text.
  EXPECT_EQ(unwrap_launch("/usr/bin/pwsh", *out),
            (ProfileCli{"/usr/bin/claude", {"--resume", "abc-123", "--permission-mode", "plan"}}));
}

TEST_F(ResumeArgs, NothingWhenTheLaunchIsNotThatAgent) {
  EXPECT_EQ(build_resume_args("/usr/bin/codex", Args{"--x"}, resume, is_agent), std::nullopt);
  // Here "claude" is plain command text after "-c", not a wrapped launch, so there is no agent
  // program whose arguments could be swapped.
  EXPECT_EQ(build_resume_args("/bin/bash", Args{"-c", "claude"}, resume, is_agent), std::nullopt);
  EXPECT_EQ(build_resume_args("/usr/bin/claude", Args{"--x"}, resume, is_agent),
            (Args{"--resume", "abc-123", "--permission-mode", "plan"}));
}

}  // namespace
}  // namespace qm::terminal
