/*
 * Checks how the integrations record under the home folder is read, refused, written and locked,
 * and when a stored Claude consent counts. The fixture points the home at a temporary folder,
 * because the functions that load and save take no path. Record tests either write raw text and
 * load it, or save a struct and then compare the bytes or read it back. The consent test saves the
 * same struct it judges in memory, so the functions that read from disk are held to the same
 * answer.
 */
#include "integrations/integrations_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/json.h"
#include "support/test_support.h"

namespace qm::integrations {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

class Record : public ::testing::Test {
 protected:
  TempDir tmp;
  qm::test::ScopedHome home{tmp.path()};
  fs::path file = tmp / ".orvel/agent/integrations.json";

  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    qm::test::write_text(file, text);
  }
};

TEST_F(Record, MissingFileIsTheDefaultRecord) {
  auto config = load_integration_config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, IntegrationConfig{});
  auto selected = selected_ai_service();
  ASSERT_TRUE(selected);
  // Two layers: the outer one says the record was read, the inner optional is empty because no
  // provider is chosen.
  EXPECT_FALSE(*selected);
}

TEST_F(Record, ReadsTheLenientFormsAndRefusesBadOnes) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Unknown keys are ignored, but a repeated known key, a null runtimes and a missing
  // setupComplete are refused. The consent version must fit 32 unsigned bits: -1 is below the
  // range and 4294967296 is one past it. Arrays fill the fields by position, so [true] is too
  // short without a provider, [true, "codex"] is enough and five items are too many.
  const Case cases[] = {
      {"{}", false},
      {"", false},
      {"\xEF\xBB\xBF", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF {\"setupComplete\": true}", true},
      {R"({"setupComplete": true, "commitProvider": null, "other": [1, {"x": 2}]})", true},
      {R"({"setupComplete": "yes"})", false},
      {R"({"setupComplete": true, "runtimes": null})", false},
      {R"({"setupComplete": true, "setupComplete": false})", false},
      {R"({"setupComplete": true, "runtimes": {"claude": {"binaryPath": null}}})", false},
      {R"({"setupComplete": true, "runtimes": {"claude": {"homePath": "/a", "homePath": "/b"}}})", false},
      {R"({"setupComplete": true, "claudeApiConsent": {"version": 1}})", false},
      {R"({"setupComplete": true, "claudeApiConsent": {"version": -1, "runtime": {}}})", false},
      {R"({"setupComplete": true, "claudeApiConsent": {"version": 4294967296, "runtime": {}}})", false},
      {R"({"setupComplete": true, "claudeApiConsent": [1, ["/bin/claude"]]})", true},
      {R"([true, "codex"])", true},
      {R"([true])", false},
      {R"([true, null, null, {}, 5])", false},
      {R"({"setupComplete": true} x)", false},
  };
  for (const Case& c : cases) {
    write(c.text);
    auto got = load_integration_config();
    if (c.valid) {
      EXPECT_TRUE(got) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, "Invalid integrations config. Fix it before saving.") << c.text;
    }
  }
  // The byte 0xff can't occur in UTF-8, so this fails as unreadable text, with the other message,
  // and not as a bad record.
  write("{\"setupComplete\": true, \"x\": \"\xff\"}");
  EXPECT_EQ(load_integration_config().error().message, "Could not read integrations config.");
}

TEST_F(Record, FieldsReadAsStored) {
  write(R"({"runtimes": {"claude": {}, "codex": ["/opt/codex", "~/cx"]}, "setupComplete": true,
            "commitProvider": "claude", "claudeApiConsent": {"runtime": {"binaryPath": ""}, "version": 1}})");
  auto config = load_integration_config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_TRUE(config->setup_complete);
  EXPECT_EQ(config->commit_provider, "claude");
  EXPECT_EQ(service_runtime(*config, "claude"), AiRuntime{});
  EXPECT_EQ(service_runtime(*config, "codex"), (AiRuntime{"/opt/codex", "~/cx"}));
  EXPECT_EQ(service_runtime(*config, "gemini"), AiRuntime{});
  // A consent with both texts empty matches the absent runtime entry.
  EXPECT_TRUE(claude_consent_granted(*config));
}

TEST_F(Record, SavesExactlyTheWrittenForm) {
  IntegrationConfig config;
  config.setup_complete = true;
  ASSERT_TRUE(save_integration_config(config));
  // An unset provider is written as null, while an unset consent and an empty runtimes map leave
  // no key.
  EXPECT_EQ(qm::test::read_text(file), "{\n  \"setupComplete\": true,\n  \"commitProvider\": null\n}");

  config.commit_provider = "codex";
  config.claude_api_consent = new_claude_consent({"/b", ""});
  config.runtimes["gemini"] = {"", "/g"};
  // Added after gemini and holding nothing, yet it is written in full and first, so the output
  // order doesn't depend on insertion.
  config.runtimes["codex"] = {};
  ASSERT_TRUE(save_integration_config(config));
  EXPECT_EQ(qm::test::read_text(file),
            "{\n  \"setupComplete\": true,\n  \"commitProvider\": \"codex\",\n  \"claudeApiConsent\": {\n"
            "    \"version\": 1,\n    \"runtime\": {\n      \"binaryPath\": \"/b\",\n      \"homePath\": \"\"\n    }\n"
            "  },\n  \"runtimes\": {\n    \"codex\": {\n      \"binaryPath\": \"\",\n      \"homePath\": \"\"\n    },\n"
            "    \"gemini\": {\n      \"binaryPath\": \"\",\n      \"homePath\": \"/g\"\n    }\n  }\n}");
  auto back = load_integration_config();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
  // Only the record is left in its folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Record, NoHomeFailsInsteadOfUsingTheWorkingFolder) {
  ScopedEnv empty{"HOME", ""};
  EXPECT_EQ(load_integration_config().error().message, "Could not read integrations config.");
  EXPECT_EQ(save_integration_config({}).error().message, "Could not create integrations config.");
  // Joining the record's path to an empty home would give a relative path, and the folder would
  // appear where the test runs.
  EXPECT_FALSE(fs::exists(".orvel"));
}

TEST_F(Record, ConsentIsBoundToTheExactClaudeRuntime) {
  struct Case {
    std::string provider;
    std::optional<ClaudeApiConsent> consent;
    AiRuntime claude;
    bool granted;
  };
  const Case cases[] = {
      {"claude", ClaudeApiConsent{1, {"/opt/Claude", ""}}, {"/opt/claude", ""}, false},  // one letter's case
      {"claude", ClaudeApiConsent{1, {"/opt/claude", "/h"}}, {"/opt/claude", "/h"}, true},
      {"claude", ClaudeApiConsent{2, {"/opt/claude", "/h"}}, {"/opt/claude", "/h"}, false},
      {"claude", std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    IntegrationConfig config;
    config.commit_provider = c.provider;
    config.claude_api_consent = c.consent;
    config.runtimes["claude"] = c.claude;
    EXPECT_EQ(claude_consent_granted(config), c.granted);
    // The two calls below take no config, so it must be on disk before they can judge the same
    // case.
    ASSERT_TRUE(save_integration_config(config));
    auto selected = selected_ai_service();
    ASSERT_TRUE(selected);
    // Without a valid consent the selection succeeds but is empty; check_claude_consent reports
    // the same state as an error.
    EXPECT_EQ(selected->has_value(), c.granted);
    if (c.granted) {
      EXPECT_EQ((*selected)->id, "claude");
      EXPECT_EQ((*selected)->runtime, c.claude);
      EXPECT_TRUE(check_claude_consent());
    } else {
      EXPECT_EQ(check_claude_consent().error().message,
                "Claude Code API billing consent required. Open Settings → AI providers and type I understand "
                "before verification or use.");
    }
  }
}

// Saving accepts these provider texts, and the refusal comes at selection. Codex with a capital is
// unknown because ids are compared with their case. The consent check passes since it concerns
// claude alone.
TEST_F(Record, UnknownProvidersFailSelectionButPassTheConsentCheck) {
  for (const char* provider : {"openai", "", "Codex"}) {
    IntegrationConfig config;
    config.commit_provider = provider;
    ASSERT_TRUE(save_integration_config(config));
    EXPECT_EQ(selected_ai_service().error().message, "Unknown AI integration. Open Settings → AI providers.");
    EXPECT_TRUE(check_claude_consent());
  }
  IntegrationConfig gemini;
  gemini.commit_provider = "gemini";
  gemini.runtimes["gemini"] = {"/g", ""};
  ASSERT_TRUE(save_integration_config(gemini));
  auto selected = selected_ai_service();
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ((*selected)->runtime.binary_path, "/g");
}

TEST_F(Record, TheLockSerialisesWriters) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto writer = [&] {
    for (int i = 0; i < 50; ++i) {
      auto lock = lock_integrations();
      ASSERT_TRUE(lock);
      // fetch_add returns the old count: 0 when alone, 1 if the other thread is still between the
      // add and the subtract. The yield invites a switch there. Both threads share a process, so
      // the lock has to exclude threads, not just other processes.
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace qm::integrations
