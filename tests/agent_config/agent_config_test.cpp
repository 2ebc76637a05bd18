// The agent configuration end to end: the driver restores and removes it in a
// private home full of agent folders; the real stubs, helper and node modules
// then run as the agents would run them.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/proc_info.h"
#include "platform/process.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::DriverClient;
using test::ojson;
using test::read_text;
using test::write_text;

// Comments and layout would be lost if the file were parsed and written out again, so the tests
// compare the text after removal byte for byte.
const std::string kTuiJson = "{\n  // my theme\n  \"theme\": \"system\", /* trailing */\n}\n";
// A user's own Stop hook and status line, which must keep working while the integration is
// installed and be back in place after its removal.
const std::string kClaudeSettings =
    R"({"hooks":{"Stop":[{"hooks":[{"command":"echo stopped","type":"command"}]}]},"statusLine":{"command":"echo hi","padding":0,"type":"command"}})";

// A private home in which several agents appear to be in use. box is declared before home because
// home is initialized from it.
struct Sandbox {
  test::DriverSandbox box;
  fs::path home = box.home;

  Sandbox() {
    fs::create_directories(home / ".claude");
    write_text(home / ".claude/settings.json", kClaudeSettings);
    for (const char* d : {".codex", ".gemini", ".pi/agent", ".cursor", ".config/opencode"}) fs::create_directories(home / d);
    write_text(home / ".config/opencode/tui.json", kTuiJson);
  }
  // These variables can move an agent's folder elsewhere. Removing them keeps a developer's own
  // settings from leading the tests out of the private home.
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"XDG_CONFIG_HOME", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt},
            {"GEMINI_CLI_HOME", std::nullopt}, {"PI_CODING_AGENT_DIR", std::nullopt}, {"CURSOR_CONFIG_DIR", std::nullopt}};
  }
  DriverClient::Options options() const { return box.options(env()); }
  // The environment for programs that a test starts itself, without the driver. It points to the
  // same home, data and runtime folders, so hooks and driver see the same files.
  Environment process_env() const {
    Environment e = Environment::current();
    e.set("HOME", home.string());
    e.set("APPDATA", box.appdata.string());
    e.set("XDG_RUNTIME_DIR", box.run.string());
    for (const auto& [name, value] : env())
      if (!value) e.unset(name);
    return e;
  }
  json claude() const { return json::parse(read_text(home / ".claude/settings.json")); }
};

// Every file below the folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  // The modification time is kept next to the bytes, so a file rewritten with the same content
  // still shows up as a difference. Folders are not recorded.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().string()] = {read_text(e.path()), e.last_write_time()};
  return out;
}

std::vector<std::string> backups(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".quillmere-backup") out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

ProcessOutput run(const std::string& program, std::vector<std::string> args, Environment env, std::string input = {}) {
  auto out = run_process({.program = program, .args = std::move(args), .env = std::move(env)},
                         {.timeout = std::chrono::seconds(30), .input = std::move(input)});
  EXPECT_TRUE(out) << program;
  // If the program cannot be run, the failure is already recorded and an empty result lets the
  // caller go on without dereferencing an error.
  return out ? *out : ProcessOutput{};
}

TEST(AgentConfig, RestoreRunRemove) {
  Sandbox s;
  DriverClient d(s.options());
  auto restored = d.call("agent_configs_restore", ojson::object(), "main", std::chrono::seconds(20));
  ASSERT_EQ(restored.dump(), R"({"id":1000,"ok":{"errors":[],"removed":false}})") << d.stderr_text();

  for (const char* f : {".claude/settings.json", ".codex/hooks.json", ".gemini/settings.json", ".cursor/hooks.json"}) {
    std::string text = read_text(s.home / f);
    // This JSON type keeps its keys sorted, so dumping the parsed text reproduces the file exactly
    // only if it was written sorted, indented by two and without a final newline.
    EXPECT_EQ(text, json::parse(text).dump(2)) << f;  // keys sorted, two blanks
  }
  json claude = s.claude();
  EXPECT_EQ(claude["hooks"]["Stop"][0]["hooks"][0]["command"], "echo stopped");
  // The user's entry is still first and the added one comes after it, which makes two.
  EXPECT_EQ(claude["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(claude["statusLine"]["padding"], 0);
  EXPECT_NE(claude["statusLine"]["command"].get<std::string>().find("quillmere-statusline.sh"), std::string::npos);
  // The status line can hold just one command, so the user's own is kept in this file, from where
  // the relay runs it.
  EXPECT_EQ(read_text(s.home / ".claude/hooks/quillmere-statusline.chain"), "echo hi");
  std::string tui = read_text(s.home / ".config/opencode/tui.json");
  EXPECT_NE(tui.find("// my theme"), std::string::npos);
  EXPECT_NE(tui.find("/* trailing */"), std::string::npos);
  EXPECT_NE(tui.find("\"./quillmere-session.js\""), std::string::npos);
  // Backups exist for the two edited files that were there before. The Codex, Gemini and Cursor
  // files were created by the restore, so there was nothing to back up.
  EXPECT_EQ(backups(s.home), (std::vector<std::string>{".claude/settings.quillmere-backup", ".config/opencode/tui.quillmere-backup"}));

  // A second restore must find nothing to do and write nothing, which the modification times in
  // the snapshot would reveal.
  auto before = snapshot(s.home);
  EXPECT_EQ(d.call("agent_configs_restore")["ok"].dump(), R"({"errors":[],"removed":false})");
  EXPECT_EQ(snapshot(s.home), before);

  // The session hook, run by a "#!" claude through its hook command.
  test::TempDir work;
  fs::path fake = work / "claude";
  // The script plays the agent: it starts the hook as its child and feeds it the payload. The hook
  // can then look at the command line of the process above it, which here is a shell running a
  // file named claude.
  test::write_executable(fake, "#!/bin/sh\nprintf '%s' \"$HOOK_PAYLOAD\" | sh -c \"$HOOK_COMMAND\"\n", fs::perms::owner_all);
  fs::path report = work / "t-1.json";
  Environment env = s.process_env();
  env.set("QUILLMERE_SESSION_REPORT", report.string());
  // The command comes from the installed settings, so its quoting and paths are tested as well as
  // the script behind it.
  env.set("HOOK_COMMAND", claude["hooks"]["SessionStart"][0]["hooks"][0]["command"].get<std::string>());
  env.set("HOOK_PAYLOAD", R"({"session_id":"sess-1","hook_event_name":"SessionStart","cwd":"/work/proj","transcript_path":"/t/sess-1.jsonl"})");
  // With "-p" the hook must stay silent and write no report, although the payload is the same as
  // in the next run.
  auto hooked = run(fake.string(), {"-p"}, env);
  EXPECT_EQ(hooked.out, "");
  EXPECT_FALSE(fs::exists(report));
  // The payload has no permission mode, so the "plan" expected in the report can only come from
  // these arguments.
  hooked = run(fake.string(), {"--permission-mode", "plan"}, env);
  EXPECT_EQ(hooked.status.code, 0);
  EXPECT_EQ(hooked.out, "");
  ASSERT_TRUE(fs::exists(report));
  EXPECT_EQ(json::parse(read_text(report)),
            json::parse(R"({"agent":"claude","id":"sess-1","cwd":"/work/proj","path":"/t/sess-1.jsonl","permission_mode":"plan"})"));

  // The status-line relay, run as Claude Code runs it.
  std::string relay = claude["statusLine"]["command"];
  // The reset time is 3600 seconds ahead, so the usage window is still open when the relay reads
  // it.
  const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  std::string input = R"({"rate_limits":{"five_hour":{"used_percentage":12,"resets_at":)" + std::to_string(later) + "}}}";
  // One run has two results: the output of the user's "echo hi" is passed on, and the limits from
  // standard input are stored in the usage file under the name fiveHour.
  auto line = run("/bin/sh", {"-c", relay}, s.process_env(), input);
  EXPECT_EQ(line.out, "hi\n");
  EXPECT_EQ(json::parse(read_text(s.home / ".claude/quillmere-usage.json"))["fiveHour"]["used_percentage"], 12);

  fs::path pid_file = work / "sleeper.pid";
  // The shell writes its own process id and then becomes sleep through exec, which keeps the id,
  // so the file names the very process that hangs.
  write_text(s.home / ".claude/hooks/quillmere-statusline.chain", "echo $$ > '" + pid_file.string() + "'; exec sleep 60");
  auto started = std::chrono::steady_clock::now();
  auto slow = run("/bin/sh", {"-c", relay}, s.process_env(), input);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow.out, "");
  // The relay gives up on a chained command after about ten seconds. The lower bound leaves half a
  // second for inexact timing, and the upper one is far below the 60 seconds of the sleep.
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(15));
  pid_t sleeper = std::stoi(read_text(pid_file));
  // Giving up must also end the hanging command. A process that has ended but not yet been
  // collected by its parent counts too, hence the second condition.
  EXPECT_TRUE(test::wait_until([&] {
    auto st = read_proc_stat(sleeper);
    return !st || st->ended();
  }));
  // The user's command goes back into the chain file, because the removal further down is expected
  // to return "echo hi" as the status line.
  write_text(s.home / ".claude/hooks/quillmere-statusline.chain", "echo hi");

  // The node modules, as .mjs copies of what was installed.
  for (const auto& [installed, harness] : std::vector<std::pair<fs::path, std::string>>{
           {s.home / ".config/opencode/quillmere-session.js", "opencode_harness.mjs"},
           {s.home / ".pi/agent/extensions/quillmere-session.ts", "pi_harness.mjs"}}) {
    // Both installed files have the stem "quillmere-session", so the harness name keeps the copies
    // apart. It also supplies the ".mjs" ending, which makes Node load them as ES modules even
    // when the original ends in ".ts".
    fs::path copy = work / (installed.stem().string() + "-" + harness);
    fs::copy_file(installed, copy);
    fs::path node_report = work / (harness + ".json");
    Environment node_env = s.process_env();
    node_env.set("QUILLMERE_SESSION_REPORT", node_report.string());
    auto ran = run("node", {std::string(QUILLMERE_SOURCE_DIR) + "/tests/agent_config/" + harness, copy.string()}, node_env);
    EXPECT_EQ(ran.status.code, 0) << harness << ": " << ran.err;
    EXPECT_EQ(ran.out, "ok\n") << harness;
  }

  // Removal: refused from another window, done from the main one.
  before = snapshot(s.home);
  // The third argument names the calling window. The refusal has to come before any edit, so
  // neither the files nor the removal marker may change.
  EXPECT_EQ(d.call("agent_configs_remove", ojson::object(), "detached-1")["error"],
            "Only the main app window can change agent configurations.");
  EXPECT_EQ(snapshot(s.home), before);
  EXPECT_FALSE(fs::exists(s.home / ".orvel/agent/agent-hooks-removed"));
  auto removed = d.call("agent_configs_remove", ojson::object(), "main", std::chrono::seconds(20));
  EXPECT_EQ(removed["ok"].dump(), R"({"errors":[],"removed":true})") << removed.dump();
  EXPECT_EQ(d.call("agent_configs_removed")["ok"], true);
  EXPECT_EQ(read_text(s.home / ".orvel/agent/agent-hooks-removed").size(), 55u);
  // Equal bytes, not just equal JSON: the inserted entry is cut out again and the user's comments
  // stay where they were.
  EXPECT_EQ(read_text(s.home / ".config/opencode/tui.json"), kTuiJson);
  claude = s.claude();
  EXPECT_EQ(claude["statusLine"], json::parse(R"({"command":"echo hi","padding":0,"type":"command"})"));
  // The user's Stop hook is all that remains; hook events that held nothing but added entries must
  // be gone altogether, not left as empty lists.
  EXPECT_EQ(claude["hooks"], json::parse(kClaudeSettings)["hooks"]);
  EXPECT_FALSE(fs::exists(s.home / ".claude/hooks/quillmere-session.sh"));
  EXPECT_FALSE(fs::exists(s.home / ".pi/agent/extensions/quillmere-session.ts"));
  EXPECT_EQ(d.finish(), 0);
}

TEST(AgentConfig, StartupOptionRemovesWithoutMarker) {
  Sandbox s;
  {
    // The inner scope ends the driver before the application itself works on the same home.
    DriverClient d(s.options());
    ASSERT_EQ(d.call("agent_configs_restore")["ok"].dump(), R"({"errors":[],"removed":false})");
    EXPECT_EQ(d.finish(), 0);
  }
  // This guards against an empty success: without it, the comparisons at the end would also hold
  // if the restore had installed nothing.
  ASSERT_NE(s.claude()["statusLine"]["command"], "echo hi");
  Environment env = s.process_env();
  // Without a display no window can open, so the option must do its work and exit before any user
  // interface is needed.
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  auto ran = run(std::string(QUILLMERE_BUILD_DIR) + "/quillmere", {"--remove-agent-integrations"}, env);
  EXPECT_EQ(ran.status.code, 0) << ran.err;
  // No marker means that the removal does not last by itself: as the next test shows, it is the
  // marker that stops a first terminal from installing again.
  EXPECT_FALSE(fs::exists(s.home / ".orvel/agent/agent-hooks-removed"));
  // Parsed values are compared here because the settings file is written with a new layout; the
  // opencode file below must match in its bytes.
  EXPECT_EQ(s.claude(), json::parse(kClaudeSettings));
  EXPECT_EQ(read_text(s.home / ".config/opencode/tui.json"), kTuiJson);
}

TEST(AgentConfig, FirstTerminalInstallsUnlessRemoved) {
  for (bool marked : {false, true}) {
    Sandbox s;
    if (marked) {
      fs::create_directories(s.home / ".orvel/agent");
      // The content is arbitrary, so the presence of the marker is what counts.
      write_text(s.home / ".orvel/agent/agent-hooks-removed", "x");
    }
    DriverClient d(s.options());
    // No restore is called in this test. Opening a terminal is what triggers the installation, and
    // it must succeed with or without the marker.
    auto ensured = d.call("pty_ensure", {{"sessionId", "t1"}, {"shell", "/bin/sh"}, {"args", {"-c", "exit 0"}}, {"env", ojson::array()}},
                          "main", std::chrono::seconds(20));
    ASSERT_TRUE(ensured.contains("ok")) << ensured.dump();
    EXPECT_EQ(fs::exists(s.home / ".claude/hooks/quillmere-session.sh"), !marked) << marked;
    EXPECT_EQ(fs::exists(s.home / ".claude/hooks/quillmere-statusline.sh"), !marked) << marked;
    EXPECT_EQ(s.claude().contains("hooks") && s.claude()["hooks"].contains("SessionStart"), !marked) << marked;
    EXPECT_EQ(d.finish(), 0);
  }
}

// A regular file and a FIFO of the test's own swap places (renameat2 with
// RENAME_EXCHANGE) again and again behind the link that is Claude's settings,
// while the agents' configuration is restored and removed: the writer never
// replaces the FIFO, so one FIFO and one regular file are there at the end.
TEST(AgentConfig, ASwappedLinkTargetNeverLetsTheWriterReplaceAFifo) {
  Sandbox s;
  // The files lie outside the home folder and are reached through a link, so the writer has to
  // follow the link and judge what it finds at the target.
  fs::path dots = s.box.root / "dots";
  fs::create_directories(dots);
  fs::path real = dots / "claude-settings.json";
  fs::path fifo = dots / "pipe";
  write_text(real, kClaudeSettings);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::remove(s.home / ".claude/settings.json");
  fs::create_symlink(real, s.home / ".claude/settings.json");
  DriverClient d(s.options());
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      // The exchange is atomic: both names exist at every moment, and only what they refer to
      // changes between the writer's check and its write.
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      if (swaps % 64 == 0) std::this_thread::yield();
    }
  });
  // Forty rounds of two commands give the swap 80 chances to fall between two steps of the writer.
  for (int i = 0; i < 40; ++i) {
    for (const char* cmd : {"agent_configs_restore", "agent_configs_remove"}) {
      auto answer = d.call(cmd, ojson::object(), "main", std::chrono::seconds(20));
      // A settings file met as a FIFO may be reported inside the answer, so just the presence of
      // "ok" is required. EXPECT is used because an early return would destroy the running thread
      // object and end the process.
      EXPECT_TRUE(answer.contains("ok")) << cmd << answer.dump();
    }
  }
  stop = true;
  swapper.join();
  // If no swap had succeeded, the checks below would prove nothing about the race.
  EXPECT_GT(swaps.load(), 0);
  int fifos = 0, files = 0, others = 0;
  for (const auto& e : fs::directory_iterator(dots)) {
    // lstat looks at the entry itself, so a symbolic link would be counted under others instead of
    // as its target.
    struct stat st{};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (S_ISFIFO(st.st_mode)) ++fifos;
    else if (S_ISREG(st.st_mode)) ++files;
    else ++others;
  }
  EXPECT_EQ(fifos, 1);
  // At least one, because further regular files beside the settings are allowed; a replaced FIFO
  // would show in the count above.
  EXPECT_GE(files, 1);
  EXPECT_EQ(others, 0);
  EXPECT_EQ(d.finish(), 0);
}

// Each agent's file as its own program reads it, in every area that edits it:
// a leading byte-order mark (which editors add) in every JSON file, and
// comments and trailing commas in Gemini CLI's and Qwen Code's settings. The
// hooks, the status line, the MCP entries and the removal all edit them; the
// mark stays, and removal gives the user's status line back.
TEST(AgentConfig, ByteOrderMarksAndCommentsAreReadAsTheAgentsReadThem) {
  // The three bytes of the UTF-8 byte-order mark; each file below starts with them.
  const std::string bom = "\xEF\xBB\xBF";
  Sandbox s;
  for (const char* d : {".qwen", ".factory"}) fs::create_directories(s.home / d);
  const std::map<std::string, std::string> files = {
      {".claude/settings.json", bom + kClaudeSettings},
      {".claude.json", bom + "{\"projects\": {}}"},
      {".gemini/settings.json", bom + "{\n  /* the theme */\n  \"theme\": \"dark\", // mine\n}\n"},
      {".qwen/settings.json", bom + "{\n  // a note\n  \"a\": 1,\n}\n"},
      {".codex/hooks.json", bom + "{}"},
      {".cursor/hooks.json", bom + "{\"version\": 1}"},
      {".factory/settings.json", bom + "{}"},
  };
  for (const auto& [f, text] : files) write_text(s.home / f, text);
  DriverClient d(s.options());
  auto restored = d.call("agent_configs_restore", ojson::object(), "main", std::chrono::seconds(20));
  EXPECT_EQ(restored["ok"].dump(), R"({"errors":[],"removed":false})") << restored.dump();
  for (const auto& [f, text] : files) {
    std::string now = read_text(s.home / f);
    EXPECT_TRUE(now.starts_with(bom)) << f << now;
    // The restore adds nothing of its own to ".claude.json". It is in the table because the MCP
    // step further down edits Claude's servers.
    if (f != ".claude.json") EXPECT_NE(now.find("quillmere-"), std::string::npos) << f << now;
  }
  EXPECT_NE(read_text(s.home / ".gemini/settings.json").find("\"theme\": \"dark\""), std::string::npos);
  const ojson server = {{"name", "srv"}, {"transport", "stdio"}, {"command", "npx"}, {"args", ojson::array()}, {"url", ""}};
  // This adds a second kind of edit on top of the hooks, so a mark that survives the first writer
  // could still be lost here.
  auto added = d.call("mcp_server_add", {{"agents", {"claude", "gemini", "qwen", "droid"}}, {"server", server}});
  EXPECT_EQ(added["ok"], ojson::array()) << added.dump();
  auto removed = d.call("agent_configs_remove", ojson::object(), "main", std::chrono::seconds(20));
  EXPECT_EQ(removed["ok"].dump(), R"({"errors":[],"removed":true})") << removed.dump();
  for (const auto& [f, text] : files) {
    std::string now = read_text(s.home / f);
    EXPECT_TRUE(now.starts_with(bom)) << f << now;
    // The added server is called "srv" and runs npx, so its entry does not contain the searched
    // text and may outlive the removal of the hooks.
    EXPECT_EQ(now.find("quillmere-"), std::string::npos) << f << now;
  }
  json claude = json::parse(read_text(s.home / ".claude/settings.json").substr(bom.size()));
  EXPECT_EQ(claude["statusLine"], json::parse(R"({"command":"echo hi","padding":0,"type":"command"})"));
  EXPECT_FALSE(fs::exists(s.home / ".claude/hooks/quillmere-statusline.sh"));
  EXPECT_EQ(d.finish(), 0);
}

// Started in a project ("quillmere ."), with agents' folder variables empty or
// relative: those count as unset, so the first terminal installs the hooks in
// the home folder and writes nothing into the working folder.
TEST(AgentConfig, FolderVariablesThatAreEmptyOrRelativeNeverReachTheWorkingFolder) {
  Sandbox s;
  fs::path project = s.box.root / "project";
  // These are the folders that a wrong lookup would hit: an empty base joined with "opencode"
  // gives a path relative to the working folder, as do "rel-pi" and "rel-codex". They exist so
  // that such a mistake would find a place to write.
  for (const char* d : {"opencode", "rel-pi", "rel-codex", ".config/opencode"}) fs::create_directories(project / d);
  write_text(project / "README", "mine\n");
  auto before = snapshot(project);
  DriverClient::Options options = s.options();
  // The base options already hold entries that unset these names, so the values added here have to
  // come later in the list to take effect.
  options.env.push_back({"XDG_CONFIG_HOME", ""});
  options.env.push_back({"PI_CODING_AGENT_DIR", "rel-pi"});
  options.env.push_back({"CODEX_HOME", "rel-codex"});
  options.cwd = project.string();
  DriverClient d(options);
  auto ensured = d.call("pty_ensure", {{"sessionId", "t1"}, {"shell", "/bin/sh"}, {"args", {"-c", "exit 0"}}, {"env", ojson::array()}},
                        "main", std::chrono::seconds(20));
  ASSERT_TRUE(ensured.contains("ok")) << ensured.dump();
  EXPECT_EQ(snapshot(project), before);
  std::vector<std::string> names;
  // The snapshot covers regular files alone, so the full list of names is checked as well to catch
  // a newly created empty folder.
  for (const auto& e : fs::recursive_directory_iterator(project)) names.push_back(fs::relative(e.path(), project).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".config", ".config/opencode", "README", "opencode", "rel-codex", "rel-pi"}));
  EXPECT_TRUE(fs::exists(s.home / ".codex/hooks.json"));
  EXPECT_TRUE(fs::exists(s.home / ".pi/agent/extensions/quillmere-session.ts"));
  // A changed file in the home folder shows that the empty variable led to the default location
  // and did not simply switch the installation off.
  EXPECT_NE(read_text(s.home / ".config/opencode/tui.json"), kTuiJson);
  EXPECT_EQ(d.finish(), 0);
}

// A FIFO of the test's own at two agents' settings: the first terminal still
// starts, restore answers with those two agents' sentences, the other agents
// are installed, and the FIFOs stay FIFOs.
TEST(AgentConfig, AFifoAtAnAgentsSettingsFailsOnlyThatAgent) {
  Sandbox s;
  fs::path claude = s.home / ".claude/settings.json";
  fs::path cursor = s.home / ".cursor/hooks.json";
  // The sandbox has already written Claude's settings, and mkfifo fails on an existing name;
  // Cursor's file does not exist yet.
  fs::remove(claude);
  ASSERT_EQ(::mkfifo(claude.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(cursor.c_str(), 0600), 0);
  DriverClient d(s.options());
  // Opening a FIFO for reading normally blocks until a writer appears, and here none does. An
  // answer within 20 seconds for both terminals shows that the installer does not wait on it.
  for (const char* id : {"t1", "t2"}) {
    auto ensured = d.call("pty_ensure", {{"sessionId", id}, {"shell", "/bin/sh"}, {"args", {"-c", "exit 0"}}, {"env", ojson::array()}},
                          "main", std::chrono::seconds(20));
    EXPECT_TRUE(ensured.contains("ok")) << ensured.dump();
  }
  auto restored = d.call("agent_configs_restore", ojson::object(), "main", std::chrono::seconds(20));
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  // The call as a whole succeeds and the failures are listed inside it, each with the path
  // concerned, so one bad file does not hide the result for the other agents.
  std::string errors = restored["ok"]["errors"].dump();
  EXPECT_NE(errors.find(claude.string() + " is not a regular file"), std::string::npos) << errors;
  EXPECT_NE(errors.find(cursor.string() + " is not a regular file"), std::string::npos) << errors;
  EXPECT_TRUE(fs::exists(s.home / ".codex/hooks.json"));
  for (const fs::path& p : {claude, cursor}) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p;
  }
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm
