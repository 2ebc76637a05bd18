/*
 * These tests drive saving, reading and resolving the agent provider settings, with a temporary
 * home folder for the configuration file and an in-memory secret store for the keys. A save puts
 * the key in the store first and then writes a file that holds just a reference to it, so most
 * tests check both sides after each step. The same file then feeds the settings view, the
 * environment view, the resolved provider and the setup check. Failure cases provoke an error at
 * one step and confirm that the file and the store still agree.
 */
#include "agent/provider_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "agent/provider_key.h"
#include "framework/json.h"
#include "platform/secret_store.h"
#include "support/test_support.h"

namespace qm::agent {
namespace {

using pjson = nlohmann::json;

class ProviderConfig : public testing::Test {
 protected:
  // The store is set for the whole process, so it has to be taken out again in TearDown or later
  // tests would go on using this fixture's store.
  void SetUp() override { platform::set_secret_store(store); }
  void TearDown() override { platform::set_secret_store(nullptr); }

  std::filesystem::path file() const { return home / ".orvel/agent/config.json"; }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    test::write_text(file(), text);
  }
  pjson stored() const { return pjson::parse(test::read_text(file())); }
  std::optional<std::string> secret(const std::string& account) const {
    return store->peek({kKeyService, account});
  }
  static AgentConfigInput input(std::string base_url, std::optional<std::string> key = std::nullopt,
                                std::string model = "gpt-x", std::string provider = "openai",
                                std::string env = "OPENAI_API_KEY") {
    return {.provider = provider, .model = model, .base_url = base_url, .api_key_env = env, .api_key = key};
  }

  // Declaration order matters: home_env is built from home.path(), so home must come first, and on
  // destruction the home variable is restored before the folder object goes.
  test::TempDir home;
  test::ScopedHome home_env{home.path()};
  // Without this, a key in the developer's own environment would turn an expected keySource of
  // "none" into "env". Tests that want a key set the variable again in an inner scope.
  test::ScopedEnv no_key{"OPENAI_API_KEY", std::nullopt};
  std::shared_ptr<platform::MemorySecretStore> store = std::make_shared<platform::MemorySecretStore>();
};

TEST_F(ProviderConfig, NoFileGivesDefaultsAndCreatesNothing) {
  test::ScopedEnv key("OPENAI_API_KEY", "sk-env-1234567890");
  auto view = get_agent_config();
  ASSERT_TRUE(view) << view.error().message;
  // The variable is set, yet keySource stays "none": until a configuration file exists, the
  // environment key is not reported.
  EXPECT_EQ(view->dump(),
            R"({"provider":"openai","model":"","baseUrl":"","apiKeyEnv":"OPENAI_API_KEY","keySource":"none","keyHint":null})");
  EXPECT_EQ(get_agent_env()->dump(),
            R"({"apiKeyEnv":"OPENAI_API_KEY","keyAvailable":false,"baseUrl":null,"model":null,"provider":null})");
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

TEST_F(ProviderConfig, SaveStoresTheKeyAndTheFileOnlyNamesIt) {
  // The file starts with a UTF-8 byte-order mark and an unknown member; the save has to read past
  // the first and carry the second over.
  write_file("\xEF\xBB\xBF{\"extra\": {\"kept\": 1}}");
  auto view = save_agent_config(input(" HTTP://LocalHost:8080// ", "  sk-test-12345678 "));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->dump(),
            R"({"provider":"openai","model":"gpt-x","baseUrl":"http://localhost:8080","apiKeyEnv":"OPENAI_API_KEY","keySource":"saved","keyHint":"5678"})");
  auto text = test::read_text(file());
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  auto obj = stored();
  EXPECT_EQ(obj["extra"]["kept"], 1);
  std::string ref = obj["apiKeyRef"];
  EXPECT_EQ(ref.size(), 36u);
  EXPECT_EQ(secret(ref), "sk-test-12345678");
  // Members in byte order, two-space indentation.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"apiKeyEnv\": ");

  // A model-only change keeps the key and its entry.
  ASSERT_TRUE(save_agent_config(input("http://localhost:8080/", std::nullopt, "other")));
  // The URL in this save ends in a slash but normalizes to the stored one, so it counts as the
  // same target and the saved key stays.
  EXPECT_EQ(stored()["apiKeyRef"], ref);
  EXPECT_TRUE(secret(ref));

  // A new key replaces the entry; the old one goes only after the write.
  ASSERT_TRUE(save_agent_config(input("http://localhost:8080", "sk-second-key-0000")));
  std::string ref2 = stored()["apiKeyRef"];
  EXPECT_NE(ref2, ref);
  EXPECT_FALSE(secret(ref));
  EXPECT_EQ(store->size(), 1u);

  // A new target without a key drops the key.
  auto moved = save_agent_config(input("https://api.example.com/v1", std::nullopt));
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["keySource"], "none");
  EXPECT_FALSE(stored().contains("apiKeyRef"));
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(ProviderConfig, KeyRemovalOptionalFlagAndHints) {
  ASSERT_TRUE(save_agent_config(input("https://h/v1", "abcdefg")));
  EXPECT_EQ((*get_agent_config())["keyHint"], nullptr);  // 7 characters
  // A blank key is not the same as no key: std::nullopt keeps the saved key while the URL is
  // unchanged, whereas blanks ask for its removal.
  auto in = input("https://h/v1", "  ");
  in.key_optional = true;
  ASSERT_TRUE(save_agent_config(in));
  EXPECT_EQ(stored()["keyOptional"], true);
  EXPECT_FALSE(stored().contains("apiKeyRef"));
  EXPECT_EQ(store->size(), 0u);
  ASSERT_TRUE(save_agent_config(input("https://h/v1", "ключ-абвгдеёж")));
  // The hint counts characters, not bytes. Each of these letters takes two bytes in UTF-8, so the
  // last four bytes would give just "ёж".
  EXPECT_EQ((*get_agent_config())["keyHint"], "деёж");
  // A flag that is off is left out of the file rather than written as false.
  EXPECT_FALSE(stored().contains("keyOptional"));
  auto env = get_agent_env();
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["keyAvailable"], true);
}

TEST_F(ProviderConfig, EnvironmentKeyAndLocalPlaceholder) {
  ASSERT_TRUE(save_agent_config(input("http://127.0.0.1:11434/v1", std::nullopt, "llama")));
  EXPECT_EQ((*get_agent_config())["keySource"], "none");
  auto info = resolve_agent_provider();
  ASSERT_TRUE(info);
  // A loopback URL without a key resolves to the placeholder "local", flagged as such, while the
  // settings view above still says "none".
  EXPECT_EQ(info->api_key, "local");
  EXPECT_TRUE(info->key_is_placeholder);
  {
    test::ScopedEnv key("OPENAI_API_KEY", "sk-env-abcdefgh");
    auto view = *get_agent_config();
    EXPECT_EQ(view["keySource"], "env");
    EXPECT_EQ(view["keyHint"], "efgh");
    EXPECT_EQ(resolve_agent_provider()->api_key, "sk-env-abcdefgh");
  }
  {
    // An empty variable counts as unset.
    test::ScopedEnv key("OPENAI_API_KEY", "");
    EXPECT_EQ((*get_agent_config())["keySource"], "none");
  }
  ASSERT_TRUE(save_agent_config(input("https://api.example.com/v1")));
  // The placeholder is for local addresses; a remote host without a key resolves to no key at all.
  EXPECT_FALSE(resolve_agent_provider()->api_key);
  EXPECT_EQ(get_agent_env()->dump(),
            R"({"apiKeyEnv":"OPENAI_API_KEY","keyAvailable":false,"baseUrl":"https://api.example.com/v1","model":"gpt-x","provider":"openai"})");
}

TEST_F(ProviderConfig, SummarySetupRequired) {
  EXPECT_EQ(provider_summary_setup_required(), true);
  ASSERT_TRUE(save_agent_config(input("https://api.example.com/v1")));
  EXPECT_EQ(provider_summary_setup_required(), true);
  {
    test::ScopedEnv key("OPENAI_API_KEY", "sk-env");
    EXPECT_EQ(provider_summary_setup_required(), false);
  }
  ASSERT_TRUE(save_agent_config(input("http://localhost:11434/v1")));
  // No key is saved or set here, but a local address does not need one, so setup counts as done.
  EXPECT_EQ(provider_summary_setup_required(), false);
  write_file("[]");
  EXPECT_EQ(provider_summary_setup_required().error().message, kConfigInvalid);
}

TEST_F(ProviderConfig, LegacyKeyMovesOnFirstRead) {
  write_file(R"({"apiKey":"sk-legacy-000011112222","model":"m","baseUrl":"https://h","other":[1,2]})");
  auto view = get_agent_config();
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["keySource"], "saved");
  auto obj = stored();
  EXPECT_FALSE(obj.contains("apiKey"));
  // The reference is read from the rewritten file, which shows that the file and the new store
  // entry belong together.
  EXPECT_EQ(secret(obj["apiKeyRef"]), "sk-legacy-000011112222");
  EXPECT_EQ(obj["other"], pjson::parse("[1,2]"));
  // A store that cannot save leaves the file as it was.
  write_file(R"({"apiKey":"sk-legacy-2"})");
  // During the move the file holds the one copy of the key, so it may be rewritten only after the
  // store has accepted the key.
  store->set_writes_fail(true);
  EXPECT_EQ(get_agent_config().error().message, kStoreSaveSentence);
  EXPECT_EQ(test::read_text(file()), R"({"apiKey":"sk-legacy-2"})");
}

TEST_F(ProviderConfig, FailuresLeaveFileAndStoreAsTheyWere) {
  // Checks before the lock, in order.
  EXPECT_EQ(save_agent_config(input("ftp://x", std::nullopt, " ")).error().message,
            "Base URL must use http(s):// or ws(s):// and include a host.");
  // Each input is wrong in what its own check and a later one look at, which fixes the order: bad
  // URL with blank model reports the URL, blank model with bad variable name reports the model,
  // and the name comes last.
  EXPECT_EQ(save_agent_config(input("https://h", std::nullopt, " ", "p", "bad-name")).error().message, kModelRequired);
  EXPECT_EQ(save_agent_config(input("https://h", std::nullopt, "m", "p", "lower")).error().message,
            "Key variable must look like OPENAI_API_KEY (A\u2013Z, 0\u20139, _).");

  // Two are valid JSON but not objects, one is cut short and one has a surplus brace. A save
  // refuses them too, so it cannot overwrite a file it failed to understand.
  for (const char* broken : {"[1]", "null", "{\"a\":", "{\"x\":1}}"}) {
    write_file(broken);
    EXPECT_EQ(get_agent_config().error().message, kConfigInvalid) << broken;
    EXPECT_EQ(get_agent_env().error().message, kConfigInvalid) << broken;
    EXPECT_EQ(save_agent_config(input("https://h", "sk-abcdefgh")).error().message, kConfigInvalid) << broken;
    EXPECT_EQ(test::read_text(file()), broken);
  }
  EXPECT_EQ(store->size(), 0u);
  // The byte 0xFF cannot occur in UTF-8, so this is reported as unreadable rather than as invalid
  // configuration.
  write_file("\xFF{}");
  EXPECT_EQ(get_agent_config().error().message, kConfigUnreadable);

  // No Secret Service: nothing written.
  std::filesystem::remove(file());
  store->set_mode(platform::MemorySecretStore::Mode::NoService);
  EXPECT_EQ(save_agent_config(input("https://h", "sk-abcdefgh")).error().message, kStoreAccessSentence);
  EXPECT_FALSE(std::filesystem::exists(file()));
  store->set_mode(platform::MemorySecretStore::Mode::Available);

  // A key past 1280 UTF-16 units is refused and leaves no entry.
  EXPECT_TRUE(save_agent_config(input("https://h", std::string(1280, 'k'))));
  EXPECT_EQ(save_agent_config(input("https://h", std::string(1281, 'k'))).error().message, kStoreSaveSentence);
  // The one entry is the 1280-character key from the save before; for ASCII text, characters and
  // UTF-16 units are equal in number.
  EXPECT_EQ(store->size(), 1u);

  // An entry deleted outside the program makes reads fail until a new key is saved.
  std::string ref = stored()["apiKeyRef"];
  ASSERT_TRUE(store->remove({kKeyService, ref}));
  EXPECT_EQ(get_agent_config().error().message, kKeyUnavailableSentence);
  EXPECT_EQ(get_agent_env().error().message, kKeyUnavailableSentence);
  ASSERT_TRUE(save_agent_config(input("https://h", "sk-new-key-1234")));
  EXPECT_TRUE(get_agent_config());
}

TEST_F(ProviderConfig, FailedWriteRemovesTheNewEntryAndKeepsTheOldFile) {
  ASSERT_TRUE(save_agent_config(input("https://h/v1", "sk-first-key-123")));
  const std::string before = test::read_text(file());
  std::string old_ref = stored()["apiKeyRef"];
  // Files may not grow past a few bytes: the temporary file's write fails (EFBIG).
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process. Ignored, the signal lets the write return
  // EFBIG, which is error 27 on Linux.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops to 16 bytes. The hard limit keeps its value, so the old soft limit
  // can be set again without privileges.
  struct rlimit tiny = {16, old_limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto saved = save_agent_config(input("https://h/v1", "sk-second-key-456"));
  // Limit and handler are restored before the first assertion on the result, because a failing
  // ASSERT returns at once and would leave the process unable to write larger files.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.ends_with(" (os error 27)")) << saved.error().message;
  EXPECT_EQ(test::read_text(file()), before);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(secret(old_ref), "sk-first-key-123");
  // The folder may hold nothing but the configuration, so a temporary file left by the failed
  // write is caught here.
  for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
    EXPECT_EQ(e.path().filename(), "config.json");
}

TEST(AgentConfigInput, ReaderMessages) {
  auto read = [](const char* text) {
    auto r = read_agent_config_input(fw::json::parse(text));
    return r ? std::string("ok") : r.error().message;
  };
  // An explicit null key and the unknown member "x" are both accepted; the next case shows that a
  // missing required field is not.
  EXPECT_EQ(read(R"({"provider":"p","model":"m","baseUrl":"b","apiKeyEnv":"K","apiKey":null,"x":1})"), "ok");
  EXPECT_EQ(read(R"({"provider":"p","model":"m","baseUrl":"b"})"), "missing field `apiKeyEnv`");
  EXPECT_EQ(read(R"({"provider":1,"model":"m","baseUrl":"b","apiKeyEnv":"K"})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read("[]"), "invalid type: sequence, expected struct AgentConfigInput");
}

}  // namespace
}  // namespace qm::agent
