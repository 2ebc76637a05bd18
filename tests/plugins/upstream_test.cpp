// Upstream MCP sessions and their HTTP exchange against scripted loopback
// servers: what the SDK's servers never do (forgotten sessions, refused
// tokens, redirects, slow, oversized and broken bodies, endless pages).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/base64.h"
#include "plugins/upstream/plugin_catalogue.h"
#include "plugins/upstream/test_manifest.h"
#include "plugins/upstream/upstream_exchange.h"
#include "plugins/upstream/upstream_session.h"
#include "support/http_fixtures.h"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::SeenRequest;
using json = nlohmann::json;

// Each case hands a whole body to pick_answer as a stream and compares the answer as compact JSON
// text, so a number that changed type or a reordered key would show up as a difference.
TEST(UpstreamExchange, PicksTheAnswerOutOfAnEventStream) {
  struct Case {
    std::string body;
    json id;
    // Empty when no event in the body may count as the answer to this id.
    std::optional<std::string> answer;  // compact JSON
  };
  // Each data line is parsed on its own: an object split over two data lines gives nothing, while
  // a line that is not JSON is skipped and a later one still found. The field name must be exactly
  // "data:" and the last line needs no newline. Ids match by type as well as value, so 1.0 does
  // not answer 1, and a null id does not match a message without one. Repeated keys and 600 levels
  // of nesting are refused.
  const Case cases[] = {
      {"data: {\"id\":2}\n\ndata: {\"id\":1,\"result\":5}\n\n", 1, R"({"id":1,"result":5})"},
      {"data:{\"id\":1}\r\n", 1, R"({"id":1})"},
      {"data:    {\"id\":1}   \n", 1, R"({"id":1})"},
      {"Data: {\"id\":1}\n", 1, std::nullopt},
      {"data : {\"id\":1}\n", 1, std::nullopt},
      {"data: {\"id\":\ndata: 1}\n", 1, std::nullopt},
      {"event: message\nid: 7\ndata: {\"id\":\"a\"}\n", "a", R"({"id":"a"})"},
      {"data: {\"id\":1.0}\n", 1, std::nullopt},
      {"data: {\"result\":1}\n", nullptr, std::nullopt},
      {"data: not json\ndata: {\"id\":3}", 3, R"({"id":3})"},
      {"data: {\"id\":1,\"id\":1}\n", 1, std::nullopt},
      {"data: " + std::string(600, '[') + std::string(600, ']') + "\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pick_answer(c.body, true, c.id);
    EXPECT_EQ(got ? std::optional(got->dump()) : std::nullopt, c.answer) << c.body;
  }
  // A JSON body is the answer whatever its id; the same text as a stream is not.
  EXPECT_EQ(pick_answer(R"({"id":9})", false, 1)->dump(), R"({"id":9})");
  // An id that differs from the requested one matters only in a stream, where other messages may
  // travel alongside the answer.
  EXPECT_FALSE(pick_answer(R"({"id":9})", true, 1));
  // An empty body is no answer even when it is read as plain JSON.
  EXPECT_FALSE(pick_answer("", false, 1));

  // Spaces around the whole value are tolerated, but a space before the semicolon is not, and the
  // comparison is case-sensitive. A missing content type counts as plain JSON.
  for (auto [type, stream] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"text/event-stream", true}, {" text/event-stream ", true}, {"text/event-stream;charset=utf-8", true},
           {"text/event-stream ; charset=utf-8", false}, {"Text/Event-Stream", false}, {"application/json", false},
           {std::nullopt, false}})
    EXPECT_EQ(is_event_stream(type), stream) << type.value_or("(none)");
}

// A scripted MCP server: answers initialize with a session id, notifications
// with 202, and everything else through the test's own script.
struct FakeServer {
  using Script = std::function<std::optional<Reply>(const SeenRequest&, const json& message)>;
  // Returning nullopt, or leaving the script unset, falls through to the stock answers in serve.
  // It is called without the mutex held, so state it shares with the test needs its own
  // protection.
  Script script;
  // Guards messages, which the server side appends to while a test may be asking for methods().
  std::mutex mutex;
  // Every body received, in order of arrival. Tests that index it directly do so once their
  // requests have returned.
  std::vector<json> messages;
  // Counts the sessions handed out, so the first initialize gets "s1" and a second one "s2".
  std::atomic<int> sessions{0};
  // Declared last so that the members serve uses exist before the server can call it, and are
  // destroyed only after the server is gone.
  test::LoopbackHttpServer server{[this](const SeenRequest& r) { return serve(r); }};

  Reply serve(const SeenRequest& r) {
    // With exceptions turned off, a malformed body becomes a discarded value instead of throwing
    // inside the server's handler.
    json message = json::parse(r.body, nullptr, false);
    {
      // The lock ends before the script runs, so a script that sleeps does not hold up methods()
      // or other requests.
      std::lock_guard lock(mutex);
      messages.push_back(message);
    }
    if (script)
      if (auto reply = script(r, message)) return *reply;
    // A JSON-RPC message without an id is a notification, which expects no result, only an
    // acknowledgement.
    if (!message.contains("id")) return Reply{202, "", ""};
    if (message["method"] == "initialize") {
      // The id is fixed at 0 because the session numbers its initialize request 0 and starts its
      // ordinary requests at 1.
      Reply reply{200, json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", {{"instructions", "Use it well."}}}}.dump()};
      reply.headers.emplace_back("mcp-session-id", "s" + std::to_string(++sessions));
      return reply;
    }
    return Reply{200, json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", {{"echo", message["method"]}}}}.dump()};
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("method", "?"));
    return out;
  }
  // Each call builds a new spec pointing at this server's own address, so a test can vary the auth
  // kind without touching another session's spec.
  std::shared_ptr<const PluginSpec> spec(std::string auth = "none", std::string path = "/mcp") {
    auto s = std::make_shared<PluginSpec>();
    s->id = "demo";
    s->name = "Demo";
    s->server_url = server.base_url() + path;
    s->auth = std::move(auth);
    return s;
  }
};

// A store with no sign-ins, for sessions whose plug-in needs none.
std::shared_ptr<SignInStore> no_sign_ins() { return parse_test_plugins(R"({"signIns":{}})")->sign_ins; }

// Echoes the request's id, so the answer can be matched to whichever request asked for it.
json rpc_result(const json& message, json result) {
  return {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", std::move(result)}};
}

TEST(UpstreamSession, ConcurrentFirstRequestsInitialiseOnce) {
  FakeServer fake;
  PluginUpstreamSession session(fake.spec(), no_sign_ins());
  // Both requests start on a session that has not been initialised, so they compete to be the
  // first. One handshake must serve both, and neither ping may overtake it.
  auto a = std::async(std::launch::async, [&] { return session.upstream_request("ping", json::object(), 10s); });
  auto b = std::async(std::launch::async, [&] { return session.upstream_request("ping", json::object(), 10s); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(fake.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "ping", "ping"}));
  auto seen = fake.server.seen();
  // The JSON library keeps object keys sorted, which makes the dumped text stable enough to
  // compare whole.
  EXPECT_EQ(fake.messages[0].dump(),
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}},"clientInfo":{"name":"Quillmere","version":"0.4.3"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(fake.messages[1].dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Either thread may arrive first, so the two ids are compared as a set rather than in order.
  std::set<json> ids = {fake.messages[2]["id"], fake.messages[3]["id"]};
  EXPECT_EQ(ids, (std::set<json>{1, 2}));
  // The session id only becomes known from the reply to initialize, so that request goes out
  // without one and all later ones carry it.
  EXPECT_FALSE(seen[0].header("mcp-session-id"));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].header("mcp-session-id"), "s1");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.header("mcp-protocol-version"), "2025-06-18");
    EXPECT_FALSE(r.header("authorization"));
    EXPECT_FALSE(r.header("expect"));
  }
  EXPECT_EQ(session.upstream_instructions(), "Use it well.");
}

TEST(UpstreamSession, ForgottenSessionsAndErrorAnswers) {
  // The number of coming requests to answer with 404, as a server does that no longer knows the
  // session.
  std::atomic<int> forget{0};
  FakeServer fake;
  fake.script = [&](const SeenRequest& r, const json& m) -> std::optional<Reply> {
    std::string method = m.value("method", "");
    // Only requests that carry a session id use up the count, and the initialized notification is
    // exempt, so each 404 lands on a request whose caller is waiting for a result.
    if (r.header("mcp-session-id") && forget > 0 && method != "notifications/initialized") {
      --forget;
      return Reply{404, "gone"};
    }
    if (method == "no-message") return Reply{200, json{{"id", m["id"]}, {"error", {{"code", 5}}}}.dump()};
    if (method == "empty-message") return Reply{200, json{{"id", m["id"]}, {"error", {{"message", ""}}}}.dump()};
    if (method == "bare") return Reply{200, json{{"id", m["id"]}}.dump()};
    if (method == "nothing") return Reply{200, "", "application/json"};
    if (method == "bad-utf8") return Reply{200, "{\"id\":1,\"result\":\"\xff\"}"};
    if (method == "fail") return Reply{500, "{}"};
    return std::nullopt;
  };
  PluginUpstreamSession session(fake.spec(), no_sign_ins());
  ASSERT_TRUE(session.upstream_request("ping", json::object(), 10s));
  // One 404 is hidden from the caller: ping 2 is refused, the session is initialised afresh, and
  // the ping is sent again under the new id 3.
  forget = 1;
  auto renewed = session.upstream_request("ping", json::object(), 10s);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(fake.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "ping", "ping",
                                                      "initialize", "notifications/initialized", "ping"}));
  EXPECT_EQ(fake.messages.back()["id"], 3);
  // The resent ping is refused too. A request renews the session only once, so the second 404
  // becomes an error instead of a loop.
  forget = 2;
  EXPECT_EQ(session.upstream_request("ping", json::object(), 10s).error().message, "The plugin session expired");

  struct Case {
    std::string method;
    std::optional<std::string> error;
    json result = nullptr;
  };
  // An error without a message gets a stock sentence, but an empty message is passed on as it is.
  // An answer with neither result nor error succeeds with null. An empty body, invalid UTF-8 and a
  // failing status each have their own wording.
  const Case cases[] = {{"no-message", "The plugin reported an error"},
                        {"empty-message", ""},
                        {"bare", std::nullopt, nullptr},
                        {"nothing", "The plugin sent no response"},
                        {"bad-utf8", "stream did not contain valid UTF-8"},
                        {"fail", "The plugin server answered 500"}};
  for (const auto& c : cases) {
    auto got = session.upstream_request(c.method, json::object(), 10s);
    // The placeholder texts keep the two outcomes apart: an unexpected success cannot pass for an
    // empty error message, and an unexpected failure cannot pass for a null result.
    if (c.error) EXPECT_EQ(got ? "(a result)" : got.error().message, *c.error) << c.method;
    else EXPECT_EQ(got.value_or("failed"), c.result) << c.method;
  }
}

TEST(UpstreamSession, WithoutASessionIdA404IsAnOrdinaryFailure) {
  FakeServer fake;
  fake.script = [&](const SeenRequest&, const json& m) -> std::optional<Reply> {
    // This reply has no mcp-session-id header, so the session has no id that the server could have
    // forgotten.
    if (m.value("method", "") == "initialize") return Reply{200, json{{"id", 0}, {"result", json::object()}}.dump()};
    if (m.value("method", "") == "ping") return Reply{404, ""};
    return std::nullopt;
  };
  PluginUpstreamSession session(fake.spec(), no_sign_ins());
  EXPECT_EQ(session.upstream_request("ping", json::object(), 10s).error().message, "The plugin server answered 404");
  // One ping and one initialize show that the 404 led to neither a renewal nor a second attempt.
  EXPECT_EQ(fake.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "ping"}));
  EXPECT_FALSE(session.upstream_instructions());
}

TEST(UpstreamSession, RedirectsAreAnswersNotFollowed) {
  FakeServer elsewhere;
  FakeServer fake;
  fake.script = [&](const SeenRequest&, const json&) -> std::optional<Reply> {
    Reply r{302, ""};
    r.headers.emplace_back("location", elsewhere.server.base_url() + "/mcp");
    return r;
  };
  // The session is given a token to send, so following the redirect could carry it to a different
  // server.
  auto store = parse_test_plugins(R"({"signIns":{"demo":{"accessToken":"tok-1"}}})");
  PluginUpstreamSession session(fake.spec("oauth"), store->sign_ins);
  EXPECT_EQ(session.upstream_request("ping", json::object(), 10s).error().message, "The plugin did not initialize");
  // The Location header points at a live server, so an empty log means the redirect was not
  // followed, not that the target was unreachable.
  EXPECT_TRUE(elsewhere.messages.empty());
}

TEST(UpstreamSession, RefusedTokensAreRefreshedOnceThenForgotten) {
  FakeServer fake;
  std::vector<std::string> tokens;
  fake.script = [&](const SeenRequest& r, const json&) -> std::optional<Reply> {
    // Records what each attempt presented, with a marker for requests that carry no authorization
    // at all.
    tokens.push_back(r.header("authorization").value_or("(none)"));
    return Reply{401, ""};
  };
  // Two replacement tokens are on offer but only one may be used per request: tok-1 is refused,
  // tok-2 is tried and refused, and tok-3 must never appear in the record.
  auto store = parse_test_plugins(R"({"signIns":{"demo":{"accessToken":"tok-1","refreshed":["tok-2","tok-3"]}}})");
  ASSERT_TRUE(store);
  PluginUpstreamSession session(fake.spec("oauth"), store->sign_ins);
  const std::string sentence = "Sign in to Demo again in Settings \u25B8 Plugins.";
  EXPECT_EQ(session.upstream_request("ping", json::object(), 10s).error().message, sentence);
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2"}));
  // Forgotten: nothing more is sent.
  EXPECT_EQ(session.upstream_request("ping", json::object(), 10s).error().message, sentence);
  EXPECT_EQ(tokens.size(), 2u);

  // Without a sign-in need, a 401 is a plain failure.
  PluginUpstreamSession plain(fake.spec("none"), store->sign_ins);
  // The store still has an entry for this plug-in, yet a spec with auth "none" sends no token and
  // reports the status itself instead of asking for a sign-in.
  EXPECT_EQ(plain.upstream_request("ping", json::object(), 10s).error().message, "The plugin server answered 401");
  EXPECT_EQ(tokens.back(), "(none)");
}

TEST(UpstreamSession, SlowUnreachableAndOversizedAnswers) {
  FakeServer fake;
  const size_t cap = kUpstreamBodyCap;
  fake.script = [&](const SeenRequest&, const json& m) -> std::optional<Reply> {
    std::string method = m.value("method", "");
    if (method == "slow") {
      // Longer than both the 1 s timeout and the 2300 ms bound checked below, so returning within
      // the bound proves the client gave up before the reply existed.
      std::this_thread::sleep_for(2500ms);
      return Reply{200, "{}"};
    }
    if (method == "exact" || method == "over") {
      std::string head = json{{"id", m["id"]}, {"result", {{"pad", ""}}}}.dump();
      // The head is measured with an empty pad, and each x adds one byte, so the body comes to
      // exactly the cap for "exact" and one byte more for "over".
      size_t pad = cap - head.size() + (method == "over" ? 1 : 0);
      std::string body = json{{"id", m["id"]}, {"result", {{"pad", std::string(pad, 'x')}}}}.dump();
      return Reply{200, body};
    }
    return std::nullopt;
  };
  PluginUpstreamSession session(fake.spec(), no_sign_ins());
  auto t0 = std::chrono::steady_clock::now();
  auto slow = session.upstream_request("slow", json::object(), 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2300ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message.starts_with("Could not reach the plugin server: ")) << slow.error().message;
  auto exact = session.upstream_request("exact", json::object(), 20s);
  ASSERT_TRUE(exact) << exact.error().message;
  // With a one-digit id the JSON around the pad takes 28 bytes, so 64 leaves room for longer ids
  // while still proving the body was not cut short.
  EXPECT_GT((*exact)["pad"].get_ref<const std::string&>().size(), cap - 64);
  // A body over the cap is dropped whole and reported like an empty one, not parsed from its first
  // part.
  EXPECT_EQ(session.upstream_request("over", json::object(), 20s).error().message, "The plugin sent no response");

  auto gone = std::make_shared<PluginSpec>(*fake.spec());
  gone->server_url = "http://127.0.0.1:1/mcp";
  PluginUpstreamSession unreachable(gone, no_sign_ins());
  auto failed = unreachable.upstream_request("ping", json::object(), 10s);
  // Only the prefix is compared, since the rest of the message describes the transport failure and
  // may differ between systems.
  EXPECT_TRUE(failed.error().message.starts_with("Could not reach the plugin server: ")) << failed.error().message;
  auto bad = std::make_shared<PluginSpec>(*fake.spec());
  bad->server_url = "not a url";
  PluginUpstreamSession broken(bad, no_sign_ins());
  EXPECT_FALSE(broken.upstream_request("ping", json::object(), 10s));
}

TEST(UpstreamSession, ToolPagesAndCaches) {
  FakeServer fake;
  // Serves both as the number of the next page and as the count of list requests, so it must be
  // set to 0 before each new listing.
  std::atomic<int> pages{0};
  std::atomic<bool> added{false};
  fake.script = [&](const SeenRequest&, const json& m) -> std::optional<Reply> {
    std::string method = m.value("method", "");
    if (method == "tools/list") {
      int page = pages++;
      json tools = json::array({{{"name", "t" + std::to_string(page)}}});
      if (page == 0) tools.push_back({{"name", "reader"}, {"annotations", {{"readOnlyHint", true}}}});
      if (added) tools.push_back({{"name", "late"}});
      json result = {{"tools", tools}};
      // The server offers a cursor for 30 pages, more than the session will follow, so it is the
      // session's own limit that ends the listing.
      if (page < 30) result["nextCursor"] = "c" + std::to_string(page + 1);
      json expected = json::object();
      if (page > 0) expected["cursor"] = "c" + std::to_string(page);
      // The first page must be asked for with empty params, and page 3, say, with the cursor "c3"
      // that page 2 handed out.
      EXPECT_EQ(m["params"], expected);
      return Reply{200, rpc_result(m, result).dump()};
    }
    if (method == "resources/read") {
      std::string uri = m["params"]["uri"];
      json contents = json::array();
      if (uri == "ui://two")
        contents = {{{"uri", "ui://other"}, {"mimeType", "text/html;profile=mcp-app"}, {"text", "first"}},
                    {{"uri", "ui://two"}, {"mimeType", "text/html;profile=mcp-app"}, {"text", "second"}}};
      else if (uri == "ui://blob")
        contents = {{{"uri", "ui://x"}, {"mimeType", "text/html;profile=mcp-app"}, {"blob", base64_encode("<p>\u00e9</p>")}}};
      else if (uri == "ui://badblob")
        contents = {{{"uri", uri}, {"mimeType", "text/html;profile=mcp-app"}, {"blob", "@@@"}}};
      else if (uri == "ui://plain")
        contents = {{{"uri", uri}, {"mimeType", "text/html"}, {"text", "x"}}};
      else if (uri == "ui://notext")
        contents = {{{"uri", uri}, {"mimeType", "text/html;profile=mcp-app"}}};
      return Reply{200, rpc_result(m, {{"contents", contents}}).dump()};
    }
    if (method == "tools/call") return Reply{200, rpc_result(m, json::object()).dump()};
    return std::nullopt;
  };
  PluginUpstreamSession session(fake.spec(), no_sign_ins());
  auto tools = session.list_upstream_tools();
  ASSERT_TRUE(tools);
  EXPECT_EQ(pages, 20);
  // Twenty pages with one tool each, t0 to t19, plus the reader on page 0.
  EXPECT_EQ(tools->size(), 21u);
  // The server sent this tool without a schema; the session fills in a plain object schema so that
  // callers always find one.
  EXPECT_EQ(session.find_upstream_tool("t19")->dump(), R"({"inputSchema":{"type":"object"},"name":"t19"})");
  EXPECT_EQ(session.find_upstream_tool("late").error().message, "Unknown tool late");
  // An unknown name is answered from the cached list, without asking the server again.
  EXPECT_EQ(pages, 20);
  added = true;
  // Without this the new listing would begin at page 20, and the script would expect a cursor on
  // its first request.
  pages = 0;
  // The fresh lookup ignores the cached list and fetches all the pages again, which is how a tool
  // added later is found.
  EXPECT_TRUE(session.find_upstream_tool_fresh("late"));
  EXPECT_EQ(pages, 20);

  struct ViewCase {
    std::string uri;
    std::string expect;  // text or the failure
  };
  for (const auto& c : std::vector<ViewCase>{{"ui://two", "second"},
                                             {"ui://blob", "<p>\u00e9</p>"},
                                             {"ui://plain", "The plugin view is not an MCP App"},
                                             {"ui://notext", "The plugin view has no HTML"},
                                             {"ui://none", "The plugin returned no view"}}) {
    auto got = session.read_view_resource(c.uri);
    EXPECT_EQ(got ? (*got)["text"].get<std::string>() : got.error().message, c.expect) << c.uri;
  }
  EXPECT_FALSE(session.read_view_resource("ui://badblob"));

  auto reads = [&] {
    int n = 0;
    for (const auto& m : fake.methods()) n += m == "resources/read";
    return n;
  };
  int before = reads();
  ASSERT_TRUE(session.read_view_resource("ui://two"));
  EXPECT_EQ(reads(), before);  // cached
  ASSERT_TRUE(session.upstream_request("tools/call", {{"name", "reader"}}, 10s));
  ASSERT_TRUE(session.read_view_resource("ui://two"));
  EXPECT_EQ(reads(), before);  // a read-only tool keeps the cache
  // t3 has no readOnlyHint, so calling it may have changed what the views show. The cached view is
  // dropped and the next read costs exactly one request.
  ASSERT_TRUE(session.upstream_request("tools/call", {{"name", "t3"}}, 10s));
  ASSERT_TRUE(session.read_view_resource("ui://two"));
  EXPECT_EQ(reads(), before + 1);

  // A reset discards both the session and the cached tools, so the next listing starts with a
  // second initialize and fetches its 20 pages again.
  session.reset_session();
  pages = 0;
  ASSERT_TRUE(session.list_upstream_tools());
  EXPECT_EQ(fake.sessions, 2);
  EXPECT_EQ(pages, 20);
}

}  // namespace
}  // namespace qm::plugins
