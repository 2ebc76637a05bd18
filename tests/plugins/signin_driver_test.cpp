// Switching an "oauth" plug-in on through quillmere-driver: discovery,
// registration, the browser (a fake xdg-open that follows the URL with curl),
// the callback, the token exchange, the sign-in in a private gnome-keyring, the
// driver's token lines, cancelling, switching off, and a run without a session bus.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "core/base64.h"
#include "core/sha256.h"
#include "platform/tcp_socket.h"
#include "support/driver_client.h"
#include "support/http_fixtures.h"
#include "support/secret_service_session.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DriverClient;
using test::ojson;

// Searches for "&name=" and then "?name=", so a name matches with its separator in front: "state"
// does not match inside "xstate=". The value comes back still percent-encoded, and an absent name
// gives an empty string. In "/a?x=1&y=2" the name "y" is found at the '&', and name.size() + 2
// skips over "&y=" to the "2".
std::string query_value(const std::string& url, const std::string& name) {
  auto at = url.find("&" + name + "=");
  if (at == std::string::npos) at = url.find("?" + name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  // For the last parameter find returns npos, and npos minus at is still far more than what is
  // left, so substr runs to the end of the string.
  return url.substr(at, url.find('&', at) - at);
}

// Turns "%3A" into ":" and leaves '+' as it stands. A '%' with fewer than two characters after it
// is copied literally; two characters that are not hex make std::stoi throw, which fails the test.
std::string percent_decode_simple(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One HTTPS loopback server plays the plug-in, its authorization server and the sign-in page at
// once. The driver runs as a separate client process, so the tests judge it by its answers, the
// requests the server saw, the files in the sandbox and the keyring.
class SignInDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = test::TestCertificates::make();
    server = std::make_unique<test::LoopbackHttpServer>([this](const test::SeenRequest& r) { return route(r); },
                                                       certs.get());
    // The address holds the port, which is known once the server exists. The plug-in list below
    // and the answers in route() are built from it, so the driver is started after SetUp.
    base = server->base_url();
    test::write_text(sandbox.root / "plugins.json",
                     ojson{{"plugins", {{{"id", "demo"}, {"name", "Demo"}, {"serverUrl", base + "/mcp"}, {"auth", "oauth"}}}}}
                         .dump());
    // Each test starts with agents connected and nothing enabled, the state that enabled_list()
    // reports as "[]".
    test::connect_agents(sandbox, {{"enabled", ojson::array()}});
    bin = sandbox.root / "bin";
    fs::create_directories(bin);
  }

  // The fake browser: records its arguments, then follows the URL (or does nothing).
  void write_browser(bool follow) {
    // Each launch appends its argument count as one line, while the URL file is overwritten. A
    // count file of exactly "1\n" therefore proves two things: one launch, and one argument in it.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$#\" >> '" + (sandbox.root / "xdg-count").string() +
                         "'\nprintf '%s' \"$1\" > '" + (sandbox.root / "xdg-url").string() + "'\n";
    // With follow, curl goes to the authorize page and -L carries it through the 302 to the
    // callback, as a browser would. Without it the script exits at once with status 0, and the
    // sign-in is left waiting for a callback that does not come.
    if (follow)
      script += "exec curl -sS -L --max-time 30 --cacert '" + certs->ca_cert.string() + "' -D '" +
                (sandbox.root / "page-headers").string() + "' -o '" + (sandbox.root / "page").string() + "' \"$1\"\n";
    test::write_text(bin / "xdg-open", script);
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }

  DriverClient::Options options(std::optional<std::string> bus) {
    // The fixture's directory comes first so that its xdg-open is found before an installed one.
    // The rest of PATH stays, because the script still needs curl.
    std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return sandbox.options({{"QUILLMERE_TEST_PLUGINS", (sandbox.root / "plugins.json").string()},
                            {"NODE_EXTRA_CA_CERTS", certs->ca_cert.string()},
                            {"PATH", path},
                            {"DBUS_SESSION_BUS_ADDRESS", bus},
                            {"DISPLAY", std::nullopt},
                            {"HTTPS_PROXY", std::nullopt},
                            {"https_proxy", std::nullopt},
                            {"ALL_PROXY", std::nullopt},
                            {"all_proxy", std::nullopt}});
  }

  // The answers form a chain: the 401 from /mcp points to /prm, /prm names this server as the
  // authorization server, and the well-known document gives the authorize, token and register
  // endpoints. A path outside the chain gets 404.
  test::Reply route(const test::SeenRequest& r) {
    // Without a '?' find gives npos, and the whole path is kept.
    std::string path = r.path.substr(0, r.path.find('?'));
    if (r.method == "POST" && path == "/mcp")
      return {401, "", "text/plain", {{"WWW-Authenticate", "Bearer resource_metadata=\"" + base + "/prm\""}}};
    if (path == "/prm")
      return {200, ojson{{"resource", base + "/mcp"}, {"authorization_servers", {base}}, {"scopes_supported", {"mcp"}}}.dump()};
    if (path == "/.well-known/oauth-authorization-server")
      return {200, ojson{{"authorization_endpoint", base + "/authorize"},
                         {"token_endpoint", base + "/token"},
                         {"registration_endpoint", base + "/register"}}
                       .dump()};
    // Answering with a secret and client_secret_post decides how the token request must look
    // later: id and secret in the body, not in an Authorization header.
    if (path == "/register")
      return {201, R"({"client_id":"cid-1","client_secret":"sec-ret-1","token_endpoint_auth_method":"client_secret_post"})"};
    // Grants the request at once instead of showing a page. The state goes back exactly as it
    // came, since the callback has to recognise it; the redirect address is decoded first because
    // it becomes the Location itself.
    if (path == "/authorize") {
      std::string redirect = percent_decode_simple(query_value(r.path, "redirect_uri"));
      return {302, "", "text/plain",
              {{"Location", redirect + "?code=code-xyz&state=" + query_value(r.path, "state")}}};
    }
    if (path == "/token") {
      std::lock_guard lock(mutex);
      // The code exchange returns a refresh token of 1500 characters, which pushes the stored
      // record over one 1000-character piece. Later refreshes return a short one, so the same
      // record shrinks to a single piece.
      if (r.body.starts_with("grant_type=authorization_code"))
        return {200, ojson{{"access_token", "at-first"}, {"refresh_token", long_refresh}, {"expires_in", 3600}}.dump()};
      return {200, R"({"access_token":"at-second","refresh_token":"rt-short","expires_in":3600})"};
    }
    return {404, "{}"};
  }

  // Matches by prefix because the recorded paths keep their query strings.
  std::vector<test::SeenRequest> seen(const std::string& path) {
    std::vector<test::SeenRequest> out;
    for (auto& r : server->seen())
      if (r.path.starts_with(path)) out.push_back(r);
    return out;
  }

  // The answer comes after the whole sign-in, browser and token exchange included, hence the long
  // timeout.
  ojson enable(DriverClient& d, bool on) {
    return d.call("plugins_set_enabled", {{"id", "demo"}, {"enabled", on}}, "main", 60s);
  }

  // Reads the settings file rather than asking the driver, so it shows what a later run would
  // find.
  std::string enabled_list() { return ojson::parse(test::read_text(sandbox.folder / "plugins" / "settings.json"))["enabled"].dump(); }

  test::DriverSandbox sandbox;
  std::unique_ptr<test::TestCertificates> certs;
  std::unique_ptr<test::LoopbackHttpServer> server;
  std::string base;
  fs::path bin;
  std::mutex mutex;
  std::string long_refresh = std::string(1500, 'R');
};

// Two driver processes share one keyring. The first signs in, refreshes and is told of refused
// tokens; the second has nothing but the keyring to start from, which shows what was really kept.
TEST_F(SignInDriverTest, SignsInKeepsTheSignInInTheKeyringAndForgetsItWhenSwitchedOff) {
  std::string why_not;
  auto session = test::SecretServiceSession::start(test::SecretServiceSession::Keyring::Unlocked, &why_not);
  if (!session) GTEST_SKIP() << why_not;
  write_browser(true);
  // Asks the keyring through secret-tool, independently of the driver's own code, so the service
  // and account attributes are checked as well as the text.
  auto lookup = [&](const std::string& account) {
    return session->run("secret-tool lookup service com.quillmere.plugins account '" + account + "'");
  };
  {
    DriverClient d(options(session->bus_address()));
    // An unknown id is refused before a browser opens: the launch count checked further down is
    // still one.
    EXPECT_TRUE(d.call("plugins_set_enabled", {{"id", "nope"}, {"enabled", true}})["error"] == "Unknown plugin");
    ojson state = enable(d, true);
    ASSERT_TRUE(state.contains("ok")) << state.dump();
    EXPECT_TRUE(state["ok"]["error"].is_null()) << state.dump();
    EXPECT_EQ(enabled_list(), R"(["demo"])");

    EXPECT_EQ(test::read_text(sandbox.root / "xdg-count"), "1\n");
    std::string url = test::read_text(sandbox.root / "xdg-url");
    EXPECT_TRUE(url.starts_with(base + "/authorize?response_type=code&client_id=cid-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
        << url;
    // The same redirect address must appear in the authorization URL, the registration and the
    // token request, so it is taken from the URL here and compared with the other two.
    std::string redirect = percent_decode_simple(query_value(url, "redirect_uri"));
    EXPECT_NE(url.find("&code_challenge_method=S256&state="), std::string::npos);
    EXPECT_TRUE(url.ends_with("&resource=" + std::string("https%3A%2F%2Flocalhost%3A") + std::to_string(server->port()) +
                              "%2Fmcp&scope=mcp"))
        << url;
    auto reg = seen("/register");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_NE(reg[0].body.find("\"redirect_uris\":[\"" + redirect + "\"]"), std::string::npos);
    auto token = seen("/token");
    ASSERT_EQ(token.size(), 1u);
    // A form body has no '?', so one is put in front to let query_value find the first parameter
    // too.
    std::string verifier = query_value("?" + token[0].body, "code_verifier");
    ASSERT_EQ(verifier.size(), 64u);
    auto digest = sha256(verifier);
    // Recomputes the S256 challenge from the verifier sent to /token. 32 digest bytes give 44
    // base64 characters ending in one '=', so a single pop_back leaves the 43 that PKCE uses.
    std::string challenge = base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
    challenge.pop_back();
    // Changes standard base64 into the URL alphabet, where '+' is '-' and '/' is '_'.
    for (char& c : challenge) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(query_value(url, "code_challenge"), challenge);
    EXPECT_EQ(percent_decode_simple(query_value("?" + token[0].body, "redirect_uri")), redirect);
    EXPECT_NE(token[0].body.find("&client_id=cid-1&client_secret=sec-ret-1"), std::string::npos) << token[0].body;

    // curl is a process of its own and may still be writing the page when the driver has already
    // answered.
    EXPECT_TRUE(test::wait_until([&] {
      return fs::exists(sandbox.root / "page") &&
             test::read_text(sandbox.root / "page")
                     .find("Signed in to Demo. You can close this tab and go back to Quillmere.") != std::string::npos;
    }));
    std::string headers = test::read_text(sandbox.root / "page-headers");
    EXPECT_NE(headers.find("Cache-Control: no-store"), std::string::npos) << headers;
    uint16_t port = static_cast<uint16_t>(std::stoi(redirect.substr(17, redirect.find('/', 17) - 17)));
    EXPECT_FALSE(platform::tcp_connect_loopback(port)) << "the callback port is still open";

    // The main entry holds just the number of pieces; the text itself lies in "demo#0" and
    // "demo#1" and is joined in that order.
    EXPECT_EQ(lookup("demo"), "parts:2");
    std::string stored = lookup("demo#0").value_or("") + lookup("demo#1").value_or("");
    EXPECT_TRUE(stored.starts_with(R"({"client":{"client_id":"cid-1","client_secret":"sec-ret-1","auth_method":"client_secret_post"},)"));
    // Beside a refresh token the access token stays in memory, so both of its members are null in
    // the keyring.
    EXPECT_TRUE(stored.ends_with(R"(,"access_token":null,"expires_at":null})")) << stored;

    // The cached token, without a request.
    auto tok = [&] { return d.call_driver("sign-in-token", {{"plugin", "demo"}}, 30s); };
    EXPECT_EQ(tok()["ok"], "at-first");
    EXPECT_EQ(seen("/token").size(), 1u);
    // Reporting the cached token as refused drops it, and the next token call has to refresh: the
    // /token count goes from 1 to 2.
    ojson refused = d.call_driver("sign-in-refused", {{"plugin", "demo"}, {"token", "at-first"}, {"again", false}});
    ASSERT_TRUE(refused.contains("ok")) << refused.dump();
    ojson second = d.call_driver("sign-in-token", {{"plugin", "demo"}}, 30s);
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    EXPECT_EQ(second["ok"], "at-second");
    token = seen("/token");
    ASSERT_EQ(token.size(), 2u);
    EXPECT_TRUE(token[1].body.starts_with("grant_type=refresh_token&refresh_token=" + long_refresh + "&resource=")) << token[1].body;
    EXPECT_EQ(lookup("demo"), "parts:1");
    // The shorter record needs one piece. The second piece of the earlier record must go as well,
    // or part of the old refresh token would stay in the keyring.
    EXPECT_FALSE(lookup("demo#1").has_value());
    // This names the token from before the refresh. The cache holds "at-second" by now, so the
    // late report changes nothing and no third request follows.
    refused = d.call_driver("sign-in-refused", {{"plugin", "demo"}, {"token", "at-first"}, {"again", true}});
    ASSERT_TRUE(refused.contains("ok")) << refused.dump();
    ojson third = d.call_driver("sign-in-token", {{"plugin", "demo"}}, 30s);
    ASSERT_TRUE(third.contains("ok")) << third.dump();
    EXPECT_EQ(third["ok"], "at-second");
    EXPECT_EQ(seen("/token").size(), 2u);
    EXPECT_EQ(d.finish(), 0);
    // Looks for a 40-character start of the long token, so that a shortened copy in the log is
    // found too.
    for (const std::string& secret : {std::string("at-first"), std::string("at-second"), long_refresh.substr(0, 40),
                                     std::string("code-xyz"), std::string("sec-ret-1"), verifier})
      EXPECT_EQ(d.stderr_text().find(secret), std::string::npos) << secret;
  }
  {
    // A new run refreshes before its first token, then switching off forgets.
    DriverClient d(options(session->bus_address()));
    ojson line = d.call_driver("sign-in-token", {{"plugin", "demo"}}, 30s);
    ASSERT_TRUE(line.contains("ok")) << line.dump();
    EXPECT_EQ(line["ok"], "at-second");
    auto token = seen("/token");
    // The access token was not in the keyring, so the new process needs one refresh, the third
    // request in all. It sends "rt-short", which proves that the rotated token had been stored.
    ASSERT_EQ(token.size(), 3u);
    EXPECT_TRUE(token[2].body.starts_with("grant_type=refresh_token&refresh_token=rt-short&")) << token[2].body;
    ojson off = enable(d, false);
    ASSERT_TRUE(off.contains("ok")) << off.dump();
    EXPECT_EQ(enabled_list(), "[]");
    EXPECT_FALSE(lookup("demo").has_value());
    EXPECT_FALSE(lookup("demo#0").has_value());
    EXPECT_EQ(d.finish(), 0);
  }
}

TEST_F(SignInDriverTest, CancellingAndAgentsNotConnected) {
  write_browser(false);
  DriverClient d(options(std::nullopt));
  // Sent as a raw line because call() waits for the answer, and the cancel has to go out while
  // this request is still open. The id "en" picks its answer out later.
  d.send_line(R"({"id":"en","cmd":"plugins_set_enabled","args":{"id":"demo","enabled":true}})");
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(sandbox.root / "xdg-url"); }, 30s));
  std::string redirect = percent_decode_simple(query_value(test::read_text(sandbox.root / "xdg-url"), "redirect_uri"));
  uint16_t port = static_cast<uint16_t>(std::stoi(redirect.substr(17, redirect.find('/', 17) - 17)));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(d.call("plugins_cancel_sign_in").contains("ok"));
  auto answer = d.wait_for([](const ojson& l) { return l.contains("id") && l["id"] == "en"; }, 5s);
  ASSERT_TRUE(answer);
  // Cancelling must end the wait promptly rather than at the sign-in's time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  // A cancelled sign-in is no error for the user: the error is null, and the plug-in just stays
  // off.
  EXPECT_TRUE((*answer)["ok"]["error"].is_null()) << answer->dump();
  EXPECT_EQ(enabled_list(), "[]");
  EXPECT_FALSE(platform::tcp_connect_loopback(port));

  test::write_text(sandbox.folder / "plugins" / "settings.json", R"({"enabled":[],"agents_connected":false})");
  // The running driver sees the edited settings and refuses before it opens a browser, so the
  // launch count stays at one.
  EXPECT_EQ(enable(d, true)["error"], "Connect plugins to your agents first");
  EXPECT_EQ(test::read_text(sandbox.root / "xdg-count"), "1\n");

  // A browser launcher that fails while the sign-in waits ends it with its text.
  test::connect_agents(sandbox, {{"enabled", ojson::array()}});
  test::write_text(bin / "xdg-open", "#!/bin/sh\nexit 4\n");
  ojson state = enable(d, true);
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state["ok"]["error"], "Could not open the browser: xdg-open exited with status 4");
  EXPECT_EQ(enabled_list(), "[]");
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(SignInDriverTest, WithoutASessionBusTheSignInIsNotSavedButKeptForTheRun) {
  write_browser(true);
  DriverClient d(options(std::nullopt));
  // The token exchange succeeds and saving fails afterwards. The plug-in stays off, yet the tokens
  // remain in the driver's memory for the second attempt below.
  ojson state = enable(d, true);
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_EQ(state["ok"]["error"], "Could not access the system credential store.");
  EXPECT_EQ(enabled_list(), "[]");
  // curl writes the page once the connection closes, which may be after the answer.
  EXPECT_TRUE(test::wait_until([&] {
    return fs::exists(sandbox.root / "page") &&
           test::read_text(sandbox.root / "page")
                   .find("Signing in to Demo did not finish: Could not access the system credential store.") !=
               std::string::npos;
  }));
  // Enabling again in this run uses the cached sign-in: no browser.
  state = enable(d, true);
  EXPECT_TRUE(state["ok"]["error"].is_null()) << state.dump();
  EXPECT_EQ(enabled_list(), R"(["demo"])");
  EXPECT_EQ(test::read_text(sandbox.root / "xdg-count"), "1\n");
  EXPECT_EQ(d.finish(), 0);
  // No file under the sandbox holds a token.
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.root.path())) {
    // Directories and sockets cannot be read as text, and "page" is curl's own output, not
    // something the driver wrote.
    if (!entry.is_regular_file() || entry.path().filename() == "page") continue;
    std::string text = test::read_text(entry.path());
    EXPECT_EQ(text.find("at-first"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(long_refresh.substr(0, 40)), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace qm::plugins
