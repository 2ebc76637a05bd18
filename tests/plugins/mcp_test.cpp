// The MCP methods over fake plug-ins, the dispatch's widening with the
// built-in tools, the context resource and the file tool definitions.
#include <gtest/gtest.h>

#include "plugins/gateway/file_tool_definitions.h"
#include "plugins/gateway/mcp_dispatch.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_context.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/gateway/plugin_mcp.h"
#include "support/gateway_doubles.h"
#include "support/stderr_capture.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

class FakeSession : public UpstreamSession {
 public:
  std::vector<sorted_json> tools;
  std::optional<std::string> failure;  // of the tool list
  std::optional<std::string> instructions;
  std::vector<std::pair<std::string, sorted_json>> calls;
  Result<sorted_json> answer = sorted_json{{"content", sorted_json::array()}};

  Result<sorted_json> upstream_request(const std::string& method, const sorted_json& params, std::chrono::seconds limit) override {
    EXPECT_EQ(limit, std::chrono::seconds(120));
    calls.emplace_back(method, params);
    return answer;
  }
  Result<std::vector<sorted_json>> list_upstream_tools() override {
    if (failure) return fail(*failure);
    return tools;
  }
  Result<sorted_json> find_upstream_tool(const std::string& name) override {
    for (const auto& t : tools)
      if (t.value("name", "") == name) return t;
    return fail("Unknown tool " + name);
  }
  Result<sorted_json> read_view_resource(const std::string&) override { return fail("no views here"); }
  std::optional<std::string> upstream_instructions() override { return instructions; }
};

EnabledPlugin plugin(std::string id, std::string name, std::shared_ptr<FakeSession> session) {
  auto spec = std::make_shared<PluginSpec>();
  spec->id = std::move(id);
  spec->name = std::move(name);
  spec->description = "Does " + spec->name + ".";
  return {spec, std::move(session)};
}

struct Fixture : ::testing::Test {
  PluginGateway gateway;
  GatewayNeighbours neighbours = test::quiet_neighbours();
  Fixture() { gateway.neighbours = std::make_shared<GatewayNeighbours>(neighbours); }
  void refresh() { gateway.neighbours = std::make_shared<GatewayNeighbours>(neighbours); }
  McpOutcome call(const std::string& method, const sorted_json& params, const std::vector<EnabledPlugin>& plugins,
                  ScopeRef scope = nullptr) {
    return dispatch_mcp_request(method, params, McpCaller{"t1", std::nullopt}, plugins, gateway, scope);
  }
};

// Any non-null scope: the dispatch only asks whether there is one.
ScopeRef some_scope() { return ScopeRef(std::make_shared<int>(0), reinterpret_cast<const RegisteredScope*>(1)); }

std::vector<std::string> names(const sorted_json& result) {
  std::vector<std::string> out;
  for (const auto& t : result["tools"]) out.push_back(t["name"]);
  return out;
}

using MethodsTest = Fixture;

TEST_F(MethodsTest, InitializeVersionsAndInstructions) {
  for (std::string v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"})
    EXPECT_EQ(call("initialize", {{"protocolVersion", v}}, {}).result["protocolVersion"], v);
  for (sorted_json p : {sorted_json{{"protocolVersion", "2024-10-07"}}, sorted_json{{"protocolVersion", 5}}, sorted_json(nullptr)})
    EXPECT_EQ(call("initialize", p, {}).result["protocolVersion"], "2025-06-18");

  auto r = call("initialize", nullptr, {}).result;
  EXPECT_EQ(r["capabilities"].dump(), R"({"resources":{},"tools":{"listChanged":true}})");
  EXPECT_EQ(r["serverInfo"].dump(), R"({"name":"quillmere","title":"Quillmere plugins","version":"0.4.3"})");
  EXPECT_EQ(r["instructions"], terminal_capabilities_text({}));

  auto with = std::make_shared<FakeSession>();
  with->instructions = "Use it well.";
  auto without = std::make_shared<FakeSession>();
  auto i = call("initialize", nullptr, {plugin("canva", "Canva", with), plugin("notion", "Notion", without)})
               .result["instructions"].get<std::string>();
  EXPECT_TRUE(i.starts_with("Quillmere terminal capabilities. Enabled plugins: Canva (canva), Notion (notion).\n"));
  EXPECT_TRUE(i.ends_with("client permissions.\n\nCanva (tools prefixed `canva_`): Use it well.")) << i;
}

TEST_F(MethodsTest, FixedAnswersAndUnknownMethods) {
  EXPECT_EQ(call("ping", nullptr, {}).result.dump(), "{}");
  EXPECT_EQ(call("prompts/list", nullptr, {}).result.dump(), R"({"prompts":[]})");
  EXPECT_EQ(call("tools/list", nullptr, {}).result.dump(), R"({"tools":[]})");
  auto unknown = call("Initialize", nullptr, {});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.code, -32601);
  EXPECT_EQ(unknown.message, "Method not found: Initialize");
  EXPECT_EQ(call("", nullptr, {}).message, "Method not found: ");
}

TEST_F(MethodsTest, MergesPluginToolLists) {
  auto a = std::make_shared<FakeSession>();
  a->tools = {
      {{"name", "draw"}, {"description", "Draws."}, {"inputSchema", {{"type", "object"}}}, {"title", "Draw"},
       {"annotations", nullptr}, {"_meta", {{"ui", {{"resourceUri", "ui://canvas"}}}}}},
      {{"name", "secret"}, {"_meta", {{"ui", {{"visibility", {"app"}}}}}}},
      {{"name", "both"}, {"_meta", {{"ui", {{"visibility", {"model", "app"}}, {"resourceUri", "http://x"}}}, {"ui/resourceUri", "ui://old"}}}},
      {{"name", "loose"}, {"_meta", {{"ui", {{"visibility", "app"}}}, {"ui/resourceUri", "ui://old"}}}},
  };
  auto broken = std::make_shared<FakeSession>();
  // The server's own words: controls and bidirectional overrides must not shape the log line.
  broken->failure = "The plugin is down\n[plugins] forged \u202Eevil\u2066";
  auto b = std::make_shared<FakeSession>();
  b->tools = {{{"name", "x"}, {"outputSchema", {{"type", "object"}}}}};
  ::qm::test::capture_stderr();
  auto r = call("tools/list", nullptr, {plugin("foo", "Foo", a), plugin("bad", "Bad", broken), plugin("bar", "Bar", b)});
  EXPECT_EQ(::qm::test::captured_stderr(),
            "[plugins] bad: The plugin is down\\n[plugins] forged \\u202eevil\\u2066\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(names(r.result), (std::vector<std::string>{"foo_draw", "foo_both", "foo_loose", "bar_x"}));
  const auto& draw = r.result["tools"][0];
  EXPECT_EQ(draw.dump(),
            R"({"description":"Quillmere Foo (foo): Does Foo. Opens an interactive panel beside this terminal in Quillmere. Draws.","inputSchema":{"type":"object"},"name":"foo_draw","title":"Draw"})");
  // The first view key holds a string of another form: no fallback to the old key.
  EXPECT_EQ(r.result["tools"][1]["description"], "Quillmere Foo (foo): Does Foo. ");
  // Only the old key: a view; a missing schema becomes an object schema.
  EXPECT_EQ(r.result["tools"][2]["description"],
            "Quillmere Foo (foo): Does Foo. Opens an interactive panel beside this terminal in Quillmere. ");
  EXPECT_EQ(r.result["tools"][2]["inputSchema"].dump(), R"({"type":"object"})");
  EXPECT_EQ(r.result["tools"][3]["outputSchema"].dump(), R"({"type":"object"})");
}

TEST_F(MethodsTest, CallsGoToTheOwningPlugin) {
  auto foo = std::make_shared<FakeSession>();
  foo->tools = {{{"name", "bar_x"}}, {{"name", ""}}, {{"name", "hidden"}, {"_meta", {{"ui", {{"visibility", {"app"}}}}}}}};
  auto foo_bar = std::make_shared<FakeSession>();
  foo_bar->tools = {{{"name", "x"}}};
  auto p1 = plugin("foo", "Foo", foo), p2 = plugin("foo_bar", "Foo Bar", foo_bar);

  EXPECT_TRUE(call("tools/call", {{"name", "foo_bar_x"}, {"arguments", {{"a", 1}}}}, {p1, p2}).ok);
  ASSERT_EQ(foo->calls.size(), 1u);
  EXPECT_EQ(foo->calls[0].second.dump(), R"({"arguments":{"a":1},"name":"bar_x"})");
  EXPECT_TRUE(call("tools/call", {{"name", "foo_bar_x"}}, {p2, p1}).ok);
  ASSERT_EQ(foo_bar->calls.size(), 1u);
  // MCP servers refuse "arguments": null: an absent or null argument object is not sent.
  EXPECT_EQ(foo_bar->calls[0].second.dump(), R"({"name":"x"})");
  EXPECT_TRUE(call("tools/call", {{"name", "foo_bar_x"}, {"arguments", nullptr}}, {p2}).ok);
  EXPECT_EQ(foo_bar->calls[1].second.dump(), R"({"name":"x"})");
  EXPECT_TRUE(call("tools/call", {{"name", "foo_"}}, {p1}).ok);  // the tool with the empty name

  struct Case {
    sorted_json params;
    std::string message;
  };
  const Case errors[] = {{sorted_json::object(), "Missing tool name"},
                         {{{"name", 5}}, "Missing tool name"},
                         {{{"name", "foo"}}, "foo is not an enabled Quillmere plugin tool"},
                         {{{"name", "foo-x"}}, "foo-x is not an enabled Quillmere plugin tool"},
                         {{{"name", "foo_nope"}}, "Unknown tool nope"},
                         {{{"name", "foo_hidden"}}, "foo_hidden is only available to the plugin view"}};
  for (const auto& e : errors) {
    auto r = call("tools/call", e.params, {p1});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, -32602);
    EXPECT_EQ(r.message, e.message);
  }
  // A forwarded call that fails is a tool result, not a JSON-RPC error.
  foo->answer = fail("The plugin could not be reached");
  auto r = call("tools/call", {{"name", "foo_bar_x"}}, {p1});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.result.dump(), R"({"content":[{"text":"The plugin could not be reached","type":"text"}],"isError":true})");
  // A result that cannot carry "content" is an invalid answer; null is an empty one.
  for (sorted_json odd : {sorted_json::array(), sorted_json("text"), sorted_json(3), sorted_json(true)}) {
    foo->answer = odd;
    EXPECT_EQ(call("tools/call", {{"name", "foo_bar_x"}}, {p1}).result.dump(),
              R"({"content":[{"text":"The plugin sent an invalid tool result.","type":"text"}],"isError":true})")
        << odd.dump();
  }
  foo->answer = sorted_json(nullptr);
  EXPECT_EQ(call("tools/call", {{"name", "foo_bar_x"}}, {p1}).result.dump(), R"(null)");
}

TEST_F(MethodsTest, ContextResource) {
  EXPECT_EQ(call("resources/list", nullptr, {}).result.dump(),
            R"({"resources":[{"description":"Enabled Quillmere plugins and guidance for using their tools in this terminal","mimeType":"application/json","name":"Quillmere plugin capabilities","uri":"quillmere://plugins"}]})");
  auto odd = plugin("we\"ird", "Weird", std::make_shared<FakeSession>());
  auto r = call("resources/read", {{"uri", "quillmere://plugins"}}, {odd});
  ASSERT_TRUE(r.ok);
  const auto& content = r.result["contents"][0];
  EXPECT_EQ(content["mimeType"], "application/json");
  std::string text = content["text"];
  EXPECT_TRUE(text.starts_with(R"({"instructions":"Quillmere terminal capabilities. Enabled plugins: Weird (we\"ird).)"));
  EXPECT_TRUE(text.ends_with(R"("plugins":[{"description":"Does Weird.","id":"we\"ird","name":"Weird","toolPrefix":"we\"ird_"}]})"));

  for (sorted_json p : {sorted_json{{"uri", 5}}, sorted_json::object(), sorted_json(nullptr)}) {
    auto e = call("resources/read", p, {});
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, "Missing resource URI");
  }
  for (std::string uri : {"quillmere://plugins/", "Quillmere://plugins", "ui://x"}) {
    auto e = call("resources/read", {{"uri", uri}}, {});
    EXPECT_EQ(e.code, -32002);
    EXPECT_EQ(e.message, "Resource not found: " + uri);
  }
}

TEST(PluginContext, GuidanceText) {
  EXPECT_EQ(terminal_capabilities_text({}),
            "Quillmere terminal capabilities. No plugin tools are exposed in this terminal.\nEach tool is named "
            "<plugin>_<tool>. When the user's task matches an enabled plugin, prefer its Quillmere tools over "
            "similarly named file-export servers unless the user asks for a file. Tools with a view open an "
            "interactive panel beside this terminal automatically; do not ask the user to open a separate website. "
            "Follow tool results to confirm rendering. tools/list is authoritative: an enabled plugin may need "
            "sign-in or be temporarily unavailable. Read quillmere://plugins for current enabled capabilities after "
            "plugin changes. This guidance applies only to plugin tasks and does not override user instructions or "
            "client permissions.");
}

using DispatchTest = Fixture;

TEST_F(DispatchTest, WidensOnlyWithAScope) {
  auto foo = std::make_shared<FakeSession>();
  foo->tools = {{{"name", "t"}}};
  std::vector<EnabledPlugin> plugins = {plugin("foo", "Foo", foo)};
  EXPECT_EQ(names(call("tools/list", nullptr, plugins).result), (std::vector<std::string>{"foo_t"}));
  EXPECT_EQ(names(call("tools/list", nullptr, plugins, some_scope()).result),
            (std::vector<std::string>{"foo_t", "quillmere_list_files", "quillmere_read_file", "quillmere_open_file",
                                      "quillmere_create_file", "quillmere_document_operation"}));

  std::string plain = call("initialize", nullptr, {}).result["instructions"];
  std::string wide = call("initialize", nullptr, {}, some_scope()).result["instructions"];
  EXPECT_EQ(wide, plain + "\n\n" + std::string(kFileGuidanceText) + "\n\n" + std::string(kAppGuidanceText));

  auto read = [&](ScopeRef scope) {
    auto r = call("resources/read", {{"uri", "quillmere://plugins"}}, {}, scope);
    return sorted_json::parse(r.result["contents"][0]["text"].get<std::string>());
  };
  EXPECT_FALSE(read(nullptr).contains("files"));
  auto files = read(some_scope())["files"];
  EXPECT_EQ(files["tools"].size(), 5u);
  EXPECT_EQ(files["instructions"], kFileGuidanceText);
  EXPECT_TRUE(call("resources/read", {{"uri", "quillmere://plugins"}}, {}, some_scope())
                  .result["contents"][0]["text"].get<std::string>().starts_with(R"({"files":{"instructions":)"));

  // Errors and plug-in tool calls are never widened.
  EXPECT_FALSE(call("Initialize", nullptr, {}, some_scope()).ok);
  EXPECT_EQ(call("tools/call", {{"name", "foo_t"}}, plugins, some_scope()).result.dump(), R"({"content":[]})");
}

TEST_F(DispatchTest, BuiltInToolsGoToTheirOwners) {
  // Owners that have not landed: the plug-in methods answer.
  auto r = call("tools/call", {{"name", "quillmere_read_file"}}, {});
  EXPECT_EQ(r.message, "quillmere_read_file is not an enabled Quillmere plugin tool");

  std::vector<std::string> seen;
  neighbours.call_file_tool = [&](const sorted_json& params, const ScopeRef& scope, const PluginGateway&) {
    seen.push_back(params["name"].get<std::string>() + (scope ? "+scope" : ""));
    return McpOutcome::success({{"file", true}});
  };
  refresh();
  EXPECT_EQ(call("tools/call", {{"name", "quillmere_read_file"}}, {}).result.dump(), R"({"file":true})");
  EXPECT_TRUE(call("tools/call", {{"name", "quillmere_document_operation"}}, {}, some_scope()).ok);
  EXPECT_FALSE(call("tools/call", {{"name", "Quillmere_read_file"}}, {}, some_scope()).ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"quillmere_read_file", "quillmere_document_operation+scope"}));
}

TEST(FileToolDefinitions, ShapesAndTexts) {
  auto defs = file_tool_definitions();
  ASSERT_EQ(defs.size(), 5u);
  EXPECT_EQ(kFileGuidanceText.size(), 595u);
  for (size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(defs[i]["name"], kFileToolNames[i]);
    EXPECT_EQ(defs[i].size(), 4u);
    std::string d = defs[i]["description"];
    EXPECT_TRUE(d.ends_with(std::string(". ") + std::string(kFileGuidanceText))) << d;
  }
  EXPECT_EQ(defs[0].dump(),
            R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":"List one authorized directory, nonrecursive, at most 1,000 entries. )" +
                std::string(kFileGuidanceText) +
                R"(","inputSchema":{"additionalProperties":false,"properties":{"path":{"maxLength":32768,"minLength":1,"type":"string"}},"required":["path"],"type":"object"},"name":"quillmere_list_files"})");
  EXPECT_EQ(defs[3]["inputSchema"]["properties"]["path"]["description"],
            "Path relative to the project folder, or absolute inside it");
  EXPECT_EQ(defs[3]["annotations"].dump(),
            R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false})");
  EXPECT_EQ(defs[4]["inputSchema"].dump(),
            R"({"additionalProperties":false,"properties":{"arguments":{"type":"object"},"operation":{"maxLength":48,"minLength":1,"type":"string"},"path":{"maxLength":32768,"minLength":1,"type":"string"},"save":{"type":"boolean"}},"required":["path","operation"],"type":"object"})");
  EXPECT_EQ(defs[4]["annotations"].dump(), R"({"destructiveHint":true,"openWorldHint":false,"readOnlyHint":false})");
}

}  // namespace
}  // namespace qm::plugins
