// The launch form, the back ends' command texts and maps, and commit messages
// against fake CLIs, real git repositories and loopback servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/agent_backends.h"
#include "agent/agent_launch_env.h"
#include "agent/commit_message.h"
#include "framework/json.h"
#include "integrations/gemini_policy.h"
#include "platform/process_setup.h"
#include "support/http_fixtures.h"
#include "support/test_support.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

TEST(AgentLaunch, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {{"--sidecar", "--session-id", "s1"}, true},
      {{"--session-id", "", "--sidecar"}, true},
      {{"--sidecar", "--codex", "--gemini", "--model", "m", "--profile", "p", "--scheduled"}, true},
      {{"--sidecar", "--sidecar"}, true},
      {{}, false},
      {{"--scheduled", "--session-id", "s1"}, false},
      {{"--sidecar", "--session-id"}, false},
      {{"--sidecar", "--model", "-x"}, false},
      {{"--sidecar", "--model=m"}, false},
      {{"--sidecar", "--yolo"}, false},
      {{"s1", "--sidecar"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(valid_agent_arguments(c.args), c.ok) << shown;
  }
}

TEST(AgentLaunch, CommandTextIsCompactArgsFirstAndKeepsNonAscii) {
  EXPECT_EQ(agent_command_text("/opt/c\u00e9/codex", {"-c", "a=\"b\"", "x\\y", "\x01"}),
            "{\"args\":[\"-c\",\"a=\\\"b\\\"\",\"x\\\\y\",\"\\u0001\"],\"program\":\"/opt/c\u00e9/codex\"}");
}

class Backends : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path temp = tmp / "t";
  test::ScopedHome home_env{home};
  ScopedEnv tmpdir{"TMPDIR", temp.string()};
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  ScopedEnv gemini_home{"GEMINI_CLI_HOME", std::nullopt};
  ScopedEnv settings{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::nullopt};
  ScopedEnv report{"QUILLMERE_SESSION_REPORT", "/should/not/leak"};
  ScopedEnv openai{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv anthropic{"ANTHROPIC_API_KEY", std::nullopt};

  void SetUp() override {
    platform::ignore_sigpipe();
    fs::create_directories(home);
    fs::create_directories(temp);
  }

  std::string fake(const std::string& name, const std::string& body) {
    fs::path file = tmp / "bin" / name;
    test::write_executable(file, "#!/bin/sh\n" + body + "\n");
    return file.string();
  }

  void select(const std::string& id, const std::string& binary, const std::string& extra = "") {
    fs::create_directories(home / ".orvel/agent");
    test::write_text(home / ".orvel/agent/integrations.json",
                     "{\"setupComplete\":true,\"commitProvider\":\"" + id + "\",\"runtimes\":{\"" + id +
                         "\":{\"binaryPath\":\"" + binary + "\",\"homePath\":\"\"}}" + extra + "}");
  }

  fs::path repo_with_change() {
    fs::path repo = tmp / "repo";
    fs::create_directories(repo);
    auto git = [&](const std::string& args) {
      ASSERT_EQ(std::system(("git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t " + args +
                             " >/dev/null 2>&1").c_str()),
                0)
          << args;
    };
    git("init -q");
    test::write_text(repo / "a.txt", "one\n");
    git("add a.txt");
    git("commit -q -m init");
    test::write_text(repo / "a.txt", "two\n");
    return repo;
  }
};

const char* kCodexOverrides[] = {"sandbox_mode=\"workspace-write\"",
                                 "sandbox_workspace_write.network_access=false",
                                 "approval_policy=\"never\"",
                                 "features.hooks=false",
                                 "features.apps=false",
                                 "features.remote_plugin=false",
                                 "notify=[]",
                                 "web_search=\"disabled\""};

TEST_F(Backends, NothingSelectedOrAnotherServiceGivesNull) {
  EXPECT_EQ(codex_agent_env().value(), std::nullopt);
  EXPECT_EQ(gemini_agent_env().value(), std::nullopt);
  select("gemini", fake("gemini", "exit 0"));
  EXPECT_EQ(codex_agent_env().value(), std::nullopt);
  select("codex", (tmp / "missing").string());
  EXPECT_EQ(codex_agent_env().error().message, "CLI executable not found at this path.");
  select("codex", "");
  EXPECT_EQ(codex_agent_env().error().message, "Codex CLI not found. Check AI providers.");
}

TEST_F(Backends, CodexMap) {
  std::string codex = fake("codex", "exit 0");
  select("codex", codex);
  auto env = codex_agent_env();
  ASSERT_TRUE(env && *env) << (env ? "" : env.error().message);
  std::vector<std::string> args;
  for (const char* o : kCodexOverrides) {
    args.emplace_back("-c");
    args.emplace_back(o);
  }
  EXPECT_EQ(**env, (EnvMap{{"CODEX_HOME", (home / ".codex").string()},
                           {"QUILLMERE_CODEX_COMMAND", agent_command_text(codex, args)}}));
  EXPECT_EQ(env_map_json(*env).dump().find("CODEX_HOME"), 2u);
}

TEST_F(Backends, GeminiMapAndPolicyFilesWrittenOnce) {
  std::string gemini = fake("gemini", "exit 0");
  select("gemini", gemini);
  auto env = gemini_agent_env();
  ASSERT_TRUE(env && *env) << (env ? "" : env.error().message);
  fs::path folder = home / ".orvel/agent/gemini";
  std::vector<std::string> args = {"--approval-mode", "auto_edit", "--extensions", "none",
                                   "--allowed-mcp-server-names", "quillmere-no-mcp", "--admin-policy",
                                   (folder / "agent-policy.toml").string()};
  EnvMap expected{{"GEMINI_CLI_HOME", home.string()}, {"QUILLMERE_GEMINI_COMMAND", agent_command_text(gemini, args)}};
  const bool machine_settings = fs::exists(integrations::kGeminiMachineSettings);
  if (!machine_settings) expected["GEMINI_CLI_SYSTEM_SETTINGS_PATH"] = (folder / "system-settings.json").string();
  EXPECT_EQ(**env, expected);
  EXPECT_EQ(fs::file_size(folder / "agent-policy.toml"), 408u);
  if (!machine_settings) {
    EXPECT_EQ(fs::file_size(folder / "system-settings.json"), 40u);
  }

  struct stat before {}, after {};
  ASSERT_EQ(::stat((folder / "agent-policy.toml").c_str(), &before), 0);
  ASSERT_TRUE(gemini_agent_env());
  ASSERT_EQ(::stat((folder / "agent-policy.toml").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A system settings path of the user's own: only the two fixed variables.
  ScopedEnv own{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", "/elsewhere.json"};
  EXPECT_EQ((*gemini_agent_env())->count("GEMINI_CLI_SYSTEM_SETTINGS_PATH"), 0u);
}

TEST_F(Backends, LaunchCredentialsNeedTheRunner) {
  // The runner is looked for beside the test executable, where there is none.
  auto refused = agent_launch_env("/bin/sh", {"--sidecar"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("quillmere-agent CLI not found. Tried: ")) << refused.error().message;
}

TEST_F(Backends, PromptIsTwelveLinesOf1217Characters) {
  std::string_view p = commit_message_prompt();
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 11);
  EXPECT_FALSE(p.ends_with('\n'));
  EXPECT_EQ(p.size(), 1217u);
}

TEST_F(Backends, CodexDraftRunsToolLessInAPrivateFolder) {
  fs::path seen = tmp / "seen";
  std::string codex = fake("codex",
                           "{ pwd; stat -c %a .; echo \"report=${QUILLMERE_SESSION_REPORT-unset}\"; printf '%s\\n' \"$#\" \"$@\"; "
                           "echo ---; cat; } > '" + seen.string() + "'\n"
                           "echo 'progress'\n"
                           "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"first\"}}'\n"
                           "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"  fix: b  \"}}'");
  select("codex", codex);
  fs::path repo = repo_with_change();
  auto message = git_summarize(repo.string(), "tracked");
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_EQ(*message, "fix: b");

  std::string text = test::read_text(seen);
  auto lines = [&] {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) out.push_back(text.substr(at, lf - at));
    return out;
  }();
  ASSERT_GT(lines.size(), 34u);
  EXPECT_TRUE(lines[0].starts_with((temp / "quillmere-ai-").string())) << lines[0];
  EXPECT_EQ(lines[1], "700");
  EXPECT_EQ(lines[2], "report=unset");
  EXPECT_EQ(lines[3], "29");
  EXPECT_EQ(lines[4], "exec");
  EXPECT_EQ(lines[32], "-");
  EXPECT_EQ(lines[33], "---");
  EXPECT_NE(text.find(std::string(commit_message_prompt()) + "\n\nSelected changes:\ndiff --git"), std::string::npos);
  EXPECT_NE(text.find("+two"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(temp));  // the workspace is gone
}

TEST_F(Backends, ClaudeDraftGetsOnlyItsVariables) {
  fs::path seen = tmp / "env";
  std::string claude = fake("claude", "env > '" + seen.string() + "'\necho '{\"is_error\":false,\"result\":\"docs: x\"}'");
  select("claude", claude,
         ",\"claudeApiConsent\":{\"version\":1,\"runtime\":{\"binaryPath\":\"" + claude + "\",\"homePath\":\"\"}}");
  ScopedEnv key{"ANTHROPIC_API_KEY", "sk-ant-test"};
  ScopedEnv stray{"SOME_SECRET", "nope"};
  auto message = git_summarize(repo_with_change().string(), "all");
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_EQ(*message, "docs: x");
  std::string env = test::read_text(seen);
  EXPECT_EQ(env.find("SOME_SECRET"), std::string::npos);
  EXPECT_EQ(env.find("QUILLMERE_SESSION_REPORT"), std::string::npos);
  EXPECT_NE(env.find("ANTHROPIC_API_KEY=sk-ant-test\n"), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"), std::string::npos);
}

TEST_F(Backends, ProviderRoadErrorsComeAfterTheDiff) {
  fs::path repo = repo_with_change();
  EXPECT_EQ(git_summarize(repo.string(), "staged").error().message, "No changes in the selected commit mode.");
  EXPECT_EQ(git_summarize(repo.string(), "tracked").error().message,
            "Choose a CLI service or configure an API provider in Settings → AI providers (missing OPENAI_API_KEY).");
  // Claude chosen without consent: refused before the diff is read.
  select("claude", fake("claude", "exit 0"));
  EXPECT_EQ(git_summarize((tmp / "nowhere").string(), "tracked").error().message,
            "Claude Code API billing consent required. Open Settings → AI providers and type I understand before "
            "verification or use.");
}

TEST(CommitRequest, AnthropicAndChatForms) {
  std::vector<test::SeenRequest> seen;
  test::LoopbackHttpServer server([](const test::SeenRequest& r) {
    if (r.path == "/v1/messages")
      return test::Reply{.body = R"({"content":[{"text":"a"},{"type":"x"},{"text":"b"}]})"};
    if (r.path == "/v1/chat/completions") return test::Reply{.body = R"({"choices":[{"message":{"content":" c "}}]})"};
    if (r.path == "/bad/chat/completions") return test::Reply{.status = 401};
    if (r.path == "/moved/chat/completions")
      return test::Reply{.status = 301, .body = "gone", .headers = {{"Location", "/v1/chat/completions"}}};
    if (r.path == "/blank/chat/completions") return test::Reply{.body = R"({"choices":[{"message":{"content":"  "}}]})"};
    std::string big(3999, 'x');
    return test::Reply{.body = "{\"choices\":[{\"message\":{\"content\":\"" + big + "\u00e9yyy\"}}]}"};
  });
  const std::string base = server.base_url();
  auto a = request_commit_message(base + "/v1", "claude-x", "sk-a", true, "DIFF");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, "a\nb");
  auto r = server.seen().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("x-api-key"), "sk-a");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("authorization"), std::nullopt);
  EXPECT_EQ(r.body, nlohmann::json({{"max_tokens", 512},
                                    {"messages", {{{"content", "DIFF"}, {"role", "user"}}}},
                                    {"model", "claude-x"},
                                    {"system", std::string(commit_message_prompt())}})
                        .dump());

  EXPECT_EQ(request_commit_message(base + "/v1", "m", std::nullopt, false, "D").value(), "c");
  r = server.seen().back();
  EXPECT_EQ(r.header("authorization"), std::nullopt);
  EXPECT_EQ(r.body.find(R"({"messages":[{"content":"Write a concise)"), 0u);
  EXPECT_NE(r.body.find(R"({"content":"D","role":"user"}],"model":"m","stream":false})"), std::string::npos);

  EXPECT_EQ(request_commit_message(base + "/bad", "m", "k", false, "D").error().message,
            "AI provider returned HTTP 401. Check Settings → AI providers → Provider & model (model and API key).");
  EXPECT_EQ(request_commit_message(base + "/moved", "m", "k", false, "D").error().message, "Invalid AI response");
  EXPECT_EQ(request_commit_message(base + "/blank", "m", "k", false, "D").error().message,
            "AI returned an empty commit message. Try another model in Settings → AI providers → Provider & model.");
  auto cut = request_commit_message(base + "/big", "m", "k", false, "D");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 3999u);

  const size_t before = server.seen().size();
  EXPECT_EQ(request_commit_message("wss://h.example/v1", "m", "k", false, "D").error().message,
            "AI commit drafts require an HTTP(S) API endpoint.");
  EXPECT_EQ(request_commit_message("http://h.example/v1", "m", "k", false, "D").error().message,
            "The API key would be sent unencrypted. Use an https:// base URL.");
  EXPECT_EQ(server.seen().size(), before);
  EXPECT_EQ(request_commit_message("http://127.0.0.1:1/v1", "m", "k", false, "D").error().message,
            "Could not reach the AI provider. Check Settings → AI providers and your connection.");
}

}  // namespace
}  // namespace qm::agent
