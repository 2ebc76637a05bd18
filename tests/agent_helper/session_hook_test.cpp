/*
 * Checks the session hook's logic on made-up processes, so no real agent has to run. ProcessView
 * values built by proc stand in for processes, and a ProcessReader lambda answers lookups by pid.
 * The tests build on each other: naming the agent behind one process, walking up its parents,
 * reading its launch arguments, then the whole report that draws on all three. In the last test
 * the cases share one HookInput and one agent process captured by reference, so their order
 * matters: a setting holds until a later line changes it.
 */
#include "agent_helper/session_hook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

namespace qm::agent_helper {
namespace {
using nlohmann::json;

ProcessView proc(pid_t pid, pid_t ppid, std::string comm, std::vector<std::string> argv, std::string exe = "",
                 unsigned long long start = 10) {
  return {.pid = pid, .ppid = ppid, .start_ticks = start, .comm = std::move(comm), .exe = std::move(exe), .argv = std::move(argv)};
}

TEST(AgentOfProcess, NamesAgentsTheWaysTheyRun) {
  struct Case {
    ProcessView p;
    std::optional<std::string> agent;
    // Index in argv of the first argument after the agent's own name or script; not compared when
    // agent is nullopt.
    size_t start;
  };
  // With a script runner the name comes from the script, and start skips the runner and its
  // options: node, --no-warnings, codex.js, exec gives 3. Only the first script counts, so a
  // claude path passed to app.js names nothing.
  const Case cases[] = {
      {proc(1, 0, "claude", {"claude", "--resume", "x"}, "/home/u/.local/share/claude/versions/2.0.14"), "claude", 1},
      {proc(1, 0, "2.0.14", {"/home/u/.local/bin/claude"}, "/home/u/.local/share/claude/versions/2.0.14"), "claude", 1},
      {proc(1, 0, "node", {"node", "--no-warnings", "/usr/lib/node_modules/@openai/codex/bin/codex.js", "exec"}, "/usr/bin/node"),
       "codex", 3},
      {proc(1, 0, "node", {"node", "/usr/bin/gemini", "--yolo"}, "/usr/bin/node"), "gemini", 2},
      {proc(1, 0, "node", {"node", "app.js", "/x/@anthropic-ai/claude-code/cli.js"}, "/usr/bin/node"), std::nullopt, 0},
      {proc(1, 0, "claude", {"/bin/sh", "/tmp/bin/claude", "-p"}, "/usr/bin/dash"), "claude", 2},
      {proc(1, 0, "claude", {"node", "/opt/x/main.js"}, "/usr/bin/node"), "claude", 1},  // retitled
      {proc(1, 0, "cursor-agent", {"cursor-agent"}), "cursor", 1},
      {proc(1, 0, "cursor", {"/usr/share/cursor/cursor"}), std::nullopt, 0},
      {proc(1, 0, "bash", {"bash"}), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto found = agent_of_process(c.p);
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(found.has_value(), c.agent.has_value()) << c.p.argv[0] << " " << c.p.comm;
    if (!found) continue;
    EXPECT_EQ(found->agent, *c.agent);
    EXPECT_EQ(found->start, c.start) << c.p.comm;
  }
}

TEST(FindAgent, WalksThroughShellsOnlyAndStopsAtAReusedPid) {
  // A chain from the helper up to an outer claude, with start ticks falling from 50 to 20 as a
  // parent starts before its child.
  std::map<pid_t, ProcessView> table = {
      {10, proc(10, 9, "quillmere-agent", {"/b/quillmere-agent-helper", "session-hook", "claude"}, "", 50)},
      {9, proc(9, 8, "sh", {"sh", "/h/quillmere-session.sh", "claude"}, "/bin/dash", 40)},
      {8, proc(8, 7, "codex", {"codex"}, "", 30)},
      {7, proc(7, 1, "claude", {"claude"}, "", 20)},
  };
  // Captures the table by reference, so the replacements of pid 8 below show up in the next walk.
  ProcessReader read = [&](pid_t pid) -> std::optional<ProcessView> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  auto found = find_agent(10, read);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->agent, "codex");  // the nearest agent owns the pane
  // The claude at pid 7 stays in the table, so finding nothing here shows that the walk ended at
  // pid 8 rather than running out of parents.
  table[8] = proc(8, 7, "python3", {"python3", "x.py"}, "", 30);
  EXPECT_FALSE(find_agent(10, read));  // not a shell: the walk stops
  // Tick 60 is later than the 40 of its child, pid 9, so this cannot be the process that started
  // it.
  table[8] = proc(8, 7, "bash", {"bash"}, "", 60);  // started after its child
  EXPECT_FALSE(find_agent(10, read));
}

TEST(LaunchArguments, FlagsModesAndPrintRuns) {
  std::vector<std::string> gemini = {"gemini", "--approval-mode", "yolo", "--model", "x", "-y", "--", "--yolo"};
  // A kept flag brings its value along, --model is dropped with its value, and nothing after "--"
  // is read.
  EXPECT_EQ(launch_flags("gemini", gemini, 1), (std::vector<std::string>{"--approval-mode", "yolo", "-y"}));
  EXPECT_EQ(launch_flags("cursor", {"cursor-agent", "--mode=plan", "-f"}, 1), (std::vector<std::string>{"--mode=plan", "-f"}));
  EXPECT_TRUE(launch_flags("claude", gemini, 1).empty());

  using Args = std::vector<std::string>;
  EXPECT_EQ(claude_launch_mode(Args{"claude", "--permission-mode", "plan"}, 1), "plan");
  // The values of --model and -r are stepped over, and the last flag translates to a mode name.
  EXPECT_EQ(claude_launch_mode(Args{"claude", "--model", "opus", "-r", "abc", "--dangerously-skip-permissions"}, 1),
            "bypassPermissions");
  // An unknown option ahead of the mode gives no mode, while the same option after "--" below does
  // no harm.
  EXPECT_EQ(claude_launch_mode(Args{"claude", "--foo", "--permission-mode", "plan"}, 1), std::nullopt);
  EXPECT_EQ(claude_launch_mode(Args{"claude", "--permission-mode=acceptEdits", "--", "--foo"}, 1), "acceptEdits");

  EXPECT_TRUE(is_print_run({"claude", {"claude", "-P"}, 1}));
  EXPECT_TRUE(is_print_run({"claude", {"claude", "--print=yes"}, 1}));
  EXPECT_FALSE(is_print_run({"claude", {"claude", "-pfoo"}, 1}));
  EXPECT_TRUE(is_print_run({"codex", {"codex", "exec", "hi"}, 1}));
  EXPECT_FALSE(is_print_run({"claude", {"claude", "exec"}, 1}));
  // Reading starts at index 3, past the -p at index 1.
  EXPECT_FALSE(is_print_run({"claude", {"node", "-p", "/x/claude"}, 3}));  // node's own option
}

TEST(SessionReport, FollowsThePayloadTheAncestorsAndThePreviousReport) {
  // The helper's parent, pid 99; while empty, the walk finds no agent.
  std::optional<ProcessView> agent_proc;
  ProcessReader read = [&](pid_t pid) -> std::optional<ProcessView> {
    if (pid == 100) return proc(100, 99, "helper", {"helper"}, "", 50);
    if (pid == 99 && agent_proc) return agent_proc;
    return std::nullopt;
  };
  HookInput in{.agent_arg = "claude", .payload = "", .report_path = "/r/t-1.json", .cursor_version_env = false, .self = 100};
  auto report = [&](const json& payload, std::optional<std::string> previous = std::nullopt) -> std::optional<json> {
    in.payload = payload.dump();
    auto text = session_report_for(in, previous, read);
    if (!text) return std::nullopt;
    // The report text must be plain ASCII, whatever the payload holds.
    EXPECT_EQ(text->find_first_not_of(std::string("\t\n\r") + std::string(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~")),
              std::string::npos);
    return json::parse(*text);
  };

  agent_proc = proc(99, 1, "claude", {"claude", "--permission-mode", "plan"}, "", 10);
  auto start = report({{"session_id", "s1"}, {"hook_event_name", "SessionStart"}, {"cwd", "/w/é"}, {"transcript_path", "/t.jsonl"}});
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (json{{"agent", "claude"}, {"id", "s1"}, {"cwd", "/w/é"}, {"path", "/t.jsonl"}, {"permission_mode", "plan"}}));
  in.payload = json{{"session_id", "s1"}, {"cwd", "/w/é"}}.dump();
  // Looks at the raw text, since parsing would turn the escape back into é.
  EXPECT_NE(session_report_for(in, std::nullopt, read)->find("\\u00e9"), std::string::npos);

  // A later event of the same session keeps the mode without walking the processes.
  agent_proc.reset();
  // With no agent process to read, "plan" can only come from the previous report passed here.
  auto stop = report({{"session_id", "s1"}, {"hook_event_name", "Stop"}, {"cwd", "/w"}}, start->dump());
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["permission_mode"], "plan");

  EXPECT_FALSE(report({{"session_id", "s1"}, {"agent_id", "sub"}}));
  EXPECT_FALSE(report({{"cwd", "/w"}}));
  in.cursor_version_env = true;
  EXPECT_FALSE(report({{"session_id", "s2"}}));  // Cursor runs Claude's hooks
  in.cursor_version_env = false;
  in.agent_arg = "cursor";
  EXPECT_FALSE(report({{"session_id", "s2"}}));
  in.agent_arg = "gemini";
  agent_proc = proc(99, 1, "gemini", {"gemini", "--approval-mode", "yolo", "--model", "x"}, "", 10);
  // The id is also accepted as sessionId, and the first workspace root serves as cwd when none is
  // given. The payload's permission_mode is left out for gemini, whose flags come from the process
  // instead.
  auto gemini = report({{"sessionId", "g1"}, {"workspace_roots", {"/root1"}}, {"permission_mode", "plan"}});
  ASSERT_TRUE(gemini);
  EXPECT_EQ(*gemini, (json{{"agent", "gemini"}, {"id", "g1"}, {"cwd", "/root1"}, {"flags", {"--approval-mode", "yolo"}}}));
  // agent_arg is still "gemini" from here on, yet a codex parent gets a report.
  agent_proc = proc(99, 1, "codex", {"codex"}, "", 10);
  EXPECT_FALSE(report({{"session_id", "c1"}, {"permission_mode", "acceptEdits"}})->contains("permission_mode"));
  agent_proc = proc(99, 1, "codex", {"codex", "exec", "do"}, "", 10);
  EXPECT_FALSE(report({{"session_id", "c1"}}));
  in.report_path = "  ";
  // Back to an interactive codex, so the blank report path alone accounts for the missing report.
  agent_proc = proc(99, 1, "codex", {"codex"}, "", 10);
  EXPECT_FALSE(report({{"session_id", "c1"}}));
}

}  // namespace
}  // namespace qm::agent_helper
