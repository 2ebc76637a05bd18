// The official MCP SDK's client (node) against the gateway the driver runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "plugins/agent_terminal.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

using test::DriverClient;
using test::ojson;

TEST(McpSdkPeer, ConnectsListsReadsAndPings) {
  const std::string node_dir = QUILLMERE_NODE_DIR;
  ASSERT_TRUE(test::node_sdk_in(node_dir));
  test::DriverSandbox sandbox;
  DriverClient d(sandbox.options());
  ASSERT_TRUE(d.call_driver("gateway-start").contains("ok"));
  std::string gateway_json = (sandbox.folder / "plugins" / "gateway.json").string();
  std::string out = test::command_output("node '" + std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/sdk_client.mjs' '" + node_dir +
                                "' '" + gateway_json + "' 2>&1");
  ojson seen = ojson::parse(out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"];
  EXPECT_EQ(seen["transportErrors"], ojson::array());
  EXPECT_EQ(seen["protocolVersion"], "2025-11-25");
  EXPECT_EQ(seen["serverInfo"]["name"], "quillmere");
  EXPECT_TRUE(seen["instructions"].get<std::string>().starts_with("Quillmere terminal capabilities."));
  EXPECT_EQ(seen["tools"], ojson::array());
  EXPECT_EQ(seen["resources"][0]["uri"], "quillmere://plugins");
  EXPECT_EQ(seen["read"][0]["mimeType"], "application/json");
  EXPECT_TRUE(seen["read"][0]["text"].get<std::string>().starts_with(R"({"instructions":)"));
  EXPECT_EQ(seen["prompts"], ojson::array());
  EXPECT_EQ(seen["ping"], ojson::object());
  EXPECT_EQ(seen["missing"]["code"], -32002);
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::plugins
