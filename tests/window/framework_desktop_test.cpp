// The GTK-free pieces of the desktop framework: capabilities, addresses, frame
// sources of the policy, the asset server and the bridge's protocol.
#include <gtest/gtest.h>

#include <set>

#include "desktop_test_app.h"
#include "framework/capability.h"
#include "framework/desktop/app_origin.h"
#include "framework/desktop/app_plugin.h"
#include "framework/desktop/asset_server.h"
#include "framework/desktop/bridge.h"
#include "framework/desktop/csp_frames.h"
#include "framework/desktop/dialog_plugin.h"
#include "framework/desktop/url.h"

namespace qm::test {
namespace {
using fw::json;

// The grant shared by the capability and dialog tests. It covers main and labels that begin with
// "detached-", and it leaves out shell, sql:allow-drop and dialog:allow-ask, which the refusal
// cases depend on.
const std::vector<fw::Capability> kAppCapabilities = {
    {.identifier = "default",
     .windows = {"main", "detached-*"},
     .permissions = {"core:default", "dialog:allow-message", "dialog:allow-open", "dialog:allow-save", "sql:allow-load",
                     "sql:allow-execute", "sql:allow-select", "sql:allow-close"}}};

TEST(Capability, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // A star stands for any run of characters, including none, and the pattern must cover the whole
  // label. So "detached-*" takes "detached-" but neither "detached", which lacks the hyphen, nor
  // "xdetached-1", which has a character in front. For "a*b*c" the label "aXXbYYc" splits into a,
  // XX, b, YY, c; without the final c nothing is left to match the pattern's end.
  for (auto c : {Case{"main", "main", true}, Case{"main", "main2", false}, Case{"detached-*", "detached-", true},
                 Case{"detached-*", "detached-doc-1", true}, Case{"detached-*", "detached", false},
                 Case{"detached-*", "xdetached-1", false}, Case{"*", "", true}, Case{"a*b*c", "aXXbYYc", true},
                 Case{"a*b*c", "aXXbYY", false}, Case{"*-preview-*", "test-preview-7", true}})
    EXPECT_EQ(fw::label_matches(c.pattern, c.label), c.match) << c.pattern << " / " << c.label;
}

TEST(Capability, OnlyGrantedCommandsForNamedWindows) {
  struct Case {
    const char* window;
    const char* plugin;
    const char* command;
    bool allowed;
  };
  // Both halves must hold: some capability names the window, and that capability grants the
  // command. The preview label fails on the first half even for commands that main may use, while
  // main fails on the second for "sql drop" although other sql commands are granted. "mainly"
  // shows that a name without a star is not a prefix.
  for (auto c : {Case{"main", "dialog", "open", true}, Case{"detached-doc", "sql", "select", true},
                 Case{"main", "app", "version", true},  // through core:default
                 Case{"main", "sql", "drop", false}, Case{"main", "shell", "open", false},
                 Case{"main", "app", "exit", false}, Case{"test-preview-1", "dialog", "message", false},
                 Case{"test-preview-1", "app", "version", false}, Case{"mainly", "dialog", "open", false}})
    EXPECT_EQ(fw::plugin_command_allowed(kAppCapabilities, c.window, c.plugin, c.command), c.allowed)
        << c.window << " " << c.plugin << "|" << c.command;
  // An empty capability list means no restriction at all, not that everything is refused.
  // DesktopTestApp passes an empty list by default, so tests that give no capabilities run
  // unrestricted.
  EXPECT_TRUE(fw::plugin_command_allowed({}, "anything", "shell", "open"));
}

TEST(Capability, RefusedBeforeThePluginRuns) {
  // Both plugins are registered, so a refusal below cannot come from a missing plugin.
  DesktopTestApp t({"main"}, [](fw::Builder& b) { b.plugin(fw::app_plugin()).plugin(fw::dialog_plugin()); },
                   kAppCapabilities);
  // The version is the one DesktopTestApp writes into the context; it gets through because
  // core:default covers it.
  EXPECT_EQ(t.invoke("plugin:app|version").value, "9.8.7");
  auto refused = t.invoke("plugin:dialog|message", json{{"message", "hi"}}, "test-preview-2");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "dialog.message not allowed. Permissions associated with this command: dialog:allow-message");
  // The error text alone would not show when the check ran. An empty message list shows that the
  // call never got as far as the host.
  EXPECT_TRUE(t.on_main_value<bool>([&] { return t.host().messages.empty(); }));
}

TEST(Url, ParsesWhatTheGuardsCompare) {
  // Scheme and host are folded to lower case, and an https address without a port reports 443, so
  // later comparisons need no special cases.
  auto u = fw::parse_url("HTTPS://Example.COM/a?b=1#c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_FALSE(u->user);
  // A user that is present but empty differs from no user at all: here user holds "", while the
  // address above leaves it unset. A guard that asks only whether a user exists therefore still
  // notices a lone password.
  auto creds = fw::parse_url("http://:pw@h/");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user, "");
  EXPECT_EQ(creds->password, "pw");
  auto app = fw::parse_url("quillmere://localhost/index.html");
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->port);
  EXPECT_TRUE(fw::same_origin(*app, *fw::parse_url("quillmere://LOCALHOST/other.js")));
  EXPECT_FALSE(fw::same_origin(*app, *fw::parse_url("quillmere://localhost:80/")));
  EXPECT_TRUE(fw::same_origin(*fw::parse_url("http://h/"), *fw::parse_url("http://h:80/x")));
  // Addresses without a "//" host part are not parsed, nor is a host with a space in it. Callers
  // must treat an empty result as an address they cannot judge.
  for (const char* bad : {"mailto:a@b.c", "data:text/html,hi", "about:blank", "https://ex ample.com/", ""})
    EXPECT_FALSE(fw::parse_url(bad)) << bad;
}

TEST(AppOrigin, PagesOfTheApplication) {
  EXPECT_EQ(fw::app_origin(), "quillmere://localhost");
  // A path is joined to the origin with exactly one slash, whether or not it brings its own; a
  // full http address is returned unchanged.
  EXPECT_EQ(fw::window_start_url("index.html"), "quillmere://localhost/index.html");
  EXPECT_EQ(fw::window_start_url("/docs/a.html"), "quillmere://localhost/docs/a.html");
  EXPECT_EQ(fw::window_start_url("http://127.0.0.1:5173/"), "http://127.0.0.1:5173/");
  EXPECT_TRUE(fw::is_app_url("quillmere://localhost/index.html"));
  // Scheme and host are right here, but a user name is enough to disqualify the address. The next
  // two fail on the host and on the scheme.
  EXPECT_FALSE(fw::is_app_url("quillmere://user@localhost/index.html"));
  EXPECT_FALSE(fw::is_app_url("quillmere://elsewhere/index.html"));
  EXPECT_FALSE(fw::is_app_url("http://localhost/index.html"));
}

TEST(CspFrames, TheApplicationsFrameSources) {
  const std::string policy =
      "default-src 'self'; frame-src 'self' data: blob: http://127.0.0.1:* http://localhost:* http://*.localhost:*; "
      "object-src 'none'";
  struct Case {
    const char* url;
    bool allowed;
  };
  for (auto c : {Case{"quillmere://localhost/doc.html", true}, Case{"data:text/html,x", true},
                 Case{"blob:quillmere://localhost/1234", true}, Case{"about:blank", true},
                 Case{"http://127.0.0.1:5173/", true}, Case{"http://127.0.0.1/", true},
                 Case{"http://localhost:3000/x", true}, Case{"https://localhost:3000/x", true},
                 Case{"http://p-0123.localhost:41000/view/", true}, Case{"http://localhost.evil.com/", false},
                 Case{"http://evil.localhost.com:80/", false}, Case{"https://example.com/", false},
                 Case{"file:///etc/passwd", false}, Case{"http://127.0.0.2:80/", false}})
    EXPECT_EQ(fw::csp_allows_frame(policy, "quillmere://localhost", c.url), c.allowed) << c.url;
  // Without frame-src the default sources count; without either, anything goes.
  EXPECT_FALSE(fw::csp_allows_frame("default-src 'self'", "quillmere://localhost", "http://localhost:1/"));
  EXPECT_TRUE(fw::csp_allows_frame("script-src 'self'", "quillmere://localhost", "https://example.com/"));
  // 'none' shuts out even the application's own pages.
  EXPECT_FALSE(fw::csp_allows_frame("frame-src 'none'", "quillmere://localhost", "quillmere://localhost/"));
}

TEST(AssetServer, ServesAssetsWithThePolicy) {
  // The source is asked for names without a leading slash, already decoded and without query or
  // fragment, so these comparisons can be exact.
  fw::AssetSource assets = [](std::string_view path) -> std::optional<fw::Asset> {
    if (path == "index.html") return fw::Asset{"text/html; charset=utf-8", "<p>hi</p>"};
    if (path == "app.js") return fw::Asset{"text/javascript; charset=utf-8", "1"};
    return std::nullopt;
  };
  const std::string csp = "default-src 'self'";
  auto header = [](const fw::SchemeResponse& r, const std::string& name) -> std::optional<std::string> {
    // An absent header gives nullopt, which compares unequal to the expected text, so a missing
    // policy fails the test instead of crashing it.
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::nullopt;
  };
  // The bare root is served as index.html.
  auto root = fw::serve_asset(assets, csp, "GET", "quillmere://localhost/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<p>hi</p>");
  EXPECT_EQ(header(root, "Content-Security-Policy"), csp);
  EXPECT_EQ(header(root, "Content-Type"), "text/html; charset=utf-8");
  // %61 is the letter a, so the source is asked for app.js; "?v=2" and "#x" are dropped before the
  // lookup. The policy header goes out with scripts as well as with pages.
  auto js = fw::serve_asset(assets, csp, "GET", "quillmere://localhost/%61pp.js?v=2#x");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "1");
  EXPECT_EQ(header(js, "Content-Security-Policy"), csp);
  // HEAD gets the status that GET would get, but no body.
  auto head = fw::serve_asset(assets, csp, "HEAD", "quillmere://localhost/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(fw::serve_asset(assets, csp, "GET", "quillmere://localhost/missing.css").status, 404);
  // index.html exists in the source, so this 404 is due to the host alone. Likewise the 405 below
  // is due to the method alone.
  EXPECT_EQ(fw::serve_asset(assets, csp, "GET", "quillmere://elsewhere/index.html").status, 404);
  EXPECT_EQ(fw::serve_asset(assets, csp, "POST", "quillmere://localhost/index.html").status, 405);
}

TEST(Bridge, WhoMayTalk) {
  // The label must be exactly main or begin with "detached-", and case counts. Preview windows
  // show outside pages and get no bridge.
  for (const char* ok : {"main", "detached-", "detached-doc-3"}) EXPECT_TRUE(fw::bridge_label_allowed(ok)) << ok;
  for (const char* no : {"Main", "main2", "detached", "test-preview-1", ""}) EXPECT_FALSE(fw::bridge_label_allowed(no)) << no;
  std::set<std::string> keys;
  // Each key is 32 lower-case hexadecimal digits, four bits apiece, so 128 bits in all. The set
  // drops duplicates, so a single repeat would leave fewer than 50 entries.
  for (int i = 0; i < 50; ++i) {
    std::string k = fw::new_bridge_key();
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST(Bridge, MessagesAreCheckedBeforeAnythingRuns) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto msg = [&](json m) { return m.dump(); };
  struct Refused {
    std::string text;
    std::string reason;
  };
  // The rows follow the order of the checks: a JSON object, a key that is a string, the right key,
  // a known kind, then the fields of that kind. Each row passes every check before the one it is
  // meant to fail, so the reason is unambiguous. The two wrong keys differ from the real one in
  // the last digit and by one extra digit, so neither a near match nor a matching prefix is
  // enough.
  for (const auto& c : std::vector<Refused>{
           {"not json", "the bridge message is not a JSON object"},
           {"[1]", "the bridge message is not a JSON object"},
           {msg({{"kind", "invoke"}, {"cmd", "x"}}), "the bridge message carries no key"},
           {msg({{"key", 5}, {"kind", "invoke"}, {"cmd", "x"}}), "the bridge message carries no key"},
           {msg({{"key", "0123456789abcdef0123456789abcdee"}, {"kind", "invoke"}, {"cmd", "x"}}),
            "the bridge message carries a wrong key"},
           {msg({{"key", key + "0"}, {"kind", "invoke"}, {"cmd", "x"}}), "the bridge message carries a wrong key"},
           {msg({{"key", key}, {"cmd", "x"}}), "the bridge message has no kind"},
           {msg({{"key", key}, {"kind", "eval"}}), "the bridge message has an unknown kind"},
           {msg({{"key", key}, {"kind", "invoke"}}), "the invoke names no command"},
           {msg({{"key", key}, {"kind", "invoke"}, {"cmd", ""}}), "the invoke names no command"},
           {msg({{"key", key}, {"kind", "listen"}, {"event", "a b"}}), "the event name is missing or invalid"},
           {msg({{"key", key}, {"kind", "unlisten"}}), "the event name is missing or invalid"},
       }) {
    auto parsed = fw::parse_bridge_message(c.text, key);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.reason) << c.text;
  }
  // An empty key on our side never matches anything.
  EXPECT_FALSE(fw::parse_bridge_message(msg({{"key", ""}, {"kind", "invoke"}, {"cmd", "x"}}), ""));

  auto invoke = fw::parse_bridge_message(
      msg({{"key", key}, {"kind", "invoke"}, {"cmd", "pty_write"}, {"args", {{"b", 1}, {"a", 2}}}}), key);
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->kind, fw::BridgeMessage::Kind::Invoke);
  EXPECT_EQ(invoke->cmd, "pty_write");
  EXPECT_EQ(invoke->args.dump(), R"({"b":1,"a":2})");  // the page's key order is kept
  // A null in place of the arguments becomes an empty object, so a command never has to tell the
  // two apart.
  auto no_args = fw::parse_bridge_message(msg({{"key", key}, {"kind", "invoke"}, {"cmd", "x"}, {"args", nullptr}}), key);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, json::object());
  // Arguments of another shape reach the command, which answers the page's mistake itself.
  auto array_args = fw::parse_bridge_message(msg({{"key", key}, {"kind", "invoke"}, {"cmd", "x"}, {"args", {1, 2}}}), key);
  ASSERT_TRUE(array_args);
  EXPECT_EQ(array_args->args, json::array({1, 2}));
  // A lone surrogate, as JSON.stringify writes it, reads as U+FFFD; proper pairs
  // and escaped backslashes stay as they are.
  const std::string head = R"({"key":")" + key + R"(","kind":"invoke","cmd":"pty_write","args":{"data":")";
  for (const auto& [escaped, text] : std::vector<std::pair<std::string, std::string>>{
           {R"(a\ud800b)", "a\xef\xbf\xbd" "b"},
           {R"(\udc00)", "\xef\xbf\xbd"},
           {R"(\ud800\ud800\ude00)", "\xef\xbf\xbd\xf0\x90\x88\x80"},
           {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
           {R"(\\ud800)", "\\ud800"},
           {R"(end\ud800)", "end\xef\xbf\xbd"},
       }) {
    // head stops inside the open string of "data"; the suffix closes that string, the arguments
    // and the message.
    auto parsed = fw::parse_bridge_message(head + escaped + R"("}})", key);
    ASSERT_TRUE(parsed) << escaped << ": " << parsed.error().message;
    EXPECT_EQ(parsed->args["data"], text) << escaped;
  }
  // A key given twice inside an argument is answered as that argument's refusal.
  auto twice = fw::parse_bridge_message(
      R"({"key":")" + key + R"(","kind":"invoke","cmd":"plugins_sync_workspace","args":{"terminals":[{"sessionId":"a","sessionId":"b"}]}})",
      key);
  // The parse succeeds because key, kind and command are in order. The refusal travels in
  // args_refusal, so it can be answered as a failure of that one command; a message without
  // duplicates leaves the field unset.
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->args_refusal, "invalid args `terminals` for command `plugins_sync_workspace`: duplicate field `sessionId`");
  EXPECT_EQ(invoke->args_refusal, std::nullopt);
  auto listen = fw::parse_bridge_message(msg({{"key", key}, {"kind", "listen"}, {"event", "pty-data-1"}}), key);
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->kind, fw::BridgeMessage::Kind::Listen);
  EXPECT_EQ(listen->event, "pty-data-1");
}

TEST(Bridge, ScriptTextComesOnlyFromJsonDumps) {
  // An event name cannot reach the page unless valid, but the payload is anything:
  // it must stay one JSON value whatever it holds.
  const json payload = {{"text", "\");alert(1);//</script>\u2028\u2029"}, {"bytes", "\x01\x7f"}};
  std::string script = fw::event_script("pty-data-1", payload);
  const std::string prefix = "window.__QUILLMERE_INTERNAL__ && window.__QUILLMERE_INTERNAL__.deliver(\"pty-data-1\", ";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(");"));
  // What remains after cutting the prefix and the two closing characters ");" must be the
  // payload's JSON and nothing else.
  std::string dumped = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  EXPECT_EQ(json::parse(dumped), payload);
  // Only printable ASCII may appear, so U+2028, U+2029 and the byte 0x7f all have to be written as
  // escapes. The first two end a line in older JavaScript engines and would break a string literal
  // there.
  for (unsigned char c : script) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << script;

  std::string reply = fw::bridge_reply(false, json("it \"failed\"\n"));
  EXPECT_EQ(json::parse(reply), json({{"ok", false}, {"value", "it \"failed\"\n"}}));
  // The key is also written as a JSON string: the quote inside it arrives as \" and cannot end the
  // KEY literal early.
  std::string injected = fw::bridge_script("k\";alert(1);//");
  EXPECT_NE(injected.find(R"(const KEY = "k\";alert(1);//";)"), std::string::npos);
}

TEST(Bridge, BytesTravelAsBase64AndThePageNamesNoOrigin) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  // A message with body_base64 carries bytes instead of arguments, so the args sent along are
  // replaced by an empty object. Of the three headers only x-document-path survives: Origin is not
  // the page's to set, and n is dropped because its value is not a string.
  auto parsed = fw::parse_bridge_message(
      json({{"key", key}, {"kind", "invoke"}, {"cmd", "document_save"}, {"args", {{"ignored", 1}}},
            {"body_base64", "AAEC/w=="}, {"headers", {{"x-document-path", "%2Fa"}, {"Origin", "http://evil"}, {"n", 1}}}})
          .dump(),
      key);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The length is given because the literal starts with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(parsed->body, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(parsed->args, json::object());
  EXPECT_EQ(parsed->headers, (std::vector<std::pair<std::string, std::string>>{{"x-document-path", "%2Fa"}}));
  // A body that does not decode fails the whole message; it is not passed on as empty.
  EXPECT_FALSE(fw::parse_bridge_message(
      json({{"key", key}, {"kind", "invoke"}, {"cmd", "x"}, {"body_base64", "not base64!"}}).dump(), key));
  // The three bytes 68 69 00 encode to "aGkA", and the binary flag tells the page to decode the
  // value rather than use it as text.
  EXPECT_EQ(json::parse(fw::bridge_reply(true, fw::binary_answer(std::string("hi\0", 3)))),
            json({{"ok", true}, {"binary", true}, {"value", "aGkA"}}));
  // An answer written as JSON text is replied as the value it stands for, byte for byte.
  for (const std::string& page : {std::string(R"([{"a":"x\"y","b":[1,2]},"plain"])"),
                                  std::string("[\"Zo\xC3\xAB \xE2\x80\xA8 \xF0\x9F\x98\x80\"]")}) {
    // The first page has an escaped quote and nested values, the second has characters of two,
    // three and four bytes, so both escaping and UTF-8 are compared.
    const auto value = fw::json::parse(page);
    EXPECT_EQ(fw::bridge_reply(true, fw::json_text_answer(fw::dump_json(value))), fw::bridge_reply(true, value)) << page;
  }
}

TEST(DialogPlugin, ReadsItsArgumentsAndAsksTheHost) {
  DesktopTestApp t({"main"}, [](fw::Builder& b) { b.plugin(fw::dialog_plugin()); }, kAppCapabilities);
  auto asked = t.invoke("plugin:dialog|message",
                        {{"message", "Delete it?"}, {"title", "Files"}, {"kind", "warning"}, {"cancelLabel", "Keep"}});
  // This is the host's message_answer, true by default, passed back unchanged.
  EXPECT_EQ(asked.value, true);
  auto message = t.on_main_value<fw::MessageDialogOptions>([&] { return t.host().messages.at(0); });
  EXPECT_EQ(message.message, "Delete it?");
  EXPECT_EQ(message.title, "Files");
  EXPECT_EQ(message.kind, fw::MessageKind::Warning);
  EXPECT_EQ(message.cancel_label, "Keep");
  // The arguments name no parent; the plugin takes it from the window that made the call.
  EXPECT_EQ(message.parent, "main");

  // With multiple the page gets a list. Without it the host still answers with a list of one, and
  // the plugin unwraps that to a bare string.
  EXPECT_EQ(t.invoke("plugin:dialog|open", {{"multiple", true}}).value, json({"/tmp/a", "/tmp/b"}));
  EXPECT_EQ(t.invoke("plugin:dialog|open", {{"filters", {{{"name", "Text"}, {"extensions", {"txt", "md"}}}}}}).value,
            "/tmp/a");
  // Index 1, because the call with multiple was recorded first.
  auto open = t.on_main_value<fw::FileDialogOptions>([&] { return t.host().file_dialogs.at(1); });
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].extensions, std::vector<std::string>({"txt", "md"}));
  EXPECT_EQ(t.invoke("plugin:dialog|save", {{"defaultPath", "/tmp/x.txt"}}).value, nullptr);

  struct Bad {
    std::string cmd;
    json args;
    std::string error;
  };
  // The capability grants all three commands used here, so each error comes from reading the
  // arguments and has to name the key at fault.
  for (const auto& c : std::vector<Bad>{
           {"message", json::object(), "command plugin:dialog|message missing required key message"},
           {"message", {{"message", "x"}, {"kind", "loud"}},
            "invalid args `kind` for command `plugin:dialog|message`: unknown variant `loud`, expected one of `info`, "
            "`warning`, `error`"},
           {"open", {{"multiple", "yes"}},
            "invalid args `multiple` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"},
           {"save", {{"filters", {{{"name", "x"}}}}},
            "invalid args `filters` for command `plugin:dialog|save`: missing field `extensions`"},
       }) {
    auto answer = t.invoke("plugin:dialog|" + c.cmd, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  // A command the capability does not grant is refused before anyone looks it up.
  EXPECT_EQ(t.invoke("plugin:dialog|ask").value,
            "dialog.ask not allowed. Permissions associated with this command: dialog:allow-ask");
}

}  // namespace
}  // namespace qm::test
