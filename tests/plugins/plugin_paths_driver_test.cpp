// The plug-in paths end to end: quillmere-driver with a test manifest naming
// the official MCP SDK's servers on loopback, and a program in terminal T1
// posting to "/mcp" through the gateway.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include "core/base64.h"
#include "platform/tcp_socket.h"
#include "support/driver_client.h"
#include "plugins/agent_terminal.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;
using test::DriverClient;
using test::ojson;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A node program whose first output line is read; ended when the test ends.
class NodeProgram {
 public:
  // Runs `node` with `args`, its standard output on a pipe. If the pipe cannot be made, both
  // members stay at -1 and the destructor has nothing to end or close. If the fork fails, the
  // parent's path still runs with `pid_` at -1, and reading `out_` meets end of file.
  explicit NodeProgram(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // These pointers lead into `node` and the by-value copy `args`, which both last until execvp
      // replaces the process. execvp takes the array without a length, so it has to end in a null
      // pointer.
      std::vector<char*> argv;
      std::string node = "node";
      argv.push_back(node.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent gave up its write end just above. Had it kept it, a program that died before
    // printing would not show as end of file here, and the reader would wait out its whole time.
    out_ = out[0];
  }
  ~NodeProgram() {
    // The test for a positive pid matters: kill with -1 would signal every process this user may
    // signal. The wait after it collects the child, so no zombie outlives the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // No line in time gives an empty string. The callers parse it with exceptions off, so that case
  // becomes a discarded value and fails their is_object check instead of throwing.
  std::string first_line() { return test::read_line_within(out_, 60s).value_or(""); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The plug-in servers' slow calls get a minute.
std::string http_exchange(uint16_t port, const std::string& bytes) { return test::http_exchange(port, bytes, 60s); }

// The Host of a view's page, from the "viewUrl" of its "plugin-call".
std::string view_origin_host(const std::string& id, const ojson& call) {
  std::string url = call["viewUrl"];
  return url.substr(7, url.size() - 7 - ("/view/" + id).size());
}

std::string body_of(const std::string& response) {
  // The first blank line ends the headers, and later ones belong to the body. A response without
  // one gives an empty string, which the JSON parsers then reject.
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string post(uint16_t port, const std::string& path, const std::string& body, const std::string& extra = "") {
  // `extra` goes straight in front of Content-Length, so it must be empty or whole header lines,
  // each ending in "\r\n". The length is counted in bytes, as std::string::size gives it.
  return http_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\n" + extra +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

class PluginPathsTest : public ::testing::Test {
 protected:
  // The order is forced by what each step hands on: the upstream's port goes into the manifest,
  // the driver reads the manifest's path from its environment, and the relay is given the
  // gateway's file. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    const std::string node_dir = QUILLMERE_NODE_DIR;
    ASSERT_TRUE(test::node_sdk_in(node_dir));
    upstream = std::make_unique<NodeProgram>(
        std::vector<std::string>{std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/upstream_server.mjs", node_dir});
    ojson started = ojson::parse(upstream->first_line(), nullptr, false);
    ASSERT_TRUE(started.is_object());
    upstream_port = started["port"];
    std::string base = "http://127.0.0.1:" + std::to_string(upstream_port);
    // Each entry serves a check in the test: "broken" points to a port where no server is
    // expected, "locked" carries sign-in tokens, and "demo" has the CSS looked for in the view
    // page. "app" has no server address at all.
    ojson manifest = {
        {"plugins",
         {{{"id", "demo"}, {"name", "Demo"}, {"description", "A demo."}, {"logo", "/logos/demo.svg"},
           {"serverUrl", base + "/demo/mcp"}, {"viewCss", "body{margin:0}"}},
          {{"id", "broken"}, {"name", "Broken"}, {"serverUrl", "http://127.0.0.1:1/mcp"}},
          {{"id", "sse"}, {"name", "Streamer"}, {"serverUrl", base + "/sse/mcp"}},
          {{"id", "tldraw"}, {"name", "Canvas"}, {"serverUrl", base + "/tldraw/mcp"}},
          {{"id", "locked"}, {"name", "Locked"}, {"serverUrl", base + "/locked/mcp"}, {"auth", "oauth"}},
          {{"id", "app"}, {"name", "An app"}, {"localApp", true}}}},
        {"enabled", {"demo", "broken", "sse", "tldraw", "locked", "app"}},
        {"signIns", {{"locked", {{"accessToken", "tok-first"}, {"refreshed", {"tok-second", "tok-third"}}}}}}};
    test::write_text(sandbox.root / "plugins.json", manifest.dump());
    driver = std::make_unique<DriverClient>(sandbox.options({{"QUILLMERE_TEST_PLUGINS", (sandbox.root / "plugins.json").string()}}));
    fs::path gateway_json = sandbox.folder / "plugins" / "gateway.json";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(gateway_json); }, 10s)) << "the gateway did not start";
    ojson published = ojson::parse(test::read_text(gateway_json));
    gateway_url = published["url"];
    gateway_port = static_cast<uint16_t>(std::stoi(gateway_url.substr(gateway_url.rfind(':') + 1)));

    fs::path port_file = sandbox.root / "relay.port";
    // With exec, node takes the shell's place and is itself the terminal's process, not a child of
    // it. The single quotes keep paths with spaces in one piece; a path holding a single quote
    // would break the command.
    std::string command = "exec node '" + std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/relay.mjs' '" +
                          gateway_json.string() + "' '" + port_file.string() + "'";
    ojson ensure = driver->call("pty_ensure", {{"sessionId", "T1"}, {"shell", "/bin/sh"}, {"args", {"-c", command}},
                                               {"env", ojson::array()}});
    ASSERT_TRUE(ensure.contains("ok")) << ensure.dump();
    // The relay picks its port itself and reports it through this file, so the file's appearance
    // is also the sign that it is up.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(port_file); }, 20s)) << "the relay did not start";
    relay_port = static_cast<uint16_t>(std::stoi(test::read_text(port_file)));
  }

  // One JSON-RPC request from T1; the whole answer.
  ojson rpc(const std::string& method, ojson params = nullptr) {
    ojson message = {{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method}};
    // Null stands for "no params": the member is then left out of the message, not sent as null.
    if (!params.is_null()) message["params"] = std::move(params);
    std::string response = post(relay_port, "/", message.dump());
    ojson answer = ojson::parse(body_of(response), nullptr, false);
    EXPECT_TRUE(answer.is_object()) << response;
    return answer;
  }
  // nullopt leaves "arguments" out of the request, which differs from passing an empty object. The
  // test relies on this to see that the gateway does not add the member on the way.
  ojson call_tool(const std::string& name, std::optional<ojson> arguments = std::nullopt) {
    ojson params = {{"name", name}};
    if (arguments) params["arguments"] = *arguments;
    return rpc("tools/call", params);
  }
  // Asks the upstream server directly, past the driver and the gateway, so it shows what really
  // arrived there. The full log is fetched anew each time and the order of entries is kept, which
  // lets callers compare sizes before and after a step.
  ojson upstream_log(const std::string& plugin) {
    ojson all = ojson::parse(body_of(http_exchange(upstream_port, "GET /log HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    ojson out = ojson::array();
    for (auto& entry : all)
      if (entry["plugin"] == plugin) out.push_back(entry);
    return out;
  }
  // Connects by port and only writes `host` into the header, so a right or a wrong origin can be
  // tried without resolving its name.
  std::string get_view(const std::string& id, const std::string& host) {
    return http_exchange(gateway_port, "GET /view/" + id + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  ojson view_event(const std::string& id, const std::string& event, ojson payload = nullptr) {
    return driver->call("plugin_view_event", {{"callId", id}, {"event", event}, {"payload", std::move(payload)}});
  }
  // The "plugin-call" event of the n-th view call (counting from 1).
  ojson plugin_call_event(size_t n) {
    ojson found;
    EXPECT_TRUE(test::wait_until([&] {
      // Each poll reads all lines again from the start, so the count must start at 0 here and not
      // outside the lambda. With n = 2 and the events plugin-call, plugin-call-result,
      // plugin-call, the count goes 1, 1, 2 and the third line is taken. After 20 s without a
      // match the expectation fails and null is returned.
      size_t seen = 0;
      for (const auto& line : driver->lines())
        if (line.value("event", "") == "plugin-call" && ++seen == n) {
          found = line["payload"];
          return true;
        }
      return false;
    }, 20s));
    return found;
  }

  // Members are destroyed from the bottom up: the driver goes before the upstream server it talks
  // to, and both go before the sandbox that holds the driver's files. Keep this order when adding
  // members.
  test::DriverSandbox sandbox;
  std::unique_ptr<NodeProgram> upstream;
  std::unique_ptr<DriverClient> driver;
  uint16_t upstream_port = 0, gateway_port = 0, relay_port = 0;
  std::string gateway_url;
  int next_id = 0;
};

// Ends each item's text with "|", so that the borders between items show: the texts "a" and "b"
// give "a|b|", and an item without text gives a lone "|". `result` must have "content", because []
// on a const object does not create it.
std::string text_of(const ojson& result) {
  std::string out;
  for (const auto& item : result["content"]) out += item.value("text", "") + "|";
  return out;
}

// The steps share one session and depend on their order. View calls are told apart by the number
// of their "plugin-call" event, so each event is awaited before the next view call starts. Ending
// the terminal comes last because it expires the views used before.
TEST_F(PluginPathsTest, ToolsViewsCanvasAndSessions) {
  // Two concurrent first calls initialise the upstream session once.
  auto first = std::async(std::launch::async, [&] { return rpc("initialize", {{"protocolVersion", "2025-06-18"}}); });
  auto second = std::async(std::launch::async, [&] { return rpc("tools/list"); });
  ojson init = first.get(), list = second.get();
  ojson demo_log = upstream_log("demo");
  // Fatal on a short log, because the lines below index into it. Three is the least possible:
  // initialize, its notification and one request that follows.
  ASSERT_GE(demo_log.size(), 3u) << demo_log.dump();
  EXPECT_EQ(demo_log[0]["method"], "initialize");
  EXPECT_EQ(demo_log[0]["id"], 0);
  EXPECT_EQ(demo_log[0]["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(demo_log[0]["params"]["capabilities"].dump(),
            R"({"extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}})");
  EXPECT_EQ(demo_log[1]["method"], "notifications/initialized");
  int initializes = 0;
  for (const auto& e : demo_log) initializes += e["method"] == "initialize";
  EXPECT_EQ(initializes, 1);

  std::string instructions = init["result"]["instructions"];
  EXPECT_NE(instructions.find("\n\nDemo (tools prefixed `demo_`): demo instructions"), std::string::npos) << instructions;
  std::vector<std::string> names;
  for (const auto& tool : list["result"]["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_FALSE(tool.contains("_meta")) << tool.dump();
  }
  // "broken", "locked" and "app" add nothing, and "demo_apponly" is missing because it is kept for
  // views. The order counts as well: the two checks below take "demo_show" at index 1 and
  // "demo_noschema" at index 2.
  EXPECT_EQ(names, (std::vector<std::string>{"demo_echo", "demo_show", "demo_noschema", "demo_modelonly", "sse_echo",
                                             "tldraw_open", "tldraw_save_checkpoint"}));
  EXPECT_EQ(list["result"]["tools"][2]["inputSchema"].dump(), R"({"type":"object"})");
  EXPECT_EQ(list["result"]["tools"][1]["description"],
            "Quillmere Demo (demo): A demo. Opens an interactive panel beside this terminal in Quillmere. Shows show");

  // Leaving the tool out of the list is not enough, so a call by name is refused too. -32602 is
  // JSON-RPC's code for invalid params. The view's own request for the same tool succeeds further
  // down.
  EXPECT_EQ(call_tool("demo_apponly")["error"].dump(),
            R"({"code":-32602,"message":"demo_apponly is only available to the plugin view"})");
  ojson echoed = call_tool("demo_echo");
  EXPECT_EQ(text_of(echoed["result"]), R"({"tool":"echo","arguments":null}|)") << echoed.dump();
  // The echo shows null both for a missing member and for an explicit null; only this flag tells
  // them apart. It reads the last log entry, so no other demo call may come between.
  EXPECT_FALSE(upstream_log("demo").back()["hasArguments"]);
  EXPECT_EQ(text_of(call_tool("sse_echo", ojson{{"a", 1}})["result"]), R"({"tool":"echo","arguments":{"a":1}}|)");

  // A plug-in refusing every token saw the access token and one refreshed token.
  ojson locked_log = upstream_log("locked");
  std::vector<std::string> tokens;
  for (const auto& e : locked_log) tokens.push_back(e["authorization"]);
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer tok-first", "Bearer tok-second"}));
  ojson refused = call_tool("locked_anything");
  EXPECT_EQ(refused["error"]["message"], "Sign in to Locked again in Settings \u25B8 Plugins.");
  // An unchanged log size means the refusal came without a request to the plug-in's server.
  EXPECT_EQ(upstream_log("locked").size(), locked_log.size());

  // An unopened view answers after about ten seconds (checked at the end).
  auto unopened = std::async(std::launch::async, [&] {
    auto t0 = Clock::now();
    ojson answer = call_tool("demo_show", ojson{{"n", 0}});
    return std::make_pair(answer, Clock::now() - t0);
  });
  // Waiting here fixes this call as number 1. Without it the next view call could announce itself
  // first, and the test would then open the wrong view.
  ojson unopened_call = plugin_call_event(1);

  // A view that opens and reports.
  auto viewed = std::async(std::launch::async, [&] {
    ojson answer = call_tool("demo_show", ojson{{"n", 1}});
    return std::make_pair(answer, Clock::now());
  });
  ojson call = plugin_call_event(2);
  std::string id = call["id"];
  std::string host = view_origin_host(id, call);
  EXPECT_TRUE(std::regex_match(call["viewUrl"].get<std::string>(),
                               std::regex("http://p-[0-9a-f]{32}\\.localhost:" + std::to_string(gateway_port) + "/view/" + id)));
  EXPECT_EQ(call["plugin"], "demo");
  EXPECT_EQ(call["pluginName"], "Demo");
  EXPECT_EQ(call["pluginLogo"], "/logos/demo.svg");
  EXPECT_EQ(call["terminal"], "T1");
  EXPECT_EQ(call["arguments"].dump(), R"({"n":1})");
  EXPECT_EQ(call["tool"]["name"], "show");
  EXPECT_TRUE(call["view"].contains("csp"));
  // The id is compared because the unopened call produces an event of the same kind. The view is
  // reported as opened only once its tool result has been delivered.
  ASSERT_TRUE(driver->wait_for([&](const ojson& l) {
    return l.value("event", "") == "plugin-call-result" && l["payload"]["id"] == id;
  }, 10s));
  EXPECT_TRUE(view_event(id, "opened").contains("ok"));
  EXPECT_TRUE(view_event(id, "input").contains("ok"));
  // Taken before the report is sent, so the gap checked below includes the command's own time. The
  // lower bound shows that the answer is held back for a moment after the report, the upper one
  // that it does not wait for the ten-second limit.
  auto reported_at = Clock::now();
  EXPECT_EQ(view_event(id, "context", {{"content", {{{"type", "text"}, {"text", "picked 3"}}}}})["ok"].dump(),
            R"({"canvasId":null,"emptyCanvasWithoutCheckpoint":false})");
  auto [view_answer, answered_at] = viewed.get();
  EXPECT_GE(answered_at - reported_at, 380ms);
  EXPECT_LT(answered_at - reported_at, 2s);
  // Two items: the tool's own text, then the view's report. The literal is split because "\n"
  // inside a raw string would be a backslash and an n, not a line break.
  EXPECT_EQ(text_of(view_answer["result"]),
            R"({"tool":"show","arguments":{"n":1}}|The Demo view in Quillmere reported:)" "\npicked 3|");
  EXPECT_FALSE(view_answer["result"].contains("structuredContent"));

  // A later report comes back once, with the next call.
  view_event(id, "context", {{"content", {{{"type", "text"}, {"text", "later"}}}}});
  EXPECT_EQ(text_of(call_tool("demo_echo")["result"]),
            R"({"tool":"echo","arguments":null}|Since your last Demo call, the view in Quillmere reported:)" "\nlater|");
  EXPECT_EQ(text_of(call_tool("demo_echo")["result"]), R"({"tool":"echo","arguments":null}|)");

  // The view page: by its own Host only, without the bearer secret.
  std::string page = get_view(id, host);
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.find("\r\nContent-Security-Policy: default-src 'none'; script-src 'self' 'unsafe-inline' "
                      "'unsafe-eval' blob: data: https://cdn.example.com; "),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(page.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
  std::string html = body_of(page);
  // The page's additions come behind the plug-in's own document, which stays unchanged at the
  // front. The style at the end carries the manifest's "viewCss".
  EXPECT_TRUE(html.starts_with("<html><body>demo view</body></html><script data-quillmere>"));
  EXPECT_TRUE(html.ends_with("</script><style data-quillmere>body{margin:0}</style>"));
  // Two near misses: the gateway's loopback address with the right port, and the view's own name
  // with its port cut off at the last colon. Both must be refused, so the Host has to match in
  // full.
  for (const std::string& wrong : {std::string("127.0.0.1:") + std::to_string(gateway_port), host.substr(0, host.rfind(':'))})
    EXPECT_TRUE(get_view(id, wrong).starts_with("HTTP/1.1 404 Not Found\r\n")) << wrong;
  // Commands are refused to a view's origin.
  EXPECT_EQ(driver->call("pty_write", {{"sessionId", "T1"}, {"data", ""}}, "main", 10s, "http://" + host)["error"],
            "Application commands are unavailable in plugin views");

  // View requests.
  auto request = [&](const std::string& method, ojson params) {
    return driver->call("plugin_view_request", {{"callId", id}, {"method", method}, {"params", std::move(params)}});
  };
  EXPECT_EQ(request("ping", ojson::object())["ok"], ojson::object());
  EXPECT_EQ(request("tools/list", ojson::object())["error"], "tools/list is not supported");
  // Views name tools without the plug-in's prefix, and their rights mirror the agent's: "apponly"
  // works here but was refused to the agent, while "modelonly" is listed for the agent and refused
  // here.
  EXPECT_EQ(text_of(request("tools/call", {{"name", "apponly"}})["ok"]), R"({"tool":"apponly","arguments":null}|)");
  EXPECT_EQ(request("tools/call", {{"name", "modelonly"}})["error"], "modelonly is not available to views");
  EXPECT_EQ(request("resources/read", {{"uri", "ui://demo/view"}})["ok"]["contents"][0]["mimeType"],
            "text/html;profile=mcp-app");

  // The canvas: the opening call is slow; a reload meanwhile is refused.
  auto canvas_call = std::async(std::launch::async, [&] { return call_tool("tldraw_open", ojson::object()); });
  ojson canvas = plugin_call_event(3);
  std::string cid = canvas["id"];
  // This has to run right after the call's event and before its result is awaited, since it relies
  // on the upstream call being still at work. The same command is accepted once the answer is in.
  EXPECT_EQ(driver->call("plugin_prepare_reload", {{"callId", cid}})["error"],
            "The opening tool call is still working. Try reloading after it finishes.");
  ASSERT_TRUE(driver->wait_for([&](const ojson& l) {
    return l.value("event", "") == "plugin-call-result" && l["payload"]["id"] == cid;
  }, 10s));
  view_event(cid, "opened");
  view_event(cid, "input");
  // No shapes and no checkpoint saved so far give true. The identical report after the save of
  // "k1" below gives false, so the checkpoint alone makes the difference.
  EXPECT_EQ(view_event(cid, "context", {{"structuredContent", {{"shapes", ojson::array()}}}})["ok"].dump(),
            R"({"canvasId":"canvas-1","emptyCanvasWithoutCheckpoint":true})");
  // Counts the saves that reached the upstream server, by its own log. A save refused on the way
  // leaves the count as it was, which is how the bad records below are shown to be stopped early.
  auto saves = [&] {
    size_t n = 0;
    for (const auto& e : upstream_log("tldraw")) n += e["method"] == "tools/call" && e["params"]["name"] == "save_checkpoint";
    return n;
  };
  auto save = [&](ojson arguments) {
    return driver->call("plugin_view_request", {{"callId", cid}, {"method", "tools/call"},
                                                {"params", {{"name", "save_checkpoint"}, {"arguments", arguments}}}});
  };
  EXPECT_EQ(save({{"checkpointId", "k1"}, {"shapesJson", "[{\"id\":1}]"}})["error"], "Invalid records in shapesJson.");
  EXPECT_EQ(saves(), 0u);
  // "shapesJson" is a string holding JSON, not an array. This record has a text id and a type,
  // where the refused one had a number and no type.
  ojson good = {{"checkpointId", "k1"}, {"shapesJson", R"([{"id":"s1","type":"geo"}])"}};
  EXPECT_TRUE(save(good).contains("ok"));
  ASSERT_EQ(saves(), 1u);
  EXPECT_EQ(upstream_log("tldraw").back()["params"]["arguments"], good);
  EXPECT_EQ(view_event(cid, "context", {{"structuredContent", {{"shapes", ojson::array()}}}})["ok"].dump(),
            R"({"canvasId":"canvas-1","emptyCanvasWithoutCheckpoint":false})");
  ojson canvas_answer = canvas_call.get();
  EXPECT_FALSE(canvas_answer["result"].value("isError", false)) << canvas_answer.dump();
  EXPECT_EQ(driver->call("plugin_prepare_reload", {{"callId", cid}})["ok"], nullptr);
  std::string canvas_page = get_view(cid, view_origin_host(cid, canvas));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(canvas_page, m, std::regex("<script data-quillmere-canvas=\"([A-Za-z0-9+/=]+)\">"))) << canvas_page;
  // The reloaded page starts from the saved checkpoint: the string sent as "shapesJson" is back as
  // an array of records. The empty "shapes" reported after the save did not replace it.
  EXPECT_EQ(base64_decode(m[1].str()).value_or(""),
            R"({"assets":[],"bindings":[],"canvasId":"canvas-1","checkpointId":"k1","shapes":[{"id":"s1","type":"geo"}]})");

  // The server forgets its sessions: the next call costs one initialize.
  post(upstream_port, "/drop", "");
  // Marks the log's length after the drop, so that the loop below collects just what the next call
  // causes.
  size_t before = upstream_log("demo").size();
  EXPECT_EQ(text_of(call_tool("demo_echo")["result"]), R"({"tool":"echo","arguments":null}|)");
  std::vector<std::string> after;
  ojson log = upstream_log("demo");
  for (size_t i = before; i < log.size(); ++i) after.push_back(log[i]["method"]);
  // The first call meets the lost session, the two handshake messages open a new one, and the call
  // is sent again. The agent sees only the final answer, checked above.
  EXPECT_EQ(after, (std::vector<std::string>{"tools/call", "initialize", "notifications/initialized", "tools/call"}));

  auto [unopened_answer, took] = unopened.get();
  // Half a second of slack below ten seconds and four above it, for timers and a busy machine.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);
  EXPECT_NE(text_of(unopened_answer["result"]).find("The Demo view is not on screen in Quillmere yet"), std::string::npos)
      << unopened_answer.dump();

  // The terminal ends: its views expire.
  EXPECT_EQ(driver->call("pty_kill", {{"sessionId", "T1"}})["ok"], nullptr);
  EXPECT_EQ(view_event(id, "opened")["error"], "This view has expired");
  EXPECT_TRUE(get_view(id, host).starts_with("HTTP/1.1 404 Not Found\r\n"));

  std::string log_text = driver->stderr_text();
  EXPECT_NE(log_text.find("[plugins] broken: Could not reach the plugin server: "), std::string::npos) << log_text;
  // All the sign-in tokens in the manifest begin with "tok-", so one search proves that none of
  // them was logged.
  EXPECT_EQ(log_text.find("tok-"), std::string::npos) << log_text;
  EXPECT_EQ(driver->finish(), 0);
}

// One plug-in answering tool entries a strict client refuses must not cost the
// agent its tools: the official SDK's Client, in a terminal through the
// installed bridge, lists every healthy tool of every plug-in and the
// program's own, and can call a normalised one.
TEST(PluginToolEntries, BrokenEntriesOfOnePluginLeaveEveryHealthyTool) {
  const std::string node_dir = QUILLMERE_NODE_DIR;
  ASSERT_TRUE(test::node_sdk_in(node_dir));
  NodeProgram upstream(std::vector<std::string>{std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/upstream_server.mjs", node_dir});
  ojson started = ojson::parse(upstream.first_line(), nullptr, false);
  ASSERT_TRUE(started.is_object());
  std::string base = "http://127.0.0.1:" + std::to_string(started["port"].get<int>());
  test::DriverSandbox sandbox;
  fs::path plugins = test::connect_agents(sandbox);
  // "messy" and "quillmere" use the same server address, so the same tools arrive twice under
  // different prefixes. This makes the clash with a built-in name come from the prefix alone.
  ojson manifest = {{"plugins",
                     {{{"id", "messy"}, {"name", "Messy"}, {"description", "Broken entries."}, {"serverUrl", base + "/messy/mcp"}},
                      {{"id", "demo"}, {"name", "Demo"}, {"description", "A demo."}, {"serverUrl", base + "/demo/mcp"}},
                      // Its "read_file" is listed as "quillmere_read_file", a built-in tool's name.
                      {{"id", "quillmere"}, {"name", "Shadow"}, {"description", "Names like ours."}, {"serverUrl", base + "/messy/mcp"}}}},
                    {"enabled", {"messy", "demo", "quillmere"}}};
  test::write_text(sandbox.root / "plugins.json", manifest.dump());
  fs::path project = sandbox.root / "project";
  fs::create_directories(project);
  auto [agent, bridge] = test::install_fake_sdk_agent(sandbox, std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_app_agent.mjs");
  ojson steps = ojson::array({{{"tool", "messy_empty_schema"}, {"arguments", ojson::object()}},
                              {{"tool", "messy_good_output"}, {"arguments", ojson::object()}}});

  DriverClient d(sandbox.options({{"QUILLMERE_TEST_PLUGINS", (sandbox.root / "plugins.json").string()}}));
  // The steps travel as base64 because the quotes in their JSON would not survive the shell. The
  // sleep keeps the terminal's shell running after the agent has finished and reported.
  std::string command = "node '" + agent.string() + "' '" + node_dir + "' '" + bridge + "' " +
                        base64_encode(steps.dump()) + "; sleep 30";
  ASSERT_TRUE(test::start_agent_terminal(d, project, command));
  ojson seen;
  ASSERT_TRUE(test::wait_agent_report(d, "term-1", 60s, &seen)) << d.stderr_text();
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"] << d.stderr_text();

  // A set drops repeated names, so comparing its size with the list's below reveals any tool
  // listed twice.
  std::set<std::string> names(seen["tools"].begin(), seen["tools"].end());
  for (const char* kept : {"messy_plain", "messy_empty_schema", "messy_object_or_null", "messy_odd_texts",
                           "messy_odd_annotations", "messy_text_annotations", "messy_string_output",
                           "messy_unknown_type_output", "messy_dangling_ref_output", "messy_good_output",
                           "messy_odd_icons", "demo_echo", "demo_show", "demo_noschema", "demo_modelonly",
                           "quillmere_list_files", "quillmere_read_file", "quillmere_list_apps"})
    EXPECT_TRUE(names.contains(kept)) << kept << " missing from " << seen["tools"].dump();
  for (const char* left : {"messy_string_schema", "messy_array_schema", "messy_number_property",
                           "messy_required_text", "messy_42", "messy_"})
    EXPECT_FALSE(names.contains(left)) << left;
  // Each name once: the first of a name is kept, a built-in tool keeps its own.
  EXPECT_EQ(seen["tools"].size(), names.size()) << seen["tools"].dump();
  EXPECT_TRUE(names.contains("messy_read_file"));
  EXPECT_TRUE(names.contains("quillmere_plain"));
  // 36 in all: 9 tools of the program itself, 12 from "messy" (the 11 checked above and
  // "read_file"), 11 from "quillmere", which loses "read_file" to the built-in tool, and 4 from
  // "demo". A new built-in tool changes the 9.
  EXPECT_EQ(names.size(), 9u + 12u + 11u + 4u) << seen["tools"].dump();

  std::map<std::string, ojson> entries;
  for (const auto& e : seen["entries"]) entries[e["name"]] = e;
  EXPECT_EQ(entries["messy_empty_schema"]["inputSchema"], (ojson{{"type", "object"}}));
  EXPECT_EQ(entries["messy_object_or_null"]["inputSchema"]["type"], "object");
  EXPECT_EQ(entries["messy_odd_annotations"]["annotations"], (ojson{{"openWorldHint", false}}));
  EXPECT_FALSE(entries["messy_odd_texts"].contains("title"));
  // A bad output schema costs the tool only that schema, since it can still be called. A bad input
  // schema, as in the names checked to be absent above, costs the whole entry.
  EXPECT_FALSE(entries["messy_unknown_type_output"].contains("outputSchema"));
  EXPECT_FALSE(entries["messy_dangling_ref_output"].contains("outputSchema"));
  EXPECT_EQ(entries["messy_good_output"]["outputSchema"]["required"], ojson::array({"n"}));

  const ojson& r = seen["results"];
  ASSERT_EQ(r.size(), 2u) << seen.dump();
  // The agent called "messy_empty_schema" and the server got "empty_schema", so the prefix was
  // taken off on the way. Results come in the order of `steps`.
  EXPECT_EQ(r[0]["content"][0]["text"], "called empty_schema") << r[0].dump();
  EXPECT_EQ(r[1]["structuredContent"], (ojson{{"n", 1}})) << r[1].dump();

  // Each leaving-out is logged once, in the plug-in's name.
  std::string log_text = d.stderr_text();
  const std::string line = "[plugins] messy: left out tool \"string_schema\": its input schema is not an object schema";
  size_t first = log_text.find(line);
  EXPECT_NE(first, std::string::npos) << log_text;
  // Starting one character behind the first hit finds only a second copy. The line for "quillmere"
  // would begin with its own id, so it does not count as a repeat here.
  EXPECT_EQ(log_text.find(line, first + 1), std::string::npos) << log_text;
  for (const std::string once : {"[plugins] messy: left out tool \"plain\": the name \"messy_plain\" is already listed",
                                 "[plugins] quillmere: left out tool \"read_file\": its name \"quillmere_read_file\" "
                                 "is a built-in tool's"}) {
    size_t at = log_text.find(once);
    EXPECT_NE(at, std::string::npos) << once << "\n" << log_text;
    EXPECT_EQ(log_text.find(once, at + 1), std::string::npos) << once;
  }
  EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-1"}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
}

TEST(PluginManifest, AnUnreadableManifestEndsTheRun) {
  test::DriverSandbox sandbox;
  // Valid JSON, but the entry has only an id, so it is the content that gets refused and not the
  // syntax.
  test::write_text(sandbox.root / "plugins.json", R"({"plugins":[{"id":"x"}]})");
  DriverClient d(sandbox.options({{"QUILLMERE_TEST_PLUGINS", (sandbox.root / "plugins.json").string()}}));
  EXPECT_EQ(d.wait_exit(10s), 2);
  // Read after the exit, when the program writes no more. Nothing else may be logged ahead of the
  // manifest's message, because the text has to start with it.
  EXPECT_TRUE(d.stderr_text().starts_with("[plugins] ")) << d.stderr_text();
}

}  // namespace
}  // namespace qm::plugins
