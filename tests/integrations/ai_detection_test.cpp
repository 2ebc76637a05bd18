/*
 * Tests how text printed by the AI command line tools is turned into login data, reply text and
 * sign-in types, and how the Gemini policy files reach the disk. The parsing tests feed literal
 * output to functions that return a value, an empty result or an error with a fixed sentence for
 * the user. Variables that can change an answer are held by scoped objects, so each test sets its
 * own starting point. The policy test works in a temporary folder and its steps build on each
 * other: later checks compare against files that earlier calls wrote.
 */
#include "integrations/ai_detection.h"

#include <gtest/gtest.h>

#include "framework/json.h"
#include "integrations/ai_verification.h"
#include "integrations/cli_prompt.h"
#include "integrations/gemini_policy.h"
#include "support/test_support.h"

namespace qm::integrations {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

TEST(FindLoginJson, SkipsNoiseAndBrokenObjects) {
  // The first brace starts plain text and the second object breaks off at "tru", so the search
  // must start again at each later brace. Text after the complete object does no harm.
  auto found = find_login_json("warning: {not json\n{\"loggedIn\": tru\n{\"loggedIn\": false, \"x\": 1} trailing");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["loggedIn"], false);
  EXPECT_FALSE(find_login_json("{\"other\": 1}\nno object here"));
  // A value nested in an object without the member is found at its own brace.
  auto nested = find_login_json("{\"status\": {\"loggedIn\": true}}");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->dump(), "{\"loggedIn\":true}");
  // 200 braces that never close must end in an empty result, although each of them is a possible
  // start.
  std::string deep = std::string(200, '{');
  EXPECT_FALSE(find_login_json(deep));
}

TEST(ClaudeSubscription, AuthMethodsAndCustomTokens) {
  // Both variables are cleared first, because a value from the machine running the test could
  // change the answer for "oauth_token".
  ScopedEnv token{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  ScopedEnv base{"ANTHROPIC_BASE_URL", std::nullopt};
  auto with = [](fw::json v) { return claude_uses_subscription(fw::json{{"authMethod", v}}); };
  EXPECT_TRUE(with("claude.ai"));
  EXPECT_TRUE(with("oauth_token"));
  EXPECT_FALSE(with("api_key"));
  EXPECT_FALSE(with(1));
  EXPECT_FALSE(claude_uses_subscription(fw::json::object()));
  {
    // A custom base URL turns "oauth_token" into a non-subscription but leaves "claude.ai" alone.
    // The inner scope restores the variable before the next check.
    ScopedEnv set{"ANTHROPIC_BASE_URL", "https://proxy.example"};
    EXPECT_FALSE(with("oauth_token"));
    EXPECT_TRUE(with("claude.ai"));
  }
  // An empty token counts as unset, so the answer stays true.
  ScopedEnv empty{"ANTHROPIC_AUTH_TOKEN", ""};
  EXPECT_TRUE(with("oauth_token"));
}

TEST(Replies, EachCliWritesItsOwnForm) {
  // Whitespace around the JSON is accepted, while the spaces inside the result are kept as they
  // are.
  EXPECT_EQ(*claude_reply(" {\"is_error\": false, \"result\": \" hi \"}\n"), " hi ");
  EXPECT_EQ(*claude_reply("{\"is_error\": false}"), "");
  // Claude's output has to be JSON as a whole. One log line in front makes it unsupported, unlike
  // the Codex and Gemini replies below.
  EXPECT_EQ(claude_reply("log\n{\"is_error\": false}").error().message, "Unsupported Claude Code response. Update the CLI.");
  // Only the boolean false means success: true, a missing member and the number 0 all give the
  // same failure.
  for (const char* text : {"{\"is_error\": true, \"result\": \"x\"}", "{\"result\": \"x\"}", "{\"is_error\": 0}"})
    EXPECT_EQ(claude_reply(text).error().message, "Claude Code could not complete the request. Check your session and quota.");

  // Codex is read line by line. The plain line is skipped, the \r\n ending is accepted, the
  // reasoning item is ignored and the last agent message wins.
  EXPECT_EQ(codex_reply("progress\n"
                        "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"first\"}}\r\n"
                        "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"no\"}}\n"
                        "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"second\"}}"),
            "second");
  // Text that is not a string gives an empty reply, not an error.
  EXPECT_EQ(codex_reply("{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":5}}"), "");

  EXPECT_EQ(*gemini_reply("Loaded {cached credentials\n{\"response\": \"ok\", \"stats\": {}}"), "ok");
  // The member is also found inside a nested object when the outer one lacks it.
  EXPECT_EQ(*gemini_reply("{\"stats\": {\"response\": \"inner\"}}"), "inner");
  // A null error counts as no error.
  EXPECT_EQ(*gemini_reply("{\"error\": null, \"response\": \"fine\"}"), "fine");
  // The wording inside the error selects the sentence: a quota message gets the usage limit text,
  // any other error below gets the general one.
  EXPECT_EQ(gemini_reply("{\"error\": {\"message\": \"Quota exceeded\"}}").error().message,
            "Gemini usage limit reached. Wait for your quota to reset, check your Google AI plan or choose another "
            "provider in AI providers.");
  EXPECT_EQ(gemini_reply("{\"error\": \"bad\"}").error().message,
            "Gemini CLI request failed. Check your login, CLI version and quota in Settings → AI providers.");
  EXPECT_EQ(gemini_reply("nothing").error().message, "Unsupported Gemini CLI response. Update the CLI.");
}

TEST(GeminiSettings, SelectedSignInSkipsCommentedLines) {
  EXPECT_EQ(gemini_selected_auth("{\n  // \"selectedType\": \"gemini-api-key\",\n  \"selectedAuthType\": \"oauth-personal\"\n}"),
            "oauth-personal");
  EXPECT_EQ(gemini_selected_auth("{\"selectedType\" :\n \"vertex-ai\", \"selectedAuthType\": \"x\"}"), "vertex-ai");
  // A value that is not a string is passed over and the other key is used.
  EXPECT_EQ(gemini_selected_auth("{\"selectedType\": 3, \"selectedAuthType\": \"y\"}"), "y");
  EXPECT_EQ(gemini_selected_auth("{}"), std::nullopt);
  EXPECT_EQ(collect_uncommented_lines("a\r\n  // b\nc"), (std::vector<std::string>{"a", "c"}));
}

TEST(GeminiPolicyFiles, ExactBytesWrittenOnlyWhenChanged) {
  TempDir tmp;
  fs::path folder = tmp / "policy";
  ScopedEnv unset{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::nullopt};
  // The sizes pin the texts to the byte, so an edit to a policy has to change the number here too.
  EXPECT_EQ(gemini_deny_all_policy().size(), 182u);
  EXPECT_EQ(gemini_agent_policy().size(), 408u);
  EXPECT_EQ(gemini_system_settings().size(), 40u);

  auto draft = prepare_gemini_policy(folder, false, tmp / "no-machine-settings.json");
  ASSERT_TRUE(draft) << draft.error().message;
  EXPECT_EQ(draft->args, (std::vector<std::string>{"--admin-policy", (folder / "draft-policy.toml").string()}));
  ASSERT_EQ(draft->env.size(), 1u);
  EXPECT_EQ(draft->env[0], std::make_pair(std::string("GEMINI_CLI_SYSTEM_SETTINGS_PATH"),
                                          (folder / "system-settings.json").string()));
  EXPECT_EQ(qm::test::read_text(folder / "draft-policy.toml"), gemini_deny_all_policy());
  EXPECT_EQ(qm::test::read_text(folder / "system-settings.json"), gemini_system_settings());
  EXPECT_FALSE(fs::exists(folder / "agent-policy.toml"));

  // Unchanged bytes are left alone; a one-byte difference is rewritten whole.
  auto stamp = fs::last_write_time(folder / "draft-policy.toml");
  // Moving the time back an hour makes a rewrite visible even if both writes fall into the same
  // clock tick. The stamp is read again because the file system may round it.
  fs::last_write_time(folder / "draft-policy.toml", stamp - std::chrono::hours(1));
  stamp = fs::last_write_time(folder / "draft-policy.toml");
  ASSERT_TRUE(prepare_gemini_policy(folder, false, tmp / "none"));
  EXPECT_EQ(fs::last_write_time(folder / "draft-policy.toml"), stamp);
  std::string crlf = std::string(gemini_deny_all_policy());
  // One carriage return makes the file 183 bytes instead of 182, enough to count as changed.
  crlf.insert(crlf.find('\n'), "\r");
  qm::test::write_text(folder / "draft-policy.toml", crlf);
  ASSERT_TRUE(prepare_gemini_policy(folder, false, tmp / "none"));
  EXPECT_EQ(qm::test::read_text(folder / "draft-policy.toml"), gemini_deny_all_policy());

  auto agent = prepare_gemini_policy(folder, true, tmp / "none");
  ASSERT_TRUE(agent);
  EXPECT_EQ(qm::test::read_text(folder / "agent-policy.toml"), gemini_agent_policy());

  // Machine settings present, or the variable set (even to a missing file): no system settings of ours.
  qm::test::write_text(tmp / "machine.json", "{}");
  EXPECT_TRUE(prepare_gemini_policy(tmp / "p2", false, tmp / "machine.json")->env.empty());
  {
    ScopedEnv set{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", (tmp / "missing.json").string()};
    EXPECT_TRUE(prepare_gemini_policy(tmp / "p3", false, tmp / "none")->env.empty());
  }
  EXPECT_FALSE(fs::exists(tmp / "p2/system-settings.json"));

  // A regular file where a parent folder is needed makes creation fail for every user, which
  // removed permissions would not do for root.
  qm::test::write_text(tmp / "blocker", "a file");
  EXPECT_EQ(prepare_gemini_policy(tmp / "blocker/policy", false, tmp / "none").error().message,
            "Could not prepare the Gemini CLI tool policy.");
}

}  // namespace
}  // namespace qm::integrations
