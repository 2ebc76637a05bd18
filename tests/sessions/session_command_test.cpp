// The launcher's outcomes, with a fake agent recognition standing in for the
// agent-CLI catalogue.
#include "sessions/session_command.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "sessions/session_report.h"
#include "sessions/session_resume.h"
#include "support/test_support.h"
#include "terminal/shell_wrappers.h"
#include "terminal/terminal_snapshot.h"

namespace qm::sessions {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Each test writes a report, builds the command for that terminal and compares the result. A
// successful resume claims the agent session for the terminal id, and the claim outlasts the
// build, so build() notes each id and TearDown releases them; otherwise a later test using the
// same session could be refused.
class SessionCommandTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& id : used_) forget_session_report(id);
  }
  // Writes the terminal's report and answers the launcher's command.
  void write_report(const std::string& id, const std::string& json) {
    test::write_text(terminal::session_report_path(id).value(), json);
  }
  // The report has to be on disk before this runs. An id is noted even if the build then fails.
  Result<SessionCommand> build(const std::string& id, std::string program, Args args, bool parse_jsonl = false) {
    used_.push_back(id);
    // The full command line is copied before program and args are moved from below, because the
    // bypass check needs the words as they were asked.
    std::vector<std::string> asked{program};
    asked.insert(asked.end(), args.begin(), args.end());
    return build_session_command({.id = id,
                                  .program = std::move(program),
                                  .args = std::move(args),
                                  .cwd = "/asked",
                                  .parse_jsonl = parse_jsonl,
                                  .asks_bypass = launch_asks_bypass(asked)},
                                 identify);
  }
  Args args_of(const std::string& id, std::string program, Args args) {
    auto command = build(id, std::move(program), std::move(args));
    EXPECT_TRUE(command) << command.error().message;
    // A failed build yields a placeholder, so the comparison in the test fails readably instead of
    // reading a value that is not there.
    return command ? command->args : Args{"<failed>"};
  }

  // Knows the launches of claude and codex as agent CLIs.
  terminal::IdentifyAgentCli identify = [](std::string_view label, std::string_view, std::span<const std::string>) {
    // Only the file name counts: /usr/bin/claude is known, /usr/bin/node and /usr/bin/vim are not.
    std::string base = fs::path(std::string(label)).filename().string();
    return base == "claude" || base == "codex";
  };
  test::TempDir work;
  // Pins the user's shell, so tests that fall back to it do not depend on the machine.
  test::ScopedEnv shell{"SHELL", "/bin/fallback-sh"};
  std::vector<std::string> used_;
};

TEST_F(SessionCommandTest, PlainLaunchGetsTheReportVariable) {
  auto command = build("plain-1", "/bin/bash", {"-i"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, "/bin/bash");
  EXPECT_EQ(command->args, Args{"-i"});
  EXPECT_EQ(command->cwd, "/asked");
  EXPECT_EQ(command->report_path, app_data_dir().value() / "terminal-sessions" / "plain-1.json");
  EXPECT_TRUE(fs::is_directory(command->report_path.parent_path()));

  // The space makes the id unusable, and the build returns an error instead of a command.
  auto bad = build("a b", "/bin/bash", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid terminal identity");
}

// A resume replaces the agent's own arguments instead of adding to them: "--model m" is gone from
// the result. The permission mode and the directory come from the report.
TEST_F(SessionCommandTest, DirectResume) {
  std::string cwd = work.path().string();
  write_report("direct-1", R"({"agent":"claude","id":"d1","permission_mode":"plan","cwd":")" + cwd + R"("})");
  auto command = build("direct-1", "/usr/bin/claude", {"--model", "m"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, "/usr/bin/claude");
  EXPECT_EQ(command->args, (Args{"--resume", "d1", "--permission-mode", "plan"}));
  EXPECT_EQ(command->cwd, cwd);

  // A node launch keeps its script; the program's own wrapper keeps its shell.
  write_report("direct-2", R"({"agent":"claude","id":"d2","cwd":"/nonexistent"})");
  auto node = build("direct-2", "/usr/bin/node", {"/lib/claude-code/cli.js", "--model", "m"});
  EXPECT_EQ(node->args, (Args{"/lib/claude-code/cli.js", "--resume", "d2"}));
  // The reported directory does not exist, so the asked one is used.
  EXPECT_EQ(node->cwd, "/asked");
  std::string script{terminal::kLoginWrapperScript};
  write_report("direct-3", R"({"agent":"codex","id":"d3"})");
  // Everything up to and including "codex" is the wrapper and is kept; only the agent's argument
  // "--full-auto" gives way to "resume d3".
  EXPECT_EQ(args_of("direct-3", "/bin/bash", {"-l", "-c", script, "/bin/bash", "codex", "--full-auto"}),
            (Args{"-l", "-c", script, "/bin/bash", "codex", "resume", "d3"}));
}

// Here the launch is a bare shell, so the resume is handed to it as a command line after its own
// arguments. The shell must survive the agent: -NoExit does that for pwsh, /K for cmd.
TEST_F(SessionCommandTest, TypedResumeInShells) {
  write_report("typed-1", R"({"agent":"codex","id":"t1"})");
  EXPECT_EQ(args_of("typed-1", "pwsh", {"-NoLogo"}), (Args{"-NoLogo", "-NoExit", "-Command", "codex resume 't1'"}));

  write_report("typed-2", R"({"agent":"gemini","id":"t2"})");
  EXPECT_EQ(args_of("typed-2", "cmd.exe", {}), (Args{"/K", "gemini --resume t2"}));

  test::write_text(work / "pi.jsonl", "{}");
  write_report("typed-3", R"({"agent":"pi","id":"t3","path":")" + (work / "pi.jsonl").string() + R"("})");
  // pi resumes by a file path rather than an id, and under cmd.exe no such line is built, so the
  // shell starts as asked.
  EXPECT_EQ(args_of("typed-3", "cmd.exe", {"/Q"}), Args{"/Q"});

  write_report("typed-4", R"({"agent":"claude","id":"t4"})");
  // bash leaves after a -c command, so the line ends by replacing it with the same shell and its
  // original arguments.
  EXPECT_EQ(args_of("typed-4", "/bin/bash", {"--login", "-i"}),
            (Args{"--login", "-i", "-c", "claude --resume 't4'; exec '/bin/bash' '--login' '-i'"}));

  // A shell already busy with a command is left alone.
  write_report("typed-5", R"({"agent":"claude","id":"t5"})");
  EXPECT_EQ(args_of("typed-5", "pwsh", {"-Command", "Get-Date"}), (Args{"-Command", "Get-Date"}));
}

// Both reports name one agent session, so the order of the builds decides: twin-1 claims it first
// and twin-2 gets its arguments back unchanged.
TEST_F(SessionCommandTest, TheSecondTerminalOfOneSessionIsAPlainShell) {
  for (const char* id : {"twin-1", "twin-2"}) write_report(id, R"({"agent":"claude","id":"twin"})");
  EXPECT_EQ(args_of("twin-1", "pwsh", {"-NoLogo"}), (Args{"-NoLogo", "-NoExit", "-Command", "claude --resume 'twin'"}));
  EXPECT_EQ(args_of("twin-2", "pwsh", {"-NoLogo"}), Args{"-NoLogo"});
  // Rebuilding the first terminal keeps its claim; once it ends the second may resume.
  EXPECT_EQ(args_of("twin-1", "pwsh", {}).size(), 3u);
  forget_session_report("twin-1");
  // No arguments were asked, so the three are -NoExit, -Command and the resume line. A plain shell
  // would have none.
  EXPECT_EQ(args_of("twin-2", "pwsh", {}).size(), 3u);
}

// Covers reports that are present but give nothing to resume.
TEST_F(SessionCommandTest, OutcomesWithoutResume) {
  struct Case {
    const char* id;
    std::string report;
    std::string program;
    Args args;
    std::string want_program;
    Args want_args;
  };
  std::string script{terminal::kLoginWrapperScript};
  // The first four start exactly as asked: an id with a path in it, an agent without resume
  // support, a transcript that is missing, and a plain shell. For "unreported" the launch decides:
  // none-6 and none-7 differ in whether identify knows the program, so claude gives way to the
  // shell while vim is started again.
  const Case cases[] = {
      {"none-1", R"({"agent":"claude","id":"../x"})", "/usr/bin/claude", {"-m"}, "/usr/bin/claude", {"-m"}},
      {"none-2", R"({"agent":"amp","id":"n2"})", "/usr/bin/amp", {"-m"}, "/usr/bin/amp", {"-m"}},
      {"none-3", R"({"agent":"claude","id":"n3","path":"/nonexistent/t.jsonl"})", "/usr/bin/claude", {"-m"},
       "/usr/bin/claude", {"-m"}},
      {"none-4", R"({"agent":"shell","id":"shell"})", "/bin/bash", {"-i"}, "/bin/bash", {"-i"}},
      // The wrapped agent did not report itself: its shell alone.
      {"none-5", R"({"agent":"unreported","id":"unreported"})", "/bin/bash", {"-l", "-c", script, "/bin/bash", "codex"},
       "/bin/bash", {"-l"}},
      // The agent itself, started directly, unreported: the user's shell.
      {"none-6", R"({"agent":"unreported","id":"unreported"})", "/usr/bin/claude", {"-m"}, "/bin/fallback-sh", {}},
      {"none-7", R"({"agent":"unreported","id":"unreported"})", "/usr/bin/vim", {"x"}, "/usr/bin/vim", {"x"}},
  };
  for (const auto& c : cases) {
    write_report(c.id, c.report);
    auto command = build(c.id, c.program, c.args);
    ASSERT_TRUE(command) << c.id;
    EXPECT_EQ(command->program, c.want_program) << c.id;
    EXPECT_EQ(command->args, c.want_args) << c.id;
  }
}

// refused-1 holds the claim throughout. Starting the agent anyway for refused-2 is not an option
// the builder takes; it opens the user's shell with no arguments, since "-m" was meant for claude.
TEST_F(SessionCommandTest, RefusedClaimOfADirectAgentLaunch) {
  for (const char* id : {"refused-1", "refused-2", "refused-3"})
    write_report(id, R"({"agent":"claude","id":"refused"})");
  EXPECT_EQ(args_of("refused-1", "/usr/bin/claude", {"-m"}), (Args{"--resume", "refused"}));
  auto second = build("refused-2", "/usr/bin/claude", {"-m"});
  EXPECT_EQ(second->program, "/bin/fallback-sh");
  EXPECT_TRUE(second->args.empty());
  // Without a recognition of agent programs it starts as asked.
  identify = nullptr;
  auto third = build("refused-3", "/usr/bin/claude", {"-m"});
  EXPECT_EQ(third->program, "/usr/bin/claude");
  EXPECT_EQ(third->args, Args{"-m"});
}

// The order matters: had the first build claimed the session, the second would be refused and get
// the fallback shell with no arguments.
TEST_F(SessionCommandTest, JsonLinesSessionsNeverResumeNorClaim) {
  for (const char* id : {"jsonl-1", "jsonl-2"}) write_report(id, R"({"agent":"claude","id":"jl"})");
  auto command = build("jsonl-1", "/usr/bin/claude", {"-m"}, true);
  EXPECT_EQ(command->args, Args{"-m"});
  EXPECT_EQ(args_of("jsonl-2", "/usr/bin/claude", {"-m"}), (Args{"--resume", "jl"}));
}

// The reported bypass mode is restored only if the launch itself asks for it, as guard-2 does. The
// resume goes ahead either way, both for a direct launch and for a line typed into a shell.
TEST_F(SessionCommandTest, AReportNeverRaisesPermissions) {
  // substr(6) cuts "guard-", which gives the ids g1, g2 and g3. With one shared id the second and
  // third builds would lose the claim.
  for (const char* id : {"guard-1", "guard-2", "guard-3"})
    write_report(id, R"({"agent":"claude","id":"g)" + std::string(id).substr(6) + R"(","permission_mode":"bypassPermissions"})");
  EXPECT_EQ(args_of("guard-1", "/usr/bin/claude", {"--model", "m"}), (Args{"--resume", "g1"}));
  EXPECT_EQ(args_of("guard-2", "/usr/bin/claude", {"--dangerously-skip-permissions"}),
            (Args{"--resume", "g2", "--dangerously-skip-permissions"}));
  EXPECT_EQ(args_of("guard-3", "/bin/bash", {"-i"}), (Args{"-i", "-c", "claude --resume 'g3'; exec '/bin/bash' '-i'"}));
}

}  // namespace
}  // namespace qm::sessions
