// The connection test against loopback servers: plain HTTP, HTTPS with a test
// CA, and a CONNECT proxy; the saved key comes from an in-memory store.
#include "agent/connection_test.h"

#include <gtest/gtest.h>

#include "agent/provider_config.h"
#include "framework/json.h"
#include "platform/secret_store.h"
#include "support/http_fixtures.h"
#include "support/test_support.h"

namespace qm::agent {
namespace {

std::string model_list(int count) {
  std::string body = R"({"object":"list","data":[{"object":"model"})";
  for (int i = count; i > 0; --i) body += ",{\"id\":\"model-" + std::to_string(1000 + i) + "\"}";
  return body + "]}";
}

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override { platform::set_secret_store(store); }
  void TearDown() override { platform::set_secret_store(nullptr); }

  fw::json run(std::string base, std::optional<std::string> key = std::nullopt, std::string env = "OPENAI_API_KEY",
               std::optional<bool> use_saved = std::nullopt, std::optional<std::string> provider = std::nullopt) {
    return test_agent_connection(
        {.base_url = base, .api_key_env = env, .api_key = key, .use_saved = use_saved, .provider = provider});
  }
  std::optional<std::string> last_auth(const test::LoopbackHttpServer& s) {
    auto seen = s.seen();
    if (seen.empty()) return "<no request>";
    return seen.back().header("authorization");
  }

  test::TempDir home;
  test::ScopedHome home_env{home.path()};
  test::ScopedEnv env_key{"OPENAI_API_KEY", std::nullopt};
  test::ScopedEnv p1{"HTTPS_PROXY", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"HTTP_PROXY", std::nullopt},
      p4{"http_proxy", std::nullopt}, p5{"ALL_PROXY", std::nullopt}, p6{"all_proxy", std::nullopt},
      p7{"NO_PROXY", std::nullopt}, p8{"no_proxy", std::nullopt}, p9{"NODE_EXTRA_CA_CERTS", std::nullopt};
  std::shared_ptr<platform::MemorySecretStore> store = std::make_shared<platform::MemorySecretStore>();
};

TEST_F(ConnectionTest, ModelsStatusesAndTheKeyChosen) {
  test::LoopbackHttpServer server([](const test::SeenRequest& r) {
    if (r.path == "/v1/models") return test::Reply{.body = model_list(500)};
    if (r.path == "/auth/models") return test::Reply{.status = 401};
    if (r.path == "/teapot/models") return test::Reply{.status = 418};
    if (r.path == "/empty/models") return test::Reply{.body = ""};
    if (r.path == "/names/models") return test::Reply{.body = R"({"models":[{"name":"b"},{"x":1},{"id":"a"},7]})"};
    if (r.path == "/moved/models") return test::Reply{.status = 302, .headers = {{"Location", "/v1/models"}}};
    return test::Reply{.status = 404};
  });
  const std::string base = server.base_url();
  auto ok = run(base + "/v1/");
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["message"], "Connected \u00b7 300 models");
  ASSERT_EQ(ok["models"].size(), 300u);
  // The first 300 usable entries (model-1500 down to model-1201), sorted.
  EXPECT_EQ(ok["models"][0], "model-1201");
  EXPECT_EQ(ok["models"][299], "model-1500");
  EXPECT_EQ(server.seen().back().path, "/v1/models");
  EXPECT_FALSE(last_auth(server));

  EXPECT_EQ(run(base + "/names")["models"].dump(), R"(["a","b"])");
  EXPECT_EQ(run(base + "/empty").dump(), R"({"ok":true,"message":"Connected.","models":[]})");
  EXPECT_EQ(run(base + "/moved")["ok"], true);
  EXPECT_EQ(run(base + "/auth")["message"], "This provider needs an API key.");
  EXPECT_EQ(run(base + "/auth", " typed-key ")["message"], "The provider rejected the API key.");
  EXPECT_EQ(last_auth(server), "Bearer typed-key");
  EXPECT_EQ(run(base + "/auth", "   ")["message"], "This provider needs an API key.");
  EXPECT_EQ(run(base + "/nothing")["message"], "No /models endpoint at this base URL \u2014 check it (most end in /v1).");
  EXPECT_EQ(run(base + "/teapot")["message"], "The provider answered HTTP 418.");

  // Input refused before any request.
  size_t requests = server.seen().size();
  EXPECT_EQ(run("ws://127.0.0.1:1/v1")["message"], "WebSocket endpoints cannot be tested with the HTTP /models check.");
  EXPECT_EQ(run(base + "/v1?x")["message"], "Base URL must not contain credentials, a query, or a fragment.");
  EXPECT_EQ(run(base + "/v1", std::nullopt, "openai_api_key")["message"],
            "Key variable must look like OPENAI_API_KEY (A\u2013Z, 0\u20139, _).");
  EXPECT_EQ(run("http://api.example.test/v1", "sk-typed-1234").dump(),
            R"({"ok":false,"message":"The API key would be sent unencrypted. Use an https:// base URL.","models":[]})");
  EXPECT_EQ(server.seen().size(), requests);
  EXPECT_EQ(run("http://127.0.0.1:1/v1")["message"], "Could not reach the provider: Connection Failed");
}

TEST_F(ConnectionTest, SavedKeyOnlyForTheSavedTarget) {
  test::LoopbackHttpServer server([](const test::SeenRequest&) { return test::Reply{.body = "{}"}; });
  const std::string base = server.base_url() + "/v1";
  ASSERT_TRUE(save_agent_config({.provider = "openai", .model = "m", .base_url = base + "/", .api_key_env = "OPENAI_API_KEY",
                                 .api_key = "sk-saved-key"}));
  test::ScopedEnv env("OPENAI_API_KEY", "sk-from-env");
  test::ScopedEnv other("OTHER_VAR", "not-a-key");
  test::ScopedEnv custom("CUSTOM_API_KEY", "sk-custom");

  run(base, std::nullopt, " OPENAI_API_KEY ", std::nullopt, "openai");
  EXPECT_EQ(last_auth(server), "Bearer sk-saved-key");
  run(base, "sk-typed", "OPENAI_API_KEY", std::nullopt, "openai");
  EXPECT_EQ(last_auth(server), "Bearer sk-typed");
  run(base, std::nullopt, "OPENAI_API_KEY", false, "openai");
  EXPECT_EQ(last_auth(server), "Bearer sk-from-env");
  run(base, std::nullopt, "OPENAI_API_KEY", std::nullopt, "openrouter");
  EXPECT_EQ(last_auth(server), "Bearer sk-from-env");
  run(base, std::nullopt, "OPENAI_API_KEY", std::nullopt, std::nullopt);
  EXPECT_EQ(last_auth(server), "Bearer sk-from-env");
  run(base + "/other", std::nullopt, "OPENAI_API_KEY", std::nullopt, "openai");
  EXPECT_EQ(last_auth(server), "Bearer sk-from-env");
  // Only the saved variable or a *_API_KEY name is read from the environment.
  run(base, std::nullopt, "CUSTOM_API_KEY", std::nullopt, "openai");
  EXPECT_EQ(last_auth(server), "Bearer sk-custom");
  run(base, std::nullopt, "OTHER_VAR", std::nullopt, "openai");
  EXPECT_EQ(last_auth(server), std::nullopt);

  // A store that cannot be read ends the test even with a typed key.
  store->set_mode(platform::MemorySecretStore::Mode::Locked);
  EXPECT_EQ(run(base, "sk-typed", "OPENAI_API_KEY", std::nullopt, "openai")["message"],
            "The saved API key is unavailable. Unlock the system credential store or enter the key again.");
}

TEST_F(ConnectionTest, HttpsWithExtraRootsAndProxies) {
  auto certs = test::TestCertificates::make();
  ASSERT_TRUE(certs);
  test::LoopbackHttpServer server([](const test::SeenRequest&) { return test::Reply{.body = model_list(2)}; },
                                  certs.get());
  const std::string base = server.base_url() + "/v1";
  EXPECT_EQ(run(base)["message"], "Could not reach the provider: Connection Failed");
  test::ScopedEnv roots("NODE_EXTRA_CA_CERTS", certs->ca_cert.string());
  EXPECT_EQ(run(base, "sk-over-tls")["message"], "Connected \u00b7 2 models");
  EXPECT_EQ(server.seen().back().header("authorization"), "Bearer sk-over-tls");

  test::ConnectProxy proxy;
  {
    test::ScopedEnv via("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(run(base)["ok"], true);
    ASSERT_EQ(proxy.connect_targets().size(), 1u);
    EXPECT_EQ(proxy.connect_targets()[0], "localhost:" + std::to_string(server.port()));
    test::ScopedEnv bypass("NO_PROXY", "localhost");
    EXPECT_EQ(run(base)["ok"], true);
    EXPECT_EQ(proxy.connect_targets().size(), 1u);
  }
  test::ConnectProxy guarded("user:p@ss");
  {
    test::ScopedEnv via("HTTPS_PROXY", "http://user:wrong@127.0.0.1:" + std::to_string(guarded.port()));
    EXPECT_EQ(run(base)["message"], "Could not reach the provider: Provided proxy credentials are incorrect");
  }
  {
    test::ScopedEnv via("HTTPS_PROXY", "http://user:p%40ss@127.0.0.1:" + std::to_string(guarded.port()));
    EXPECT_EQ(run(base)["ok"], true);
  }
  {
    test::ScopedEnv via("HTTPS_PROXY", "127.0.0.1:1");
    EXPECT_EQ(run(base)["message"], "Could not reach the provider: Proxy failed to connect");
  }
  {
    test::ScopedEnv via("HTTPS_PROXY", "socks5://127.0.0.1:1");
    EXPECT_EQ(run(base)["message"], "HTTPS_PROXY must be an http:// proxy address, such as http://proxy.example:8080.");
  }
}

}  // namespace
}  // namespace qm::agent
