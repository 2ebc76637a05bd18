// Verification and one-shot prompts against fake CLIs (shell scripts).
#include <gtest/gtest.h>

#include "integrations/ai_verification.h"
#include "integrations/cli_prompt.h"
#include "framework/json.h"
#include "platform/process_setup.h"
#include "support/test_support.h"

namespace qm::integrations {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

// Clears the keys, folder choices and sign-in switches that could leak in from the machine and
// alter a status. PATH keeps the system folders because the fake scripts call tools such as cat
// and env.
class Services : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  test::ScopedHome home_env{home};
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  ScopedEnv key{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv gca{"GOOGLE_GENAI_USE_GCA", std::nullopt};
  ScopedEnv vertex{"GOOGLE_GENAI_USE_VERTEXAI", std::nullopt};
  ScopedEnv gemini_key{"GEMINI_API_KEY", std::nullopt};
  ScopedEnv google_key{"GOOGLE_API_KEY", std::nullopt};
  ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  ScopedEnv gemini_home{"GEMINI_CLI_HOME", std::nullopt};
  ScopedEnv system_settings{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::nullopt};

  void SetUp() override {
    // A fake may exit without reading its input. Writing the prompt to it would then raise
    // SIGPIPE, whose default action ends the whole test program.
    platform::ignore_sigpipe();
    fs::create_directories(home);
  }

  // A fake CLI; `body` is shell script text.
  AiRuntime fake(const std::string& name, const std::string& body) {
    // The name decides the file, so a second fake with the same name would overwrite the first.
    // Tests that need another behaviour use names such as "codex2". The returned runtime has an
    // empty home path, which selects the default folder.
    fs::path file = tmp / "bin" / name;
    fs::create_directories(file.parent_path());
    qm::test::write_executable(file, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    return AiRuntime{file.string(), ""};
  }
};

TEST_F(Services, CodexLoginStates) {
  struct Case {
    std::string out;
    int code;
    std::string status;
    std::string message;
    std::optional<std::string> auth;
  };
  const std::string login_found = "Existing login found. Verify access before using it.";
  // The third row shows that a non-zero exit code outweighs a text that claims a login. The fourth
  // shows that the signed-out text is matched without regard to case, and the fifth that a
  // configuration error gets its own advice instead of the general one.
  const Case cases[] = {
      {"Logged in using ChatGPT", 0, "session-detected", login_found, "subscription"},
      {"API key configured - sk-...", 0, "session-detected", login_found, "api-or-custom"},
      {"Logged in using ChatGPT", 1, "check-failed",
       "Could not check login. Check the binary path or update the CLI, then scan again.", std::nullopt},
      {"NOT LOGGED IN", 1, "signed-out", "Sign in with the official CLI using this configuration folder, then scan again.",
       std::nullopt},
      {"Error loading configuration: bad toml", 1, "check-failed",
       "Codex could not read its configuration. Fix config.toml in this configuration folder, then scan again.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The script leaves with 9 unless it is called with "login status", so a wrong command line
    // cannot pass as a login. It writes to standard error, which proves that this stream is read
    // too.
    AiRuntime runtime = fake("codex", "[ \"$1 $2\" = 'login status' ] || exit 9\necho '" + c.out + "' >&2\nexit " +
                                          std::to_string(c.code));
    AiServiceStatus s = verify_ai_service("codex", runtime);
    EXPECT_EQ(s.status, c.status) << c.out;
    EXPECT_EQ(s.message, c.message) << c.out;
    EXPECT_EQ(s.auth_kind, c.auth) << c.out;
    EXPECT_EQ(s.cli_path, runtime.binary_path);
    EXPECT_EQ(s.name, "Codex");
    // A login is reported only for a detected session. It carries no plan name, and its flag is
    // true just for the subscription row.
    if (c.status == "session-detected") EXPECT_EQ(s.login, (LoginInfo{std::nullopt, c.auth == "subscription"}));
    else EXPECT_FALSE(s.login);
  }
}

TEST_F(Services, GeminiSignInFromSettingsThenEnvironment) {
  // The fake answers only when it gets --version and GEMINI_CLI_HOME holds the parent of
  // ".gemini". Otherwise it exits with 3, so the statuses below also prove the call itself.
  AiRuntime runtime = fake("gemini", "[ \"$1\" = --version ] && [ \"$GEMINI_CLI_HOME\" = \"" + home.string() +
                                         "\" ] || exit 3\necho 0.9.0");
  // The program runs, but neither the settings nor the environment name a sign-in type.
  EXPECT_EQ(verify_ai_service("gemini", runtime).status, "signed-out");
  fs::create_directories(home / ".gemini");
  // The commented line names an API key. Reading it by mistake would give "api-or-custom" instead
  // of "subscription".
  qm::test::write_text(home / ".gemini/settings.json",
                       "{\n // \"selectedType\": \"gemini-api-key\",\n \"selectedAuthType\": \"oauth-personal\"\n}");
  AiServiceStatus s = verify_ai_service("gemini", runtime);
  EXPECT_EQ(s.status, "session-detected");
  EXPECT_EQ(s.auth_kind, "subscription");
  EXPECT_TRUE(s.local_setup);
  EXPECT_EQ(s.home_path, (home / ".gemini").string());

  qm::test::write_text(home / ".gemini/settings.json", "{\"selectedType\": \"vertex-ai\"}");
  // Settings win over the environment: "vertex-ai" in the file gives "api-or-custom" although this
  // variable asks for the other kind. Once the file is removed, the variable decides.
  ScopedEnv gca_on{"GOOGLE_GENAI_USE_GCA", "true"};
  EXPECT_EQ(verify_ai_service("gemini", runtime).auth_kind, "api-or-custom");
  fs::remove(home / ".gemini/settings.json");
  EXPECT_EQ(verify_ai_service("gemini", runtime).auth_kind, "subscription");
  // The value is compared exactly, so "TRUE" does not switch the sign-in on.
  ScopedEnv gca_caps{"GOOGLE_GENAI_USE_GCA", "TRUE"};
  EXPECT_EQ(verify_ai_service("gemini", runtime).status, "signed-out");

  // No sign-in is set at this point either, yet the result is a failed check: a program that does
  // not answer is reported before a missing sign-in.
  AiServiceStatus failing = verify_ai_service("gemini", fake("gemini-bad", "exit 1"));
  EXPECT_EQ(failing.status, "check-failed");
  EXPECT_EQ(failing.message, "CLI did not answer. Check its binary path and installation, then scan again.");
}

TEST_F(Services, ClaudeStatusDependsOnlyOnTheApiKey) {
  // The first line holds an open brace, so the login object has to be found behind broken text.
  AiRuntime runtime = fake("claude", "echo 'note: {broken'\n"
                                     "echo '{\"loggedIn\": true, \"authMethod\": \"claude.ai\", \"subscriptionType\": \"max\"}'");
  AiServiceStatus s = verify_ai_service("claude", runtime);
  // A valid subscription login does not change the status; it is only passed on in the login
  // member, with its plan name.
  EXPECT_EQ(s.status, "api-key-required");
  EXPECT_EQ(s.auth_kind, std::nullopt);
  EXPECT_EQ(s.login, (LoginInfo{"max", true}));
  {
    // A key made of spaces counts as missing.
    ScopedEnv blank{"ANTHROPIC_API_KEY", "   "};
    EXPECT_EQ(verify_ai_service("claude", runtime).status, "api-key-required");
  }
  ScopedEnv set{"ANTHROPIC_API_KEY", "sk-test"};
  // With a key set, even a program that fails gives a detected session. No login is filled in, as
  // none could be read.
  AiServiceStatus with_key = verify_ai_service("claude", fake("claude-broken", "exit 1"));
  EXPECT_EQ(with_key.status, "session-detected");
  EXPECT_EQ(with_key.auth_kind, "api-or-custom");
  EXPECT_FALSE(with_key.login);
}

TEST_F(Services, NotInstalledAndRefusedPrograms) {
  AiServiceStatus none = verify_ai_service("claude", {});
  EXPECT_EQ(none.status, "not-installed");
  EXPECT_EQ(none.message, "CLI not found. Set its binary path or install the official CLI.");
  EXPECT_FALSE(none.cli_path);
  // The folder alone changes the message: a local setup exists, but there is still no program to
  // run.
  fs::create_directories(home / ".claude");
  EXPECT_EQ(verify_ai_service("claude", {}).message,
            "Local setup found, but no runnable CLI. Set its binary path; a desktop login alone cannot be verified here.");
  // The validation sentence is handed on unchanged as the status message.
  AiServiceStatus refused = verify_ai_service("codex", {"codex --yolo", ""});
  EXPECT_EQ(refused.status, "check-failed");
  EXPECT_EQ(refused.message, "Use an executable path or command name, not a shell command or arguments.");
  // A folder that cannot be resolved leaves the home path empty, and no local setup is looked for
  // under it.
  AiServiceStatus no_home = verify_ai_service("codex", {"", "relative"});
  EXPECT_EQ(no_home.home_path, "");
  EXPECT_FALSE(no_home.local_setup);
  // This status was taken before the .claude folder was created, hence localSetup is false. Absent
  // values are written as null, not left out, and the member order is part of the expected text.
  EXPECT_EQ(ai_service_status_json(none).dump(),
            "{\"id\":\"claude\",\"name\":\"Claude Code\",\"cliPath\":null,\"homePath\":\"" + (home / ".claude").string() +
                "\",\"localSetup\":false,\"status\":\"not-installed\",\"authKind\":null,\"message\":\"CLI not found. Set "
                "its binary path or install the official CLI.\",\"login\":null,\"runtime\":{\"binaryPath\":\"\","
                "\"homePath\":\"\"}}");
}

TEST_F(Services, CodexPromptRunsIsolatedAndReadsTheLastMessage) {
  // The record lies outside the working folder of the run, because that folder is gone when the
  // call returns.
  fs::path seen = tmp / "seen";
  ScopedEnv report{"QUILLMERE_SESSION_REPORT", "/tmp/report.json"};
  // The script records its folder, the report variable, its arguments and its input, in this
  // order. The form ${NAME-unset} prints "unset" only if the variable is absent; an empty one
  // would show as empty.
  AiRuntime runtime = fake("codex", "{ pwd; echo \"report=${QUILLMERE_SESSION_REPORT-unset}\"; echo \"$@\"; cat; } > '" +
                                        seen.string() + "'\n"
                                        "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"  draft  \"}}'");
  auto reply = run_cli_prompt("codex", runtime, "the prompt", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message;
  // The spaces around the message are trimmed here, after the reply was parsed.
  EXPECT_EQ(*reply, "draft");
  std::string text = qm::test::read_text(seen);
  std::string cwd = text.substr(0, text.find('\n'));
  EXPECT_NE(cwd.find("/quillmere-ai-"), std::string::npos);
  EXPECT_FALSE(fs::exists(cwd));  // removed after the run
  EXPECT_NE(text.find("report=unset"), std::string::npos);
  EXPECT_NE(text.find("exec --json --ephemeral"), std::string::npos);
  // The lone "-" ends the argument line and the prompt starts on the next one, so the prompt went
  // in through standard input and not as an argument.
  EXPECT_NE(text.find("project_doc_max_bytes=0 -\nthe prompt"), std::string::npos);

  // The usage limit is recognised in ordinary output of a failed run, without any JSON.
  auto failed = run_cli_prompt("codex", fake("codex2", "echo 'You hit your usage limit'; exit 1"), "p", std::nullopt);
  EXPECT_EQ(failed.error().message,
            "Codex usage limit reached. Check ChatGPT → Settings → Usage, wait for the reset or choose another provider "
            "in AI providers.");
  // 4001 characters are enough to be refused as oversized. The draft is not cut to fit.
  std::string big(4001, 'x');
  auto oversized = run_cli_prompt(
      "codex", fake("codex3", "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"" + big + "\"}}'"),
      "p", std::nullopt);
  EXPECT_EQ(oversized.error().message, "CLI returned an empty or oversized draft. Try again.");
  EXPECT_EQ(run_cli_prompt("codex", {"", ""}, "p", std::nullopt).error().message,
            "CLI not found. Open Settings → AI providers.");
}

TEST_F(Services, ClaudePromptNeedsConsentAndKey) {
  fs::path seen = tmp / "seen";
  // A marker that must not show up in the child, to prove that the environment is filtered and not
  // inherited whole.
  ScopedEnv extra{"QM_SHOULD_NOT_PASS", "1"};
  AiRuntime runtime = fake("claude", "env > '" + seen.string() + "'\necho '{\"is_error\": false, \"result\": \"QUILLMERE-OK\"}'");
  const std::string consent =
      "Claude Code API billing consent required. Open Settings → AI providers and type I understand before verification "
      "or use.";
  // Consent is checked before the key: both are missing here, and the consent sentence is
  // returned. The phrase has to match in case, so a small "i" is refused.
  EXPECT_EQ(run_cli_prompt("claude", runtime, "p", std::string("i understand")).error().message, consent);
  EXPECT_EQ(run_cli_prompt("claude", runtime, "p", std::nullopt).error().message, consent);
  EXPECT_EQ(run_cli_prompt("claude", runtime, "p", std::string("I understand")).error().message,
            "Automatic Claude integration requires ANTHROPIC_API_KEY. Claude Free, Pro and Max logins cannot be used "
            "here; manual terminal use is unchanged.");
  // The spaces are deliberate. The key counts as present and reaches the program unchanged, as the
  // recorded environment shows.
  ScopedEnv set{"ANTHROPIC_API_KEY", " sk-key "};
  auto reply = run_cli_prompt("claude", runtime, "p", std::string("I understand"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "QUILLMERE-OK");
  std::string env = qm::test::read_text(seen);
  EXPECT_EQ(env.find("QM_SHOULD_NOT_PASS"), std::string::npos);
  EXPECT_NE(env.find("ANTHROPIC_API_KEY= sk-key \n"), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"), std::string::npos);

  // A stored consent for this very runtime admits a run without acknowledgement.
  IntegrationConfig config;
  // The consent is made for one runtime and is looked up when no phrase is passed. The same
  // program with another home path needs a new consent, as the last check shows.
  config.claude_api_consent = new_claude_consent(runtime);
  ASSERT_TRUE(save_integration_config(config));
  EXPECT_TRUE(run_cli_prompt("claude", runtime, "p", std::nullopt));
  AiRuntime other = runtime;
  other.home_path = "/elsewhere";
  EXPECT_EQ(run_cli_prompt("claude", other, "p", std::nullopt).error().message, consent);
}

TEST_F(Services, GeminiPromptGetsTheDraftPolicy) {
  fs::path seen = tmp / "seen";
  // The broken brace comes before the reply, so the text has to be found behind it. The arguments
  // are recorded on one line, which lets the check below compare neighbouring ones.
  AiRuntime runtime = fake("gemini", "echo \"$@\" > '" + seen.string() + "'\necho 'Loaded {x'\necho '{\"response\": \"hello\"}'");
  auto reply = run_cli_prompt("gemini", runtime, "p", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "hello");
  // The drafting policy is used, not the agent one, and the file lies under the temporary home.
  EXPECT_NE(qm::test::read_text(seen).find("quillmere-no-mcp --admin-policy " +
                                           (home / ".orvel/agent/gemini/draft-policy.toml").string()),
            std::string::npos);
  // The quota code arrives on standard error with a failing exit code and still gets the usage
  // limit sentence.
  auto quota = run_cli_prompt("gemini", fake("gemini2", "echo 'RESOURCE_EXHAUSTED' >&2; exit 1"), "p", std::nullopt);
  EXPECT_EQ(quota.error().message,
            "Gemini usage limit reached. Wait for your quota to reset, check your Google AI plan or choose another "
            "provider in AI providers.");
}

}  // namespace
}  // namespace qm::integrations
