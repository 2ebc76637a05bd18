// The credential store against a real gnome-keyring on a private session bus
// (dbus-run-session), in this process and through quillmere-driver. Skipped,
// with the reason, only where that environment cannot be started.
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "agent/provider_key.h"
#include "support/driver_client.h"
#include "support/secret_service_session.h"
#include "support/test_support.h"

namespace qm::agent {
namespace {

using test::ojson;

// One unlocked keyring for the whole executable: GLib keeps the first session
// bus it connects to for the life of the process.
test::SecretServiceSession* shared_session(std::string* why_not) {
  // Static, because the start below is tried once while every later caller still needs the reason
  // for its skip message.
  static std::string reason;
  static auto* session = [] {
    auto s = test::SecretServiceSession::start(test::SecretServiceSession::Keyring::Unlocked, &reason);
    // This has to happen before the first store call in this process, since the bus address is
    // read when the connection is made. The last argument, 1, replaces an address inherited from
    // the desktop session.
    if (s) ::setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_address().c_str(), 1);
    // Ownership is given up here, so no destructor ends the session while the process may still
    // use its bus.
    return s.release();
  }();
  *why_not = reason;
  return session;
}

// GTEST_SKIP returns from the enclosing function, so the macro must stand directly in a test body.
// It also declares why_not, which limits it to one use per scope.
#define REQUIRE_KEYRING(var)                 \
  std::string why_not;                       \
  auto* var = shared_session(&why_not);      \
  if (!var) GTEST_SKIP() << why_not

TEST(SecretStore, LibsecretRoundTrip) {
  REQUIRE_KEYRING(session);
  auto store = platform::make_libsecret_store();
  platform::SecretKey key{"com.quillmere.test", "round-trip"};
  ASSERT_TRUE(store->write(key, "test", "s\u00e9cret value"));
  auto read = store->read(key);
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*read, "s\u00e9cret value");
  // A separate program finds the entry by service and account, so the value really is in the
  // keyring and not just remembered by the store object.
  EXPECT_EQ(session->run("secret-tool lookup service com.quillmere.test account round-trip"), "s\u00e9cret value");
  ASSERT_TRUE(store->remove(key));
  // A missing entry is a successful read without a value; errors are kept for a store that cannot
  // answer.
  EXPECT_EQ(*store->read(key), std::nullopt);
  EXPECT_TRUE(store->remove(key));  // nothing to remove is no failure
}

class KeyringDriver : public testing::Test {
 protected:
  std::filesystem::path config() const { return box.home / ".orvel/agent/config.json"; }
  test::DriverSandbox box;
};

TEST_F(KeyringDriver, ProviderSettingsKeepTheKeyInTheKeyring) {
  REQUIRE_KEYRING(session);
  auto env = session->env();
  // No value means the variable is removed for the driver, so a key from the outer environment
  // cannot show up as the source.
  env.emplace_back("OPENAI_API_KEY", std::nullopt);
  test::DriverClient d(box.options(env));
  auto saved = d.call("save_agent_config", {{"input",
                                             {{"provider", "openai"},
                                              {"model", "gpt-4o"},
                                              {"baseUrl", " HTTP://LocalHost:8080// "},
                                              {"apiKeyEnv", "OPENAI_API_KEY"},
                                              {"apiKey", "sk-test-12345678"}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << d.stderr_text();
  EXPECT_EQ(saved["ok"]["baseUrl"], "http://localhost:8080");
  EXPECT_EQ(saved["ok"]["keySource"], "saved");
  EXPECT_EQ(saved["ok"]["keyHint"], "5678");
  auto file = nlohmann::json::parse(test::read_text(config()));
  EXPECT_FALSE(file.contains("apiKey"));
  std::string ref = file["apiKeyRef"];
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b. A random name tells nothing about the key it stands for.
  EXPECT_TRUE(std::regex_match(ref, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto lookup = [&](const std::string& account) {
    return session->run("secret-tool lookup service com.quillmere.agent account " + account);
  };
  EXPECT_EQ(lookup(ref), "sk-test-12345678");

  // A model-only save keeps the entry; a new base URL without a key drops it.
  auto input = ojson{{"provider", "openai"}, {"model", "other"}, {"baseUrl", "http://localhost:8080"},
                     {"apiKeyEnv", "OPENAI_API_KEY"}};
  EXPECT_EQ(d.call("save_agent_config", {{"input", input}})["ok"]["keySource"], "saved");
  EXPECT_EQ(lookup(ref), "sk-test-12345678");
  input["baseUrl"] = "https://api.example.com/v1";
  EXPECT_EQ(d.call("save_agent_config", {{"input", input}})["ok"]["keySource"], "none");
  EXPECT_FALSE(nlohmann::json::parse(test::read_text(config())).contains("apiKeyRef"));
  // The lookup gives no result once the entry is gone, so the dropped key is not left behind in
  // the keyring.
  EXPECT_FALSE(lookup(ref));

  // A plain key moves to the keyring on the first read; other members stay.
  test::write_text(config(), R"({"apiKey":"sk-legacy-abcdefgh","model":"m","baseUrl":"https://h","mine":{"a":1}})");
  auto view = d.call("get_agent_config");
  EXPECT_EQ(view["ok"]["keySource"], "saved") << view.dump();
  file = nlohmann::json::parse(test::read_text(config()));
  EXPECT_FALSE(file.contains("apiKey"));
  EXPECT_EQ(file["mine"]["a"], 1);
  // The reference is read again because the moved key gets an entry of its own; the old one was
  // removed with the change of URL.
  ref = file["apiKeyRef"];
  EXPECT_EQ(lookup(ref), "sk-legacy-abcdefgh");

  // The entry cleared outside the program.
  ASSERT_TRUE(session->run("secret-tool clear service com.quillmere.agent account " + ref));
  EXPECT_EQ(d.call("get_agent_config")["error"],
            "The saved API key is unavailable. Unlock the system credential store or enter the key again.");
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(KeyringDriver, LockedKeyringGivesTheStoreSentenceWithinTheLimit) {
  std::string why_not;
  // This test starts a session of its own instead of using the shared one. Its address goes to the
  // driver alone, so the connection that this process may already hold is not affected.
  auto locked = test::SecretServiceSession::start(test::SecretServiceSession::Keyring::Locked, &why_not);
  if (!locked) GTEST_SKIP() << why_not;
  test::DriverClient d(box.options(locked->env()));
  auto start = std::chrono::steady_clock::now();
  auto saved = d.call("save_agent_config",
                      {{"input", {{"provider", "openai"}, {"model", "m"}, {"baseUrl", "https://h/v1"},
                                  {"apiKeyEnv", "OPENAI_API_KEY"}, {"apiKey", "sk-locked-123"}}}},
                      "main", std::chrono::seconds(30));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(saved["error"],
            "Could not save the API key in the system credential store. Unlock it or use an environment variable.")
      << saved.dump();
  EXPECT_LT(took, std::chrono::seconds(25));
  // The key goes to the store before the file is written, so a store that refuses leaves no
  // configuration behind.
  EXPECT_FALSE(std::filesystem::exists(config()));
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::agent
