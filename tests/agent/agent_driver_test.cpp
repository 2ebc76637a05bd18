// The provider commands as the page reaches them through quillmere-driver,
// without a credential store and against loopback servers.
#include <gtest/gtest.h>

#include "support/driver_client.h"
#include "support/http_fixtures.h"
#include "support/test_support.h"

namespace qm::agent {
namespace {

using test::ojson;

const std::vector<std::pair<std::string, std::optional<std::string>>> kNoBus = {
    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}, {"OPENAI_API_KEY", std::nullopt},
    {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
    {"http_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
    {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}, {"NODE_EXTRA_CA_CERTS", std::nullopt}};

ojson input(const std::string& base, std::optional<std::string> key) {
  ojson in = {{"provider", "openai"}, {"model", "m"}, {"baseUrl", base}, {"apiKeyEnv", "OPENAI_API_KEY"}};
  if (key) in["apiKey"] = *key;
  return in;
}

TEST(AgentDriver, NoSessionBusAndBrokenFiles) {
  test::DriverSandbox box;
  test::DriverClient d(box.options(kNoBus));
  EXPECT_EQ(d.call("save_agent_config", {{"input", input("https://h/v1", "sk-abcdefgh")}})["error"],
            "Could not access the system credential store.");
  EXPECT_FALSE(std::filesystem::exists(box.home / ".orvel"));
  // Without a key the store is never asked.
  EXPECT_EQ(d.call("save_agent_config", {{"input", input("https://h/v1", std::nullopt)}})["ok"]["keySource"], "none");
  EXPECT_EQ(d.call("get_agent_env")["ok"].dump(),
            R"({"apiKeyEnv":"OPENAI_API_KEY","keyAvailable":false,"baseUrl":"https://h/v1","model":"m","provider":"openai"})");

  auto file = box.home / ".orvel/agent/config.json";
  test::write_text(file, "{ broken");
  const std::string sentence = "Agent configuration is invalid JSON. Repair it before saving.";
  EXPECT_EQ(d.call("get_agent_config")["error"], sentence);
  EXPECT_EQ(d.call("get_agent_env")["error"], sentence);
  EXPECT_EQ(d.call("save_agent_config", {{"input", input("https://h/v1", std::nullopt)}})["error"], sentence);
  EXPECT_EQ(test::read_text(file), "{ broken");
  EXPECT_EQ(d.call("save_agent_config", {{"input", ojson{{"model", "m"}}}})["error"],
            "invalid args `input` for command `save_agent_config`: missing field `provider`");
  EXPECT_EQ(d.finish(), 0);
}

TEST(AgentDriver, ConnectionTestThroughTheDriver) {
  auto certs = test::TestCertificates::make();
  ASSERT_TRUE(certs);
  test::LoopbackHttpServer server([](const test::SeenRequest& r) {
    if (r.header("authorization") != "Bearer sk-env-key") return test::Reply{.status = 401};
    std::string body = R"({"data":[)";
    for (int i = 0; i < 500; ++i) body += (i ? "," : "") + std::string("{\"id\":\"m") + std::to_string(i) + "\"}";
    return test::Reply{.body = body + "]}"};
  }, certs.get());
  test::DriverSandbox box;
  auto env = kNoBus;
  env.emplace_back("MY_API_KEY", "sk-env-key");
  env.emplace_back("NODE_EXTRA_CA_CERTS", certs->ca_cert.string());
  test::DriverClient d(box.options(env));
  auto args = ojson{{"baseUrl", server.base_url() + "/v1"}, {"apiKeyEnv", "MY_API_KEY"}, {"apiKey", nullptr},
                    {"useSaved", nullptr}, {"provider", "openai"}};
  auto ok = d.call("test_agent_connection", args)["ok"];
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["message"], "Connected \u00b7 300 models");
  args["apiKey"] = "wrong";
  EXPECT_EQ(d.call("test_agent_connection", args)["ok"]["message"], "The provider rejected the API key.");
  EXPECT_EQ(d.finish(), 0);
  // No key on the driver's standard error.
  EXPECT_EQ(d.stderr_text().find("sk-env-key"), std::string::npos);
}

}  // namespace
}  // namespace qm::agent
