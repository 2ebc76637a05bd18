/*
 * Checks how a report becomes the arguments that resume an agent. The arguments come in groups, a
 * flag together with its value, with the session reference first and permission flags after it.
 * Grouping lets the permission guard drop a bypass whole, and lets the command line quote the
 * reference differently from later values. A report that cannot be resumed gives no value at all,
 * which is different from a resume without extra flags.
 */
#include "sessions/session_resume.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qm::sessions {
namespace {

using Groups = std::vector<std::vector<std::string>>;

Report report(std::string agent, std::string id, std::optional<std::string> mode = std::nullopt,
              std::vector<std::string> flags = {}, std::optional<std::string> path = std::nullopt) {
  return Report{.agent = std::move(agent),
                .id = std::move(id),
                .path = std::move(path),
                .cwd = std::nullopt,
                .permission_mode = std::move(mode),
                .flags = std::move(flags)};
}

// Keeps "no resume" apart from a list of groups, so one table can expect either.
std::optional<Groups> groups_of(const Report& r) {
  auto resume = agent_resume_args(r);
  if (!resume) return std::nullopt;
  return resume->groups;
}

TEST(AgentResumeArgs, ResumeAndPermissionGroups) {
  struct Case {
    Report report;
    std::optional<Groups> groups;
  };
  // A permission mode that the agent has no flag for is left out and the resume still happens:
  // codex ignores "plan", copilot does too, and claude does not accept "Plan" with a capital. A
  // bad reference, in contrast, stops the resume.
  const Case cases[] = {
      {report("codex", "abc", "bypassPermissions"),
       Groups{{"resume", "abc"}, {"--dangerously-bypass-approvals-and-sandbox"}}},
      {report("codex", "abc", "default"), Groups{{"resume", "abc"}}},
      {report("codex", "abc", "plan"), Groups{{"resume", "abc"}}},
      {report("claude", "a1", "plan"), Groups{{"--resume", "a1"}, {"--permission-mode", "plan"}}},
      {report("claude", "a1", "bypassPermissions"), Groups{{"--resume", "a1"}, {"--dangerously-skip-permissions"}}},
      {report("claude", "a1", "Plan"), Groups{{"--resume", "a1"}}},
      {report("grok", "g", "bypassPermissions"), Groups{{"--resume", "g"}, {"--permission-mode", "bypassPermissions"}}},
      {report("copilot", "c.1_x", "plan"), Groups{{"--session-id", "c.1_x"}}},
      {report("cursor", "c"), Groups{{"--resume", "c"}}},
      // References that must never reach a command line.
      {report("claude", "a b"), std::nullopt},
      {report("codex", "../x"), std::nullopt},
      {report("gemini", ""), std::nullopt},
      {report("amp", "a1"), std::nullopt},
      {report("shell", "shell"), std::nullopt},
      // Claude's transcript: relative or absent paths resume by id; a missing absolute one does not.
      {report("claude", "a1", std::nullopt, {}, "rel/t.jsonl"), Groups{{"--resume", "a1"}}},
      {report("claude", "a1", std::nullopt, {}, "/nonexistent/t.jsonl"), std::nullopt},
      {report("pi", "s1"), std::nullopt},
      {report("pi", "s1", std::nullopt, {}, "/nonexistent/s.jsonl"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(groups_of(c.report), c.groups) << c.report.agent << " " << c.report.id;
}

// For pi the file replaces the id: the argument is the path, and "s1" does not appear.
TEST(AgentResumeArgs, PiResumesByItsSessionFile) {
  test::TempDir dir;
  auto file = (dir / "session.jsonl").string();
  test::write_text(file, "{}");
  EXPECT_EQ(groups_of(report("pi", "s1", std::nullopt, {}, file)), (Groups{{"--session", file}}));
  // This path ends in DEL and the next in C2 85, the UTF-8 form of the control character U+0085.
  // Neither gives a resume.
  EXPECT_EQ(groups_of(report("pi", "s1", std::nullopt, {}, file + "\x7f")), std::nullopt);
  EXPECT_EQ(groups_of(report("pi", "s1", std::nullopt, {}, std::string(dir.path()) + "/\xc2\x85")), std::nullopt);
}

TEST(AgentResumeArgs, CarriedOverFlags) {
  test::TempDir dir;
  auto pi_file = (dir / "s.jsonl").string();
  test::write_text(pi_file, "{}");
  // The session file exists, so a pi case without a result is due to its flags.
  auto pi = [&](std::vector<std::string> flags) { return report("pi", "p", std::nullopt, std::move(flags), pi_file); };
  // With 33 flags cursor resumes without them, while pi does not resume.
  std::vector<std::string> many(33, "--yolo");
  struct Case {
    Report report;
    std::optional<Groups> groups;
  };
  // Flags are rewritten to one form: "-y" becomes "--yolo", "-t=read" becomes "--tools read", and
  // "--sandbox=enabled" is split into two words. Repeats collapse, and for cursor's mode the later
  // one wins, so "--mode ask --plan" ends as "--mode plan". Unknown flags, unknown values and a
  // flag missing its value are dropped for gemini and qwen.
  const Case cases[] = {
      {report("gemini", "g", {}, {"--approval-mode", "yolo", "-y"}),
       Groups{{"--resume", "g"}, {"--approval-mode", "yolo"}, {"--yolo"}}},
      {report("gemini", "g", {}, {"--approval-mode=YOLO"}), Groups{{"--resume", "g"}}},
      {report("gemini", "g", {}, {"-y", "--yolo"}), Groups{{"--resume", "g"}, {"--yolo"}}},
      {report("gemini", "g", {}, {"--yolo=1"}), Groups{{"--resume", "g"}}},
      {report("gemini", "g", {}, {"--approval-mode"}), Groups{{"--resume", "g"}}},
      {report("cursor", "c", {}, {"--mode", "ask", "--plan"}), Groups{{"--resume", "c"}, {"--mode", "plan"}}},
      {report("cursor", "c", {}, {"--plan", "--sandbox=enabled"}),
       Groups{{"--resume", "c"}, {"--mode", "plan"}, {"--sandbox", "enabled"}}},
      {report("cursor", "c", {}, many), Groups{{"--resume", "c"}}},
      {report("qwen", "q", {}, {"--approval-mode", "auto-edit", "--unknown", "x"}),
       Groups{{"--resume", "q"}, {"--approval-mode", "auto-edit"}}},
      {pi({"--tools", "read,grep"}), Groups{{"--session", pi_file}, {"--tools", "read,grep"}}},
      {pi({"-t=read", "-nt", "--plan"}), Groups{{"--session", pi_file}, {"--tools", "read"}, {"--no-tools"}, {"--plan"}}},
      // A restricting flag that can't be restored exactly stops the resume.
      {pi({"--tools", "-nt"}), std::nullopt},
      {pi({"--tools"}), std::nullopt},
      {pi({"--tools", "a b"}), std::nullopt},
      {pi(many), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(groups_of(c.report), c.groups) << c.report.agent << " " << c.report.flags.size();
}

// The guard judges values as well as flags: for cursor "--sandbox disabled" is a bypass and
// "--sandbox enabled" is not, and for grok "--permission-mode" goes only with bypassPermissions.
// Groups that do not bypass, such as "--mode ask", stay beside the dropped ones.
TEST(PermissionGuard, DropsBypassGroupsUnlessTheLaunchAsksForOne) {
  struct Case {
    Report report;
    Groups unasked;  // what stays when the launch asks for no bypass
  };
  const Case cases[] = {
      {report("claude", "a2", "bypassPermissions"), {{"--resume", "a2"}}},
      {report("claude", "a2", "acceptEdits"), {{"--resume", "a2"}, {"--permission-mode", "acceptEdits"}}},
      {report("codex", "a2", "bypassPermissions"), {{"resume", "a2"}}},
      {report("grok", "a2", "bypassPermissions"), {{"--resume", "a2"}}},
      {report("grok", "a2", "plan"), {{"--resume", "a2"}, {"--permission-mode", "plan"}}},
      {report("cursor", "a2", {}, {"--force", "--sandbox", "disabled", "--mode", "ask"}), {{"--resume", "a2"}, {"--mode", "ask"}}},
      {report("cursor", "a2", {}, {"--sandbox", "enabled"}), {{"--resume", "a2"}, {"--sandbox", "enabled"}}},
      {report("gemini", "a2", {}, {"--yolo", "--approval-mode", "auto_edit"}),
       {{"--resume", "a2"}, {"--approval-mode", "auto_edit"}}},
      {report("gemini", "a2", {}, {"--approval-mode=yolo"}), {{"--resume", "a2"}}},
      {report("qwen", "a2", {}, {"-y"}), {{"--resume", "a2"}}},
  };
  for (const auto& c : cases) {
    auto full = agent_resume_args(c.report);
    ASSERT_TRUE(full) << c.report.agent;
    // The guard edits its argument in place, so the asked case works on a copy and the full groups
    // remain for the comparison and for the second call.
    auto kept = *full;
    drop_unasked_bypass(kept, true);
    EXPECT_EQ(kept.groups, full->groups) << c.report.agent;
    drop_unasked_bypass(*full, false);
    EXPECT_EQ(full->groups, c.unasked) << c.report.agent;
  }
}

TEST(PermissionGuard, WhatALaunchAsks) {
  using Line = std::vector<std::string>;
  EXPECT_TRUE(launch_asks_bypass(Line{"claude", "--dangerously-skip-permissions"}));
  // The flag is also found inside a shell's single command string, not only as a word of its own.
  EXPECT_TRUE(launch_asks_bypass(Line{"/bin/bash", "-c", "claude --dangerously-skip-permissions"}));
  EXPECT_TRUE(launch_asks_bypass(Line{"cursor-agent", "--sandbox", "disabled"}));
  EXPECT_TRUE(launch_asks_bypass(Line{"gemini", "-y"}));
  EXPECT_FALSE(launch_asks_bypass(Line{"claude", "--model", "m"}));
  EXPECT_FALSE(launch_asks_bypass(Line{"/bin/bash", "-i"}));
  EXPECT_FALSE(launch_asks_bypass(Line{"cursor-agent", "--sandbox", "enabled"}));
}

TEST(ProgramIsAgent, DirectAndScriptLaunches) {
  using terminal::ProfileCli;
  struct Case {
    std::string name;
    ProfileCli command;
    bool matched;
    // How many arguments come before the agent's own and must be kept on a resume: 1 for a script
    // run by node or bun, 0 for the agent's own program.
    size_t skip;
  };
  // Program and script names match regardless of case, and ".EXE" is ignored. The bun case shows
  // the two results are separate: its script belongs to another agent, so it is no match, yet the
  // count is still 1. An unknown agent name gives 0 even though node has a script.
  const Case cases[] = {
      {"claude", {"/usr/bin/Claude.EXE", {}}, true, 0},
      {"claude", {"claude", {"--model", "m"}}, true, 0},
      {"claude", {"/usr/bin/node", {"/lib/node_modules/@anthropic-ai/Claude-Code/cli.js"}}, true, 1},
      {"claude", {"/usr/bin/bun", {"/x/gemini-cli/cli.js"}}, false, 1},
      {"claude", {"node", {}}, false, 0},
      {"claude", {"/usr/bin/codex", {}}, false, 0},
      {"cursor-agent", {"/opt/cursor-agent.exe", {}}, true, 0},
      {"unknown", {"node", {"/unknown/x.js"}}, false, 0},
  };
  for (const auto& c : cases) {
    auto m = program_is_agent(c.name, c.command);
    EXPECT_EQ(m.is_agent, c.matched) << c.name << " " << c.command.program;
    EXPECT_EQ(m.leading_args, c.skip) << c.name << " " << c.command.program;
  }
}

TEST(ResumeCommandLine, QuotingAndWords) {
  // The second argument picks the quoting rules. A POSIX shell cannot escape inside single quotes,
  // so the quote is closed, an escaped one added and the string reopened; PowerShell doubles the
  // quote instead.
  EXPECT_EQ(quote_shell_arg("it's", false), "'it'\\''s'");
  EXPECT_EQ(quote_shell_arg("it's", true), "'it''s'");
  // PowerShell also takes the curly quote U+2019 (E2 80 99) as a quote, so it must be doubled
  // there, while a POSIX shell sees ordinary text. The literal is split before "b" because b is a
  // hex digit and would otherwise join the escape.
  EXPECT_EQ(quote_shell_arg("a\xE2\x80\x99" "b", true), "'a\xE2\x80\x99\xE2\x80\x99" "b'");
  EXPECT_EQ(quote_shell_arg("a\xE2\x80\x99" "b", false), "'a\xE2\x80\x99" "b'");

  // The session id is quoted even where it needs no quotes, as with 'abc' below, while plain words
  // such as plan or auto-edit stay bare.
  EXPECT_EQ(resume_command_line(report("claude", "7f3c-11", "plan"), false),
            "claude --resume '7f3c-11' --permission-mode plan");
  // The command uses the program's name, cursor-agent, not the agent's name in the report.
  EXPECT_EQ(resume_command_line(report("cursor", "abc", {}, {"--plan", "--sandbox=enabled"}), true),
            "cursor-agent --resume 'abc' --mode plan --sandbox enabled");
  EXPECT_EQ(resume_command_line(report("qwen", "q", {}, {"--approval-mode", "auto-edit"}), false),
            "qwen --resume 'q' --approval-mode auto-edit");
  EXPECT_EQ(resume_command_line(report("gemini", "g", {}, {"--approval-mode", "auto_edit"}), false),
            "gemini --resume 'g' --approval-mode auto_edit");
  EXPECT_EQ(resume_command_line(report("codex", "a1"), true), "codex resume 'a1'");
  EXPECT_EQ(resume_command_line(report("amp", "a1"), true), std::nullopt);
}

// Passes the groups in directly. "read2" is quoted for its digit, where letters alone, as in
// "plan", would stay bare.
TEST(ResumeCommandLine, LaterValuesWithDigitsAreQuoted) {
  AgentResume resume{.agent = "pi", .program = "pi", .groups = {{"--session", "/s"}, {"--tools", "read2"}}};
  EXPECT_EQ(resume_command_line(resume, false), "pi --session '/s' --tools 'read2'");
}

}  // namespace
}  // namespace qm::sessions
