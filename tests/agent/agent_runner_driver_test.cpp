// Runner discovery, the launch credentials of agent terminals, the back ends,
// commit messages and usage figures through a copy of quillmere-driver placed
// in a temporary tree, so the folders around it can hold a runner.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/driver_client.h"
#include "support/http_fixtures.h"
#include "support/process_checks.h"
#include "support/test_support.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;
using test::ojson;
using namespace std::chrono_literals;

class RunnerDriver : public ::testing::Test {
 protected:
  test::DriverSandbox box;
  fs::path tree = box.root / "tree";
  fs::path exe_dir = tree / "x" / "y";
  fs::path exe = exe_dir / "quillmere-driver";
  fs::path bin = box.root / "bin";
  fs::path work = box.root / "work";

  void SetUp() override {
    fs::create_directories(exe_dir);
    fs::create_directories(bin);
    fs::create_directories(work);
    fs::copy_file(std::string(QUILLMERE_BUILD_DIR) + "/quillmere-driver", exe);
  }

  void script(const fs::path& file, const std::string& body) { test::write_executable(file, "#!/bin/sh\n" + body + "\n"); }

  test::DriverClient::Options options(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"PATH", bin.string() + ":/usr/bin:/bin"}, {"TMPDIR", (box.root / "t").string()},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"OPENAI_API_KEY", std::nullopt},
        {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt}, {"CODEX_HOME", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt},
        {"GEMINI_CLI_HOME", std::nullopt}, {"ANTHROPIC_API_KEY", std::nullopt}};
    fs::create_directories(box.root / "t");
    for (auto& e : extra) env.push_back(std::move(e));
    auto o = box.options(env);
    o.executable = exe.string();
    o.cwd = work.string();
    return o;
  }

  void select(const std::string& id, const std::string& binary) {
    fs::create_directories(box.home / ".orvel/agent");
    test::write_text(box.home / ".orvel/agent/integrations.json",
                     "{\"setupComplete\":true,\"commitProvider\":\"" + id + "\",\"runtimes\":{\"" + id +
                         "\":{\"binaryPath\":\"" + binary + "\",\"homePath\":\"\"}}}");
  }
};

TEST_F(RunnerDriver, FindsTheRunnerBesideTheExecutableOnly) {
  // Scripts below the current folder are never found.
  script(work / "src/agent/core/src/cli.ts", "");
  script(work / "src/agent/core/dist/cli.js", "");
  test::DriverClient d(options());
  const std::string x = exe_dir.string();
  const std::string triple = "x86_64-unknown-linux-gnu";
  EXPECT_EQ(d.call("resolve_agent_runner")["error"],
            "quillmere-agent CLI not found. Tried: " + x + "/quillmere-agent, " + x + "/binaries/quillmere-agent-" +
                triple + ", " + x + "/../../binaries/quillmere-agent-" + triple + ", " + x +
                "/../../src/agent/core/dist/cli.js, " + x + "/../../src/agent/core/src/cli.ts");

  fs::path ts = tree / "src/agent/core/src/cli.ts";
  script(ts, "");
  script(bin / "node", "");
  ojson runner = d.call("resolve_agent_runner")["ok"];
  EXPECT_EQ(runner.dump(), ojson({{"agentPath", ts.string()}, {"runnerPath", (bin / "node").string()}, {"name", "node"},
                                  {"args", {"--experimental-strip-types"}}})
                               .dump());
  EXPECT_EQ(d.call("resolve_agent_path")["ok"], ts.string());
  script(bin / "bun", "");
  runner = d.call("resolve_agent_runner")["ok"];
  EXPECT_EQ(runner["runnerPath"], (bin / "bun").string());
  EXPECT_EQ(runner["args"], ojson::array());

  script(exe_dir / "quillmere-agent", "");
  runner = d.call("resolve_agent_runner")["ok"];
  EXPECT_EQ(runner.dump(), ojson({{"agentPath", (exe_dir / "quillmere-agent").string()},
                                  {"runnerPath", (exe_dir / "quillmere-agent").string()},
                                  {"name", "quillmere-agent"},
                                  {"args", ojson::array()}})
                               .dump());
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(RunnerDriver, AgentTerminalsGetCredentialsOnlyFromTheRunner) {
  fs::path seen = box.root / "seen";
  fs::path agent = exe_dir / "quillmere-agent";
  script(agent, "env > '" + seen.string() + ".tmp'; mv '" + seen.string() + ".tmp' '" + seen.string() + "'");
  fs::create_symlink(agent, box.root / "link");
  fs::copy_file(agent, box.root / "copy");
  script(bin / "codex", "exit 0");
  test::DriverClient d(options({{"MY_KEY", "sk-env-key"}}));
  ASSERT_EQ(d.call("save_agent_config", {{"input", {{"provider", "openai"}, {"model", "m"},
                                                    {"baseUrl", "https://api.example.com/v1"},
                                                    {"apiKeyEnv", "MY_KEY"}}}})["error"], nullptr);

  int n = 0;
  auto launch = [&](const std::string& program, std::vector<std::string> args) {
    fs::remove(seen);
    std::string id = "s" + std::to_string(++n);
    ojson answer = d.call("pty_ensure", {{"sessionId", id}, {"shell", program}, {"args", args},
                                         {"env", ojson::array()}, {"parseJsonl", true}});
    if (answer.contains("error")) return answer["error"].get<std::string>();
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(seen); }, 10s));
    return test::read_text(seen);
  };
  std::string env = launch(agent.string(), {"--sidecar", "--session-id", "s1"});
  EXPECT_NE(env.find("\nQUILLMERE_AGENT_API_KEY=sk-env-key\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nQUILLMERE_AGENT_KEY_ENV=MY_KEY\n"), std::string::npos);
  EXPECT_NE(launch((box.root / "link").string(), {"--sidecar", "--session-id", "s1"}).find("QUILLMERE_AGENT_API_KEY=sk-env-key"),
            std::string::npos);
  EXPECT_EQ(launch((box.root / "copy").string(), {"--bogus"}),
            "Agent credentials are only available to the configured sidecar runner.");
  EXPECT_EQ(launch(agent.string(), {"--sidecar", "--session-id"}), "Invalid Quillmere agent launch arguments.");
  EXPECT_EQ(launch(agent.string(), {"--sidecar", "--model=x"}), "Invalid Quillmere agent launch arguments.");
  // A relative name would be found on PATH by the terminal: never the runner.
  EXPECT_EQ(launch("quillmere-agent", {"--sidecar"}),
            "Agent credentials are only available to the configured sidecar runner.");
  EXPECT_EQ(launch(agent.string(), {"--sidecar", "--codex"}), "Codex is no longer selected. Verify it in AI providers.");

  // A loopback provider without a key gets the stand-in.
  ASSERT_EQ(d.call("save_agent_config", {{"input", {{"provider", "openai"}, {"model", "m"},
                                                    {"baseUrl", "http://127.0.0.1:9/v1"},
                                                    {"apiKeyEnv", "NO_SUCH_KEY"}}}})["error"], nullptr);
  EXPECT_NE(launch(agent.string(), {"--sidecar"}).find("\nQUILLMERE_AGENT_API_KEY=local\n"), std::string::npos);

  select("codex", (bin / "codex").string());
  ojson map = d.call("get_codex_agent_env")["ok"];
  ASSERT_TRUE(map.is_object()) << map.dump();
  EXPECT_EQ(map["QUILLMERE_CODEX_COMMAND"],
            "{\"args\":[\"-c\",\"sandbox_mode=\\\"workspace-write\\\"\",\"-c\",\"sandbox_workspace_write.network_access="
            "false\",\"-c\",\"approval_policy=\\\"never\\\"\",\"-c\",\"features.hooks=false\",\"-c\",\"features.apps="
            "false\",\"-c\",\"features.remote_plugin=false\",\"-c\",\"notify=[]\",\"-c\",\"web_search=\\\"disabled\\\"\"],"
            "\"program\":\"" + (bin / "codex").string() + "\"}");
  EXPECT_EQ(map["CODEX_HOME"], (box.home / ".codex").string());
  EXPECT_EQ(d.call("get_gemini_agent_env")["ok"], nullptr);
  env = launch(agent.string(), {"--sidecar", "--codex", "--session-id", "s1"});
  EXPECT_NE(env.find("\nQUILLMERE_CODEX_COMMAND=" + map["QUILLMERE_CODEX_COMMAND"].get<std::string>() + "\n"),
            std::string::npos) << env;
  EXPECT_NE(env.find("\nCODEX_HOME=" + (box.home / ".codex").string() + "\n"), std::string::npos);
  EXPECT_EQ(env.find("QUILLMERE_AGENT_"), std::string::npos);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(RunnerDriver, CommitMessageFromAnAnthropicProvider) {
  test::LoopbackHttpServer server([](const test::SeenRequest&) {
    return test::Reply{.body = R"({"content":[{"type":"text","text":"feat: two"}]})"};
  });
  fs::path repo = box.root / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("cd '" + repo.string() + "' && git init -q && echo one > a && git add a && "
                         "git -c user.name=t -c user.email=t@t commit -qm i && echo two > a").c_str()), 0);
  test::DriverClient d(options({{"MY_KEY", "sk-ant-1"}}));
  ASSERT_EQ(d.call("save_agent_config", {{"input", {{"provider", "anthropic"}, {"model", "claude-m"},
                                                    {"baseUrl", server.base_url()}, {"apiKeyEnv", "MY_KEY"}}}})["error"],
            nullptr);
  EXPECT_EQ(d.call("git_summarize", {{"root", repo.string()}, {"mode", "tracked"}})["ok"], "feat: two");
  ASSERT_EQ(server.seen().size(), 1u);
  auto r = server.seen()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.header("x-api-key"), "sk-ant-1");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["model"], "claude-m");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("+two"), std::string::npos);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(d.finish(), 0);
}

// A daemon that the agent leaves behind (fork, setsid, fork, and the middle
// one exits) comes back to the program and ends with the run.
TEST_F(RunnerDriver, ADaemonOfTheAgentEndsWithItsRun) {
  fs::path daemon = box.root / "daemon";
  script(bin / "codex",
         "cat > /dev/null\n"
         "( setsid sh -c 'sleep 311 </dev/null >/dev/null 2>&1 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"' '" +
             daemon.string() + "' & )\n"
         "while [ ! -s '" + daemon.string() + "' ]; do sleep 0.05; done\n"
         "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"fix: d\"}}'");
  select("codex", (bin / "codex").string());
  fs::path repo = box.root / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("cd '" + repo.string() + "' && git init -q && echo one > a && git add a && "
                         "git -c user.name=t -c user.email=t@t commit -qm i && echo two > a").c_str()), 0);
  test::DriverClient d(options());
  EXPECT_EQ(d.call("git_summarize", {{"root", repo.string()}, {"mode", "tracked"}}, "main", 60s)["ok"], "fix: d");
  auto pids = test::read_pids(daemon);
  ASSERT_EQ(pids.size(), 1u);
  const pid_t p = pids[0];
  EXPECT_TRUE(test::wait_until([&] { return !test::process_runs(p); }, 10s)) << "the daemon " << p << " survived";
  // Ended and reaped by the program, whose child it had become: no zombie stays.
  EXPECT_TRUE(test::wait_until([&] { return test::process_state(p) == '\0'; }, 10s)) << test::process_state(p);
  test::kill_if_still(p, "sleep");
  EXPECT_EQ(d.finish(), 0);
}

// A Claude Code draft runs with the cleared environment only: the kept
// variables the program has, PATH, the key and the traffic switch, and nothing
// that the job layer or anything else would add.
TEST_F(RunnerDriver, TheClaudeDraftsEnvironmentIsExactlyTheKeptVariables) {
  fs::path seen = box.root / "environ";
  script(bin / "claude", "tr '\\0' '\\n' < /proc/$$/environ > '" + seen.string() +
                             "'\ncat > /dev/null\necho '{\"is_error\":false,\"result\":\"docs: x\"}'");
  fs::create_directories(box.home / ".orvel/agent");
  const std::string claude = (bin / "claude").string();
  test::write_text(box.home / ".orvel/agent/integrations.json",
                   "{\"setupComplete\":true,\"commitProvider\":\"claude\",\"runtimes\":{\"claude\":{\"binaryPath\":\"" +
                       claude + "\",\"homePath\":\"\"}},\"claudeApiConsent\":{\"version\":1,\"runtime\":{\"binaryPath\":\"" +
                       claude + "\",\"homePath\":\"\"}}}");
  fs::path repo = box.root / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("cd '" + repo.string() + "' && git init -q && echo one > a && git add a && "
                         "git -c user.name=t -c user.email=t@t commit -qm i && echo two > a").c_str()), 0);
  test::DriverClient d(options({{"ANTHROPIC_API_KEY", " sk-ant-1"}, {"SOME_SECRET", "nope"}, {"NO_PROXY", "local"},
                                {"SSL_CERT_DIR", (box.root / "certs").string()}}));
  EXPECT_EQ(d.call("git_summarize", {{"root", repo.string()}, {"mode", "tracked"}}, "main", 60s)["ok"], "docs: x");
  auto names_in = [](const std::string& text) {
    std::vector<std::string> names;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find_first_of(std::string("\n\0", 2), at);
      if (end == std::string::npos) end = text.size();
      std::string entry = text.substr(at, end - at);
      if (!entry.empty()) names.push_back(entry.substr(0, entry.find('=')));
      at = end + 1;
    }
    return names;
  };
  const std::vector<std::string> kept = {
      "SystemRoot", "WINDIR", "COMSPEC", "PATH", "PATHEXT", "TEMP", "TMP", "TMPDIR", "HOME", "USERPROFILE",
      "APPDATA", "LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY",
      "NO_PROXY", "https_proxy", "http_proxy", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};
  std::vector<std::string> ours = names_in(test::read_text("/proc/" + std::to_string(d.pid()) + "/environ"));
  std::vector<std::string> expected;
  for (const auto& name : kept)
    if (std::find(ours.begin(), ours.end(), name) != ours.end() || name == "PATH") expected.push_back(name);
  expected.push_back("ANTHROPIC_API_KEY");
  expected.push_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC");
  EXPECT_EQ(names_in(test::read_text(seen)), expected) << test::read_text(seen);
  EXPECT_NE(test::read_text(seen).find("ANTHROPIC_API_KEY= sk-ant-1\n"), std::string::npos);
  EXPECT_EQ(d.finish(), 0);
}

// Every way of leaving a process tree, through a one-shot run: each process
// the fake agent left behind ends with the run, and with the program however
// the program ends while the run is still going.
TEST_F(RunnerDriver, NothingTheAgentStartedOutlivesItsRunOrTheProgram) {
  fs::path repo = box.root / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("cd '" + repo.string() + "' && git init -q && echo one > a && git add a && "
                         "git -c user.name=t -c user.email=t@t commit -qm i && echo two > a").c_str()), 0);
  std::vector<std::string> ends = {"the run's end"};
  ends.insert(ends.end(), test::kProgramEnds.begin(), test::kProgramEnds.end());
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(ends[i]);
    fs::path record = box.root / ("escapes-" + std::to_string(i));
    fs::path ready = box.root / ("ready-" + std::to_string(i));
    const bool finishes = i == 0;
    script(bin / "codex", "cat > /dev/null\n'" + test::escapes_program() + "' '" + record.string() + "' || exit 1\n" +
                              (finishes ? std::string()
                                        : ": > '" + ready.string() + "'\nexec sleep 300\n") +
                              "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"fix: e\"}}'");
    select("codex", (bin / "codex").string());
    test::DriverClient d(options());
    if (finishes) {
      EXPECT_EQ(d.call("git_summarize", {{"root", repo.string()}, {"mode", "tracked"}}, "main", 60s)["ok"], "fix: e");
      test::expect_escapes_end(record, "the run");
      EXPECT_EQ(d.finish(), 0);
      continue;
    }
    d.send_line(ojson({{"id", "sum"}, {"cmd", "git_summarize"},
                       {"args", {{"root", repo.string()}, {"mode", "tracked"}}}}).dump());
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(ready); }, 60s));
    test::end_program(d, ends[i]);
    test::expect_escapes_end(record, "the program's end (" + ends[i] + ")");
  }
}

TEST_F(RunnerDriver, CodexUsageFromItsAppServer) {
  fs::path requests = box.root / "requests";
  fs::path pids = box.root / "pids";
  const std::string limits =
      R"({"id":2,"result":{"rateLimits":{"primary":{"windowDurationMins":10080,"usedPercent":12.5,"resetsAt":4000000000},)"
      R"("secondary":{"windowDurationMins":300,"usedPercent":40,"resetsAt":4000000001},"planType":"plus",)"
      R"("rateLimitReachedType":"primary"}}})";
  script(bin / "codex",
         "case \"$1 $2\" in\n"
         "'login status') echo 'Logged in using ChatGPT'; exit 0;;\n"
         "'app-server ') sleep 100 & { echo $$; echo $!; } > '" + pids.string() + "'\n"
         "  head -c 211 > '" + requests.string() + "'\n"
         "  echo '{\"id\":1,\"result\":{}}'; echo 'noise'; echo '{\"id\":2,\"method\":\"x\"}'; echo '{\"id\":2.0}'\n"
         "  echo '" + limits + "'; wait;;\n"
         "esac\nexit 3");
  select("codex", (bin / "codex").string());
  test::DriverClient d(options());
  ojson usage = d.call("read_ai_usage", ojson::object(), "main", 30s);
  ASSERT_TRUE(usage["ok"].is_array()) << usage.dump();
  ASSERT_EQ(usage["ok"].size(), 1u) << usage.dump();
  ojson entry = usage["ok"][0];
  EXPECT_EQ(entry.dump(),
            ojson({{"id", "codex"}, {"name", "Codex"}, {"plan", "plus"},
                   {"windows", {{{"kind", "session"}, {"label", "5-hour"}, {"usedPercent", 40.0},
                                 {"resetsAt", 4000000001}, {"resetsText", nullptr}},
                                {{"kind", "weekly"}, {"label", "Weekly"}, {"usedPercent", 12.5},
                                 {"resetsAt", 4000000000}, {"resetsText", nullptr}}}},
                   {"error", nullptr}, {"updatedAt", nullptr}, {"note", nullptr},
                   {"warning", "Codex reports that a usage limit is reached."}})
                .dump());
  EXPECT_EQ(test::read_text(requests),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"quillmere\","
            "\"version\":\"1.0.0\"}}}\n{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"account/rateLimits/read\"}\n");
  EXPECT_EQ(fs::file_size(requests), 211u);
  std::string pid_text = test::read_text(pids);
  std::vector<pid_t> started;
  for (size_t at = 0, lf; (lf = pid_text.find('\n', at)) != std::string::npos; at = lf + 1)
    started.push_back(std::stoi(pid_text.substr(at, lf - at)));
  ASSERT_EQ(started.size(), 2u);
  for (pid_t p : started) EXPECT_TRUE(test::wait_until([&] { return ::kill(p, 0) != 0; }, 5s)) << p;
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::agent
