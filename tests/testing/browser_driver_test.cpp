// Browser observation and the preview through build/quillmere-driver: what a
// terminal's child receives, the relay attributing posts by token, frames
// served through the "test-frame" scheme line, freezing, and `test_preview`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/base64.h"
#include "platform/tcp_socket.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
using test::DriverClient;
using test::ojson;
namespace fs = std::filesystem;

struct TerminalVars {
  std::string node_options, endpoint, token, binary;
};

// Each test gets its own sandbox, and the driver puts its observation scripts in the scripts
// folder below. The usual path is start_terminal, which returns the child's endpoint and token,
// then post, which uses them, then wait_event or scheme to see what the driver made of it.
class BrowserDriverTest : public ::testing::Test {
 protected:
  test::DriverSandbox sandbox;
  fs::path scripts = sandbox.folder / "integrations" / "testing-v1";

  // Starts a terminal that writes its observation variables to a file and then waits for a line.
  TerminalVars start_terminal(DriverClient& d, const std::string& id, ojson env = ojson::array()) {
    // The shell writes to a .tmp name and renames it, so once the final file exists its four lines
    // are complete. The closing read keeps the shell alive; a token stops working when its
    // terminal is killed, so the tests need the session still open.
    fs::path out = sandbox.root / (id + ".vars");
    std::string script = "printf '%s\\n' \"$NODE_OPTIONS\" \"$QUILLMERE_TEST_ENDPOINT\" \"$QUILLMERE_TEST_TOKEN\" "
                         "\"$QUILLMERE_TEST_BINARY\" > '" + out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" +
                         out.string() + "'; read line";
    ojson answer = d.call("pty_ensure", {{"sessionId", id}, {"shell", "/bin/sh"}, {"args", {"-c", script}}, {"env", env}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(out); }, 10s)) << d.stderr_text();
    std::vector<std::string> lines;
    std::istringstream in(test::read_text(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Guarantees four elements for the indexing below even when fewer lines were read; the missing
    // ones become empty strings.
    lines.resize(4);
    return {lines[0], lines[1], lines[2], lines[3]};
  }

  // Sends one request by hand over a raw socket and returns only the status line of the answer. No
  // session name is added here: the bearer token tells the relay whose event this is.
  static std::string post(const TerminalVars& vars, const std::string& body, const std::string& content_type = "application/json") {
    // After the prefix is cut off, 49152/frame is left, for example; stoi stops at the slash and
    // gives 49152. An empty endpoint makes substr throw, so only call this for an observed
    // terminal.
    uint16_t port = static_cast<uint16_t>(std::stoi(vars.endpoint.substr(std::string("http://127.0.0.1:").size())));
    auto fd = platform::tcp_connect_loopback(port);
    if (!fd) return "no connection";
    std::string request = "POST /frame HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
                          "\r\nAuthorization: Bearer " + vars.token + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)platform::send_all_until(fd->get(), request, std::chrono::steady_clock::now() + 5s);
    std::string answer = test::read_all_within(fd->get(), 10s);
    return answer.substr(0, answer.find("\r\n"));
  }

  static ojson scheme(DriverClient& d, const std::string& method, const std::string& uri) {
    return d.call_driver("scheme", {{"scheme", "test-frame"}, {"method", method}, {"uri", uri}});
  }
};

TEST_F(BrowserDriverTest, TerminalsGetThePreloadTheRelayAndTheirOwnToken) {
  // NODE_OPTIONS is removed from the driver's environment, so the value seen in the terminal holds
  // nothing but what the driver adds. That is why it begins with the separating space.
  DriverClient d(sandbox.options({{"NODE_OPTIONS", std::nullopt}}));
  TerminalVars plain = start_terminal(d, "obs-1");
  const std::string preload = (scripts / "playwright-preload.cjs").string();
  EXPECT_EQ(plain.node_options, " --require \"" + preload + "\"");
  EXPECT_TRUE(plain.endpoint.starts_with("http://127.0.0.1:") && plain.endpoint.ends_with("/frame")) << plain.endpoint;
  EXPECT_EQ(plain.token.size(), 36u);
  EXPECT_EQ(plain.binary, "1");

  // The terminal's own env entry comes first and the preload is appended to it. Both terminals
  // share one endpoint, so the differing tokens are what keep their events apart.
  TerminalVars with_own = start_terminal(d, "obs-2", ojson::array({ojson::array({"NODE_OPTIONS", "--max-old-space-size=64"})}));
  EXPECT_EQ(with_own.node_options, "--max-old-space-size=64 --require \"" + preload + "\"");
  EXPECT_EQ(with_own.endpoint, plain.endpoint);
  EXPECT_NE(with_own.token, plain.token);

  for (const char* name : {"playwright-preload.cjs", "playwright-stream.cjs", "playwright-activity.cjs"})
    EXPECT_TRUE(fs::is_regular_file(scripts / name)) << name;
  // Scripts node loads into the user's test runs live in folders only we can change.
  for (const fs::path& dir : {scripts.parent_path(), scripts})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;

  // A session's events arrive under its own name, attributed by the token alone.
  const std::string closed = R"({"type":"closed","pageId":"page-1","timestamp":5})";
  EXPECT_EQ(post(plain, closed), "HTTP/1.1 204 No Content");
  auto event = d.wait_event("test-browser-obs-1");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["window"], "*");
  EXPECT_EQ((*event)["payload"]["pageId"], "page-1");

  // A killed terminal's token is refused.
  ASSERT_TRUE(d.call("pty_kill", {{"sessionId", "obs-1"}}).contains("ok"));
  EXPECT_EQ(post(plain, closed), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(post(with_own, closed), "HTTP/1.1 204 No Content");
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(BrowserDriverTest, OpenScriptFoldersAreMadePrivate) {
  fs::create_directories(scripts);
  // The modes are set explicitly since create_directories is subject to the umask. Starting a
  // terminal has to tighten 0755 and 0777 alike to 0700, even though the folders already existed.
  fs::permissions(scripts.parent_path(), fs::perms(0755), fs::perm_options::replace);
  fs::permissions(scripts, fs::perms(0777), fs::perm_options::replace);
  DriverClient d(sandbox.options());
  EXPECT_FALSE(start_terminal(d, "obs").node_options.empty());
  EXPECT_EQ(d.finish(), 0);
  for (const fs::path& dir : {scripts.parent_path(), scripts})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
}

TEST_F(BrowserDriverTest, ProgramsOwnNodeOptionsIsKeptOnlyWhenItIsText) {
  DriverClient valid(sandbox.options({{"NODE_OPTIONS", "--trace-warnings"}}));
  EXPECT_TRUE(start_terminal(valid, "own").node_options.starts_with("--trace-warnings --require \""));
  EXPECT_EQ(valid.finish(), 0);
  // The byte 0xff cannot occur in UTF-8, so the inherited value is dropped whole: the result
  // starts with the space before --require, just as when the variable is unset.
  DriverClient invalid(sandbox.options({{"NODE_OPTIONS", "--x=\xff"}}));
  EXPECT_TRUE(start_terminal(invalid, "bad").node_options.starts_with(" --require \""));
  EXPECT_EQ(invalid.finish(), 0);
}

// A quote or a backslash in the preload's path cannot be written into the
// quoted --require value: the terminal starts without observation.
TEST_F(BrowserDriverTest, AnUnsupportedPreloadPathLeavesTheTerminalUnobserved) {
  for (const char* folder : {"app\"data", "app\\data"}) {
    const fs::path appdata = sandbox.root / folder;
    DriverClient d(sandbox.options({{"APPDATA", appdata.string()}}));
    TerminalVars vars = start_terminal(d, "quoted");
    EXPECT_EQ(vars.node_options, "");
    EXPECT_EQ(vars.token, "");
    EXPECT_EQ(vars.endpoint, "");
    EXPECT_TRUE(fs::exists(appdata / "dev.quillmere.app" / "integrations" / "testing-v1" / "playwright-preload.cjs"));
    EXPECT_EQ(d.finish(), 0);
    EXPECT_NE(d.stderr_text().find("[testing] Could not enable browser observation: unsupported preload path\n"),
              std::string::npos)
        << d.stderr_text();
    // Both passes use the same session id. Left in place, the first pass's file would satisfy
    // start_terminal's wait at once and its old values would be read.
    fs::remove(sandbox.root / "quoted.vars");
  }
}

TEST_F(BrowserDriverTest, AnEditedScriptIsRestoredAndTheOthersAreLeftAlone) {
  {
    DriverClient d(sandbox.options());
    start_terminal(d, "first");
    EXPECT_EQ(d.finish(), 0);
  }
  const fs::path edited = scripts / "playwright-stream.cjs";
  const std::string original = test::read_text(edited);
  test::write_text(edited, "// changed\n");
  // A rewrite with identical content would pass a text comparison, so the untouched scripts are
  // checked by modification time, and one also by inode, which would change if a new file were
  // renamed over it.
  struct stat before_preload {}, before_activity {};
  ASSERT_EQ(::stat((scripts / "playwright-preload.cjs").c_str(), &before_preload), 0);
  ASSERT_EQ(::stat((scripts / "playwright-activity.cjs").c_str(), &before_activity), 0);

  DriverClient d(sandbox.options());
  start_terminal(d, "second");
  EXPECT_EQ(test::read_text(edited), original);
  struct stat after_preload {}, after_activity {};
  ASSERT_EQ(::stat((scripts / "playwright-preload.cjs").c_str(), &after_preload), 0);
  ASSERT_EQ(::stat((scripts / "playwright-activity.cjs").c_str(), &after_activity), 0);
  EXPECT_EQ(after_preload.st_mtim.tv_nsec, before_preload.st_mtim.tv_nsec);
  EXPECT_EQ(after_preload.st_mtim.tv_sec, before_preload.st_mtim.tv_sec);
  EXPECT_EQ(after_activity.st_ino, before_activity.st_ino);
  EXPECT_EQ(after_activity.st_mtim.tv_nsec, before_activity.st_mtim.tv_nsec);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(BrowserDriverTest, FramesAreServedThroughTheSchemeAndCanBeFrozen) {
  DriverClient d(sandbox.options());
  TerminalVars vars = start_terminal(d, "frames");
  // The length counts 2 + 11 + 2 = 15 bytes. The spaces also end the hex escapes: without the one
  // after \xD8 the letter a would be read as another hex digit.
  const std::string jpeg("\xFF\xD8 a picture \xFF\xD9", 15);
  const std::string meta = R"({"type":"frame","pageId":"p","timestamp":7,"width":1280,"height":720})";
  // A binary frame is a four-byte length, high byte first, then the JSON, then the raw picture.
  // The JSON here is 69 bytes, so the last length byte alone can hold it, and the body is 4 + 69 +
  // 15 = 88 bytes. Metadata above 255 bytes would need the other length bytes too.
  std::string body{0, 0, 0, static_cast<char>(meta.size())};
  body += meta + jpeg;
  ASSERT_EQ(post(vars, body, "application/octet-stream"), "HTTP/1.1 204 No Content");
  auto event = d.wait_event("test-browser-frames");
  ASSERT_TRUE(event);
  const std::string id = (*event)["payload"]["imageId"];

  ojson served = scheme(d, "GET", "test-frame://localhost/" + id + "?t=7");
  ASSERT_TRUE(served.contains("ok")) << served.dump();
  EXPECT_EQ(served["ok"]["status"], 200);
  EXPECT_EQ(base64_decode(served["ok"]["body_base64"].get<std::string>()).value_or(""), jpeg);
  EXPECT_EQ(served["ok"]["headers"],
            ojson::parse(R"([["Content-Type","image/jpeg"],["Cache-Control","no-store"],["X-Content-Type-Options","nosniff"]])"));

  // Freezing answers with a new id for the same bytes, so the copy is fetched under a name of its
  // own.
  ojson frozen = d.call("test_browser_freeze", {{"imageId", id}});
  ASSERT_TRUE(frozen["ok"].is_string()) << frozen.dump();
  EXPECT_NE(frozen["ok"], id);
  ojson copy = scheme(d, "GET", "test-frame://localhost/" + frozen["ok"].get<std::string>());
  EXPECT_EQ(copy["ok"]["body_base64"], served["ok"]["body_base64"]);
  EXPECT_EQ(d.call("test_browser_freeze", {{"imageId", "00000000-0000-4000-8000-000000000000"}})["error"],
            "Browser frame is no longer available");

  // Frame ids are matched exactly, in contrast to preview ids, which are accepted in either case.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(scheme(d, "GET", "test-frame://localhost/" + upper)["ok"]["status"], 404);
  EXPECT_EQ(scheme(d, "POST", "test-frame://localhost/" + id)["ok"]["status"], 404);
  EXPECT_EQ(d.finish(), 0);
}

// ---- the preview ----

constexpr const char* kId = "0B0D6C5E-3C2A-4B4E-9F1A-2E6B1C7D8E9F";
// The same identifier as kId in lower case. Commands accept both forms, but event names and window
// labels are built from this one.
constexpr const char* kLowerId = "0b0d6c5e-3c2a-4b4e-9f1a-2e6b1c7d8e9f";

bool answered_null(const ojson& answer) { return answer.contains("ok") && answer.at("ok").is_null(); }

ojson preview_error(DriverClient& d, ojson args, const std::string& window = "main") {
  ojson answer = d.call("test_preview", std::move(args), window);
  return answer.contains("error") ? answer["error"] : ojson("answered " + answer.dump());
}

TEST_F(BrowserDriverTest, PreviewSentences) {
  DriverClient d(sandbox.options());
  const ojson bounds = {{"x", 0}, {"y", 10}, {"width", 800}, {"height", 600}};
  // Starts from a valid open call and lays the given keys over it; a null value removes the key
  // instead. Passing url as null thus sends no url at all, while the other arguments stay valid.
  auto open = [&](ojson extra) {
    ojson args = {{"previewId", kId}, {"action", "open"}, {"url", "http://127.0.0.1:9/"}, {"bounds", bounds}};
    for (auto& [k, v] : extra.items()) {
      if (v.is_null()) args.erase(k);
      else args[k] = v;
    }
    return args;
  };
  const std::string only_http = "Only HTTP and HTTPS addresses without credentials are supported";
  // The long address is 9 + 8184 = 8193 bytes and gets the same sentence as a missing one. Bounds
  // may be an object or an array of four: four numbers out of range give the browser's own
  // sentence, but three numbers, like the unknown action zoom, already fail while the arguments
  // are read. Navigate, back, forward, reload and layout need an existing preview, and none has
  // been opened here.
  struct Case {
    ojson args;
    std::string window;
    std::string sentence;
  } cases[] = {
      {open({}), "other", "Browser controls require an application webview"},
      {open({{"previewId", "not-a-uuid"}}), "main", "Invalid browser identifier"},
      {open({{"url", nullptr}}), "main", "Enter an HTTP or HTTPS address"},
      {open({{"url", "http://x/" + std::string(8184, 'a')}}), "main", "Enter an HTTP or HTTPS address"},
      {open({{"url", "http://"}}), "main", "Invalid browser address"},
      {open({{"url", "not an address"}}), "main", "Invalid browser address"},
      {open({{"url", "ftp://example.com/"}}), "main", only_http},
      {open({{"url", "mailto:someone@example.com"}}), "main", only_http},
      {open({{"url", "http://user:pw@example.com/"}}), "main", only_http},
      {open({{"bounds", nullptr}}), "main", "Invalid browser bounds"},
      {open({{"bounds", {{"x", -1}, {"y", 0}, {"width", 10}, {"height", 10}}}}), "main", "Invalid browser bounds"},
      {open({{"bounds", {0, 0, 16384.5, 10}}}), "main", "Invalid browser bounds"},
      {open({{"bounds", {0, 0, 10, 0}}}), "main", "Invalid browser bounds"},
      {{{"previewId", kId}, {"action", "navigate"}, {"url", "http://127.0.0.1:9/"}}, "main", "Browser is closed"},
      {{{"previewId", kId}, {"action", "back"}}, "main", "Browser is closed"},
      {{{"previewId", kId}, {"action", "forward"}}, "main", "Browser is closed"},
      {{{"previewId", kId}, {"action", "reload"}}, "main", "Browser is closed"},
      {{{"previewId", kId}, {"action", "layout"}, {"visible", false}}, "main", "Browser is closed"},
      {open({{"bounds", {0, 0, 10}}}), "main",
       "invalid args `bounds` for command `test_preview`: invalid length 3, expected struct Bounds with 4 elements"},
      {open({{"action", "zoom"}}), "main",
       "invalid args `action` for command `test_preview`: unknown variant `zoom`, expected one of `open`, `navigate`, "
       "`back`, `forward`, `reload`, `layout`, `close`"},
  };
  for (auto& c : cases) EXPECT_EQ(preview_error(d, c.args, c.window), c.sentence) << c.args.dump();
  // Unlike the actions above, closing a preview that was never opened succeeds.
  EXPECT_TRUE(answered_null(d.call("test_preview", {{"previewId", kId}, {"action", "close"}})));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(BrowserDriverTest, APreviewLoadsReportsItsPagesAndClosesWithItsLowerCaseName) {
  DriverClient d(sandbox.options());
  const ojson bounds = {0, 10, 16384, 600};
  const std::string event = std::string("test-preview-") + kLowerId;
  // Filters all lines received so far on each call and keeps this preview's payloads in arrival
  // order.
  auto loads = [&] {
    std::vector<ojson> out;
    for (const auto& l : d.lines())
      if (l.value("event", "") == event) out.push_back(l["payload"]);
    return out;
  };
  ASSERT_TRUE(answered_null(d.call("test_preview", {{"previewId", kId}, {"action", "close"}})));
  // Braces around an upper-case id, the action as an object with one key, and blanks around the
  // address are all accepted. The url reported below is the trimmed one, and the event name has
  // the bare lower-case id.
  ojson opened = d.call("test_preview", {{"previewId", std::string("{") + kId + "}"},
                                         {"action", ojson({{"open", nullptr}})},
                                         {"url", "  http://127.0.0.1:9/app?x=1 "},
                                         {"bounds", bounds}});
  ASSERT_TRUE(answered_null(opened)) << opened.dump();
  // One page load reports twice, first with loading true and then false, so the counts below grow
  // in twos.
  ASSERT_TRUE(test::wait_until([&] { return loads().size() == 2; }, 10s));
  EXPECT_EQ(loads()[0].dump(), R"({"loading":true,"url":"http://127.0.0.1:9/app?x=1"})");
  EXPECT_EQ(loads()[1].dump(), R"({"loading":false,"url":"http://127.0.0.1:9/app?x=1"})");

  // An existing preview still needs valid bounds to be opened again.
  EXPECT_EQ(preview_error(d, {{"previewId", kLowerId}, {"action", "open"}, {"url", "http://127.0.0.1:9/"}}),
            "Invalid browser bounds");
  EXPECT_TRUE(answered_null(d.call("test_preview", {{"previewId", kLowerId}, {"action", "layout"}, {"visible", false}})));
  EXPECT_TRUE(answered_null(d.call("test_preview", {{"previewId", kLowerId}, {"action", "layout"}, {"bounds", bounds}})));
  EXPECT_TRUE(answered_null(d.call("test_preview", {{"previewId", kLowerId}, {"action", "back"}})));
  EXPECT_TRUE(answered_null(d.call("test_preview", {{"previewId", kLowerId}, {"action", "reload"}})));
  // The two layout calls, back and reload together bring the count from 2 to 4, which is a single
  // load.
  ASSERT_TRUE(test::wait_until([&] { return loads().size() == 4; }, 10s));
  // A refused navigation adds no events, so the valid one after it takes the count from 4 to 6 and
  // index 5 is its finished load.
  EXPECT_EQ(preview_error(d, {{"previewId", kLowerId}, {"action", "navigate"}, {"url", "file:///etc/hosts"}}),
            "Only HTTP and HTTPS addresses without credentials are supported");
  EXPECT_TRUE(answered_null(
      d.call("test_preview", {{"previewId", kLowerId}, {"action", "navigate"}, {"url", "https://example.com/next"}})));
  ASSERT_TRUE(test::wait_until([&] { return loads().size() == 6; }, 10s));
  EXPECT_EQ(loads()[5].dump(), R"({"loading":false,"url":"https://example.com/next"})");

  // The previewed page's label reaches no command.
  const std::string label = std::string("test-preview-main-") + kLowerId;
  // The label is passed as the calling window. Even close, which is valid from main, is turned
  // away, and the preview is still there for the later close.
  EXPECT_EQ(d.call("is_debug", ojson::object(), label)["error"],
            "Application commands are unavailable in browser previews");
  EXPECT_EQ(d.call("test_preview", {{"previewId", kLowerId}, {"action", "close"}}, label)["error"],
            "Application commands are unavailable in browser previews");

  EXPECT_TRUE(answered_null(d.call("test_preview", {{"previewId", kLowerId}, {"action", "close"}})));
  EXPECT_EQ(preview_error(d, {{"previewId", kLowerId}, {"action", "reload"}}), "Browser is closed");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::testing
