// Sign-in of remote plug-ins: the record, PKCE and the authorization URL, the
// credential store's pieces, discovery and the token endpoint against a
// loopback HTTPS server, the cache with its refresh, and the callback listener.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/base64.h"
#include "core/sha256.h"
#include "platform/secret_store.h"
#include "platform/tcp_socket.h"
#include "plugins/signin/callback_server.h"
#include "plugins/signin/credential_store.h"
#include "plugins/signin/oauth_http.h"
#include "plugins/signin/pkce.h"
#include "plugins/signin/sign_in_cache.h"
#include "plugins/signin/sign_in_record.h"
#include "support/http_fixtures.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

using platform::MemorySecretStore;

// A public client without a secret. The cache tests start from this record and replace its token
// endpoint and expiry.
SignIn sample_record() {
  return SignIn{.client = {"cid", std::nullopt, "none"},
                .token_endpoint = "https://auth.example/token",
                .resource = "https://mcp.example/mcp",
                .refresh_token = "r1",
                .access_token = "a1",
                .expires_at = 1700000000};
}

TEST(SignInRecord, WritesCompactAndReadsBack) {
  SignIn r = sample_record();
  // Compares the exact text: the order of the members is fixed, and an absent secret is written as
  // null rather than left out.
  EXPECT_EQ(write_sign_in(r),
            R"({"client":{"client_id":"cid","client_secret":null,"auth_method":"none"},"token_endpoint":"https://auth.example/token","resource":"https://mcp.example/mcp","refresh_token":"r1","access_token":"a1","expires_at":1700000000})");
  auto back = parse_sign_in(write_sign_in(r));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
  // A later version's extra member is skipped; the array form is read too.
  auto extra = parse_sign_in(
      R"({"client":{"client_id":"c","auth_method":"none","x":1},"token_endpoint":"t","resource":"r","later":true} )");
  // The trailing space is accepted, and optional members that are left out read as absent.
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->expires_at);
  // In the array form position replaces name: client, token endpoint, resource, refresh token,
  // access token, expiry.
  auto arrays = parse_sign_in(R"([["c",null,"none"],"t","r",null,"a",5])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->expires_at, 5u);
}

TEST(SignInRecord, RefusesBadTexts) {
  // Ends after a comma, so each tail below completes the object. The last tail is a bare "}" and
  // leaves a trailing comma, which is refused.
  const char* base = R"({"client":{"client_id":"c","auth_method":"none"},"token_endpoint":"t","resource":"r",)";
  // The expiry must be a plain non-negative integer: a sign, a fraction, quotes or an exponent is
  // refused, even in 1e3, which has a whole value. Past these, the list has a token that is not a
  // string and a member given twice.
  for (std::string tail : {R"("expires_at":-1})", R"("expires_at":1.5})", R"("expires_at":"5"})", R"("expires_at":1e3})",
                           R"("access_token":1})", R"("resource":"again"})"})
    EXPECT_FALSE(parse_sign_in(base + tail)) << tail;
  // The three texts in turn lack the resource, lack the client's auth_method, and carry something
  // after the closing brace.
  EXPECT_FALSE(parse_sign_in(R"({"client":{"client_id":"c","auth_method":"none"},"token_endpoint":"t"})"));
  EXPECT_FALSE(parse_sign_in(R"({"client":{"client_id":"c"},"token_endpoint":"t","resource":"r"})"));
  EXPECT_FALSE(parse_sign_in(R"({"client":{"client_id":"c","auth_method":"none"},"token_endpoint":"t","resource":"r"} x)"));
  // Plain addition would wrap round to 4. Stopping at the maximum keeps a huge lifetime from
  // turning into an expiry in the distant past.
  EXPECT_EQ(add_saturating(UINT64_MAX - 5, 10), UINT64_MAX);
}

TEST(Pkce, VerifierChallengeAndState) {
  // The values are random, so the shape is checked on twenty pairs rather than one.
  for (int i = 0; i < 20; ++i) {
    auto pair = new_pkce_pair();
    ASSERT_TRUE(pair);
    ASSERT_EQ(pair->verifier.size(), 64u);
    EXPECT_EQ(pair->verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The verifier has the form of two version 4 UUIDs written as 32 hex digits each. The version
    // digit is at index 12 of a UUID, so it appears at 12 and at 32 + 12 = 44.
    EXPECT_EQ(pair->verifier[12], '4');
    EXPECT_EQ(pair->verifier[44], '4');
    ASSERT_EQ(pair->challenge.size(), 43u);
    auto digest = sha256(pair->verifier);
    std::string b64 = base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
    // A 32-byte digest encodes to 44 characters with one '=' at the end; PKCE drops the padding,
    // which leaves 43.
    b64.pop_back();
    for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(pair->challenge, b64);
  }
  // RFC 7636's own example.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, PercentEncodingAndAuthorizationUrl) {
  EXPECT_EQ(percent_encode(""), "");
  // A space becomes %20, not '+', and the four unreserved marks pass through unchanged.
  EXPECT_EQ(percent_encode("a b+c~-._"), "a%20b%2Bc~-._");
  // Encoding works byte by byte, so the two UTF-8 bytes of one letter give two escapes.
  EXPECT_EQ(percent_encode("\xC3\xA9/:"), "%C3%A9%2F%3A");
  OAuthMetadata m{.resource = "https://mcp.example/mcp",
                  .authorization_endpoint = "https://auth.example/authorize",
                  .token_endpoint = "https://auth.example/token",
                  .registration_endpoint = std::nullopt,
                  .scope = "read write"};
  SignInClient c{"id 1", std::nullopt, "none"};
  EXPECT_EQ(build_authorization_url(m, c, "http://127.0.0.1:5/callback", "CH", "st"),
            "https://auth.example/authorize?response_type=code&client_id=id%201&redirect_uri=http%3A%2F%2F127.0.0.1%"
            "3A5%2Fcallback&code_challenge=CH&code_challenge_method=S256&state=st&resource=https%3A%2F%2Fmcp.example%"
            "2Fmcp&scope=read%20write");
  // An endpoint that already has a query gets the parameters joined with '&'; a second '?' would
  // spoil the address.
  m.authorization_endpoint += "?tenant=x";
  // Without a scope the parameter is left out entirely, not sent empty.
  m.scope.reset();
  std::string url = build_authorization_url(m, c, "r", "CH", "st");
  EXPECT_TRUE(url.starts_with("https://auth.example/authorize?tenant=x&response_type=code&")) << url;
  EXPECT_EQ(url.find("scope="), std::string::npos);
}

// The credential functions work on one backend for the whole process. Each test puts a memory
// store there and TearDown takes it out again, so nothing reaches the real keyring or the next
// test. peek() looks straight into the store, past the code under test.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_backend(store); }
  void TearDown() override { set_credential_backend(nullptr); }
  std::optional<std::string> peek(const std::string& account) { return store->peek({kSignInService, account}); }
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
};

TEST_F(CredentialStoreTest, SplitsOnScalarValues) {
  // Empty text has no pieces at all, which is why it is later stored as "parts:0".
  EXPECT_TRUE(split_credential_text("").empty());
  EXPECT_EQ(split_credential_text(std::string(1000, 'a')).size(), 1u);
  auto two = split_credential_text(std::string(1001, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "a");
  // 1000 letters of two bytes each are 2000 bytes and still one piece: the limit of 1000 counts
  // Unicode scalar values, not bytes.
  std::string e_acute;
  for (int i = 0; i < 1000; ++i) e_acute += "\xC3\xA9";
  EXPECT_EQ(split_credential_text(e_acute).size(), 1u);
  // 999 letters and one emoji make exactly 1000 scalar values, so "b" alone moves to the second
  // piece. Counted in UTF-16 units the emoji would take two and no longer fit.
  auto mixed = split_credential_text(std::string(999, 'a') + "\xF0\x9F\x98\x80" + "b");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[1], "b");
}

// A head is "parts:" in lower case and a decimal count up to 64. A leading '+' and leading zeros
// are accepted; a minus, a space, other text or a number too large for the type makes it no head
// at all.
TEST_F(CredentialStoreTest, HeadRecognition) {
  struct Case {
    const char* head;
    std::optional<size_t> count;
  } cases[] = {{"parts:0", 0},     {"parts:+2", 2},      {"parts:007", 7},    {"parts:64", 64}, {"parts:65", {}},
               {"parts:", {}},     {"parts:+", {}},      {"parts:-1", {}},    {"Parts:1", {}},  {"parts:abc", {}},
               {"parts: 1", {}},   {"{\"client\":1}", {}}, {"parts:99999999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_credential_head(c.head), c.count) << c.head;
}

TEST_F(CredentialStoreTest, WritesReadsShrinksAndDeletes) {
  // 4500 characters make four full pieces and one of 500, numbered 0 to 4.
  ASSERT_TRUE(write_credential("demo", std::string(4500, 'x')));
  EXPECT_EQ(peek("demo"), "parts:5");
  // 2500 characters need three pieces. The write must also remove numbers 3 and 4, since the new
  // head no longer names them and a later delete would leave them behind.
  ASSERT_TRUE(write_credential("demo", std::string(2500, 'y')));
  EXPECT_EQ(peek("demo"), "parts:3");
  EXPECT_FALSE(peek("demo#3"));
  EXPECT_FALSE(peek("demo#4"));
  auto read = read_credential("demo");
  // The result has two layers: the outer one tells whether the store could be read, the inner one
  // whether there was a sign-in.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, std::string(2500, 'y'));
  ASSERT_TRUE(write_credential("empty", ""));
  EXPECT_EQ(peek("empty"), "parts:0");
  // A stored empty text is different from no entry, so the answer is an empty string and not
  // nullopt.
  EXPECT_EQ(read_credential("empty").value(), std::optional<std::string>(""));
  // 65 pieces are written but never read back.
  ASSERT_TRUE(write_credential("big", std::string(64001, 'z')));
  EXPECT_EQ(peek("big"), "parts:65");
  EXPECT_EQ(read_credential("big").value(), std::nullopt);
  // A missing piece reads as nothing.
  store->remove({kSignInService, "demo#1"}).value();
  EXPECT_EQ(read_credential("demo").value(), std::nullopt);
  // Piece 1 is already gone, yet the head still says three. Deleting has to carry on past the gap
  // to reach piece 2.
  delete_credential("demo");
  EXPECT_FALSE(peek("demo"));
  EXPECT_FALSE(peek("demo#0"));
  EXPECT_FALSE(peek("demo#2"));
}

TEST_F(CredentialStoreTest, FailuresKeepTheirSentences) {
  // Without a service, reading and writing give the same fixed sentence. A locked store gives one
  // sentence for each, with the reason after the colon.
  store->set_mode(MemorySecretStore::Mode::NoService);
  EXPECT_EQ(read_credential("demo").error().message, "Could not access the system credential store.");
  EXPECT_EQ(write_credential("demo", "t").error().message, "Could not access the system credential store.");
  store->set_mode(MemorySecretStore::Mode::Locked);
  EXPECT_TRUE(read_credential("demo").error().message.starts_with("The system credential store is unavailable: "));
  EXPECT_TRUE(
      write_credential("demo", "t").error().message.starts_with("Could not save the sign-in in the system credential store: "));
  // Deleting while the head cannot be read still removes every piece a head could name.
  store->set_mode(MemorySecretStore::Mode::Available);
  ASSERT_TRUE(write_credential("demo", std::string(1500, 'x')));
  // Overwrites the head behind the back of the credential functions, so it no longer tells how
  // many pieces exist.
  store->write({kSignInService, "demo"}, "l", "garbage").value();
  delete_credential("demo");
  EXPECT_FALSE(peek("demo"));
  EXPECT_TRUE(peek("demo#0"));  // an unrecognised head names no pieces
  store->set_writes_fail(true);
  EXPECT_TRUE(write_credential("x", "t").error().message.starts_with("Could not save the sign-in"));
}

// The well-known part goes between the host and the path. A trailing slash, the query and the
// fragment are dropped: "/api/mcp/?x=1" becomes the suffix "/api/mcp".
TEST(Discovery, WellKnownAddresses) {
  struct Case {
    const char *url, *well_known, *origin;
  } cases[] = {{"S://A", "S://A/.well-known/oauth-protected-resource", "S://A"},
               {"S://A/mcp", "S://A/.well-known/oauth-protected-resource/mcp", "S://A"},
               {"S://A/api/mcp/?x=1", "S://A/.well-known/oauth-protected-resource/api/mcp", "S://A"},
               {"S://A/t#f", "S://A/.well-known/oauth-protected-resource/t", "S://A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(well_known_url(c.url, "oauth-protected-resource"), c.well_known) << c.url;
    EXPECT_EQ(server_origin(c.url), c.origin) << c.url;
  }
  // An address without "://" has no host to insert after, so both functions return nothing.
  EXPECT_FALSE(well_known_url("no-scheme", "x"));
  EXPECT_FALSE(server_origin("no-scheme"));
  // Keeps the position and the words "syntax error" and drops the parser's "last read" excerpt,
  // because that excerpt can quote a token from the answer.
  EXPECT_EQ(json_read_failure("[json.exception.parse_error.101] parse error at line 1, column 3: syntax error; last read: 'secret'"),
            "Failed to read JSON: syntax error at line 1, column 3");
}

// A loopback authorization server and MCP server over HTTPS, the test CA trusted.
class OAuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = test::TestCertificates::make();
    // The sign-in code reads the trusted CA and the proxies from the environment, so these are set
    // before any request. ScopedEnv objects live as long as the fixture, and a proxy set on the
    // machine cannot catch the loopback requests.
    ca = std::make_unique<test::ScopedEnv>("NODE_EXTRA_CA_CERTS", certs->ca_cert.string());
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      proxies.push_back(std::make_unique<test::ScopedEnv>(v, std::nullopt));
    server = std::make_unique<test::LoopbackHttpServer>([this](const test::SeenRequest& r) { return route(r); },
                                                       certs.get());
    base = server->base_url();
  }
  test::Reply route(const test::SeenRequest& r) {
    // The lock is held while the reply function runs. A function that waits therefore holds up
    // every other request, and one that called on() would deadlock.
    std::unique_lock lock(mutex);
    auto it = replies.find(r.method + " " + r.path.substr(0, r.path.find('?')));
    // An address nobody registered answers 404, which is how the tests make a discovery step fail.
    if (it == replies.end()) return {404, R"({"error":"nope"})"};
    auto reply = it->second(r);
    return reply;
  }
  // Replaces an earlier reply for the same "METHOD /path" key, so a test can change the server's
  // behaviour between two calls. The key has no query part.
  void on(const std::string& key, std::function<test::Reply(const test::SeenRequest&)> f) {
    std::lock_guard lock(mutex);
    replies[key] = std::move(f);
  }
  void on(const std::string& key, test::Reply reply) {
    on(key, [reply](const test::SeenRequest&) { return reply; });
  }
  std::vector<test::SeenRequest> seen(const std::string& path) {
    std::vector<test::SeenRequest> out;
    for (auto& r : server->seen())
      if (r.path.starts_with(path)) out.push_back(r);
    return out;
  }
  // Passing false changes just the registration endpoint to plain http, to show that one insecure
  // endpoint is enough to refuse the service.
  void serve_authorization_server(bool https_registration = true) {
    on("GET /.well-known/oauth-authorization-server",
       test::Reply{200, nlohmann::json{{"authorization_endpoint", base + "/authorize"},
                                       {"token_endpoint", base + "/token"},
                                       {"registration_endpoint",
                                        https_registration ? base + "/register" : "http://127.0.0.1:1/register"}}
                            .dump()});
  }

  std::unique_ptr<test::TestCertificates> certs;
  std::unique_ptr<test::ScopedEnv> ca;
  std::vector<std::unique_ptr<test::ScopedEnv>> proxies;
  std::unique_ptr<test::LoopbackHttpServer> server;
  std::string base;
  std::mutex mutex;
  std::map<std::string, std::function<test::Reply(const test::SeenRequest&)>> replies;
};

TEST_F(OAuthServerTest, DiscoveryFollowsTheHintAndChecksTheResource) {
  on("POST /mcp", test::Reply{401, "", "text/plain",
                              {{"WWW-Authenticate", "Bearer resource_metadata=\"" + base + "/meta/prm\""}}});
  // The hinted document names another resource: it is not used, the search moves on.
  on("GET /meta/prm", test::Reply{200, nlohmann::json{{"resource", "https://elsewhere.example/mcp"}}.dump()});
  on("GET /.well-known/oauth-protected-resource/mcp",
     test::Reply{200, nlohmann::json{{"resource", base + "/"},
                                     {"authorization_servers", {base + "/"}},
                                     {"scopes_supported", {"a", 5, "b"}}}
                          .dump()});
  serve_authorization_server();
  auto m = discover_oauth_metadata(base + "/mcp");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->resource, base + "/");
  EXPECT_EQ(m->scope, "a b");
  EXPECT_EQ(m->token_endpoint, base + "/token");
  EXPECT_EQ(m->registration_endpoint, base + "/register");
  auto init = seen("/mcp");
  // The server is probed once. Its 401 supplies the hint, and the later search does not ask it
  // again.
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].body,
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Quillmere","version":"0.4.3"},"protocolVersion":"2025-06-18"}})");
  // The hinted document is fetched once even though its content is then turned down.
  EXPECT_EQ(seen("/meta/prm").size(), 1u);
}

TEST_F(OAuthServerTest, DiscoveryFailures) {
  // Plain http to another host: the bearer would travel in clear; nothing is asked.
  EXPECT_EQ(discover_oauth_metadata("http://mcp.invalid/mcp").error().message, kInsecureSignIn);
  EXPECT_EQ(discover_oauth_metadata("not a url").error().message, "The request address is not a valid URL.");
  // Nothing is registered on the server yet, so each lookup meets a 404 and discovery runs out of
  // addresses.
  EXPECT_EQ(discover_oauth_metadata(base + "/mcp").error().message, "The plugin's sign-in service could not be found");
  serve_authorization_server(false);
  EXPECT_EQ(discover_oauth_metadata(base + "/mcp").error().message, kInsecureSignIn);
  // Each on() replaces the well-known document. The "x" beside the tested gap is no valid address,
  // so the absent endpoint is reported before the present one is judged.
  on("GET /.well-known/oauth-authorization-server", test::Reply{200, R"({"token_endpoint":"x"})"});
  EXPECT_EQ(discover_oauth_metadata(base + "/mcp").error().message, "The plugin has no sign-in page");
  on("GET /.well-known/oauth-authorization-server", test::Reply{200, R"({"authorization_endpoint":"x"})"});
  EXPECT_EQ(discover_oauth_metadata(base + "/mcp").error().message, "The plugin has no token endpoint");
  // A plain-http loopback server has only http well-known candidates and an http origin.
  EXPECT_EQ(discover_oauth_metadata("http://127.0.0.1:1/mcp").error().message, kInsecureSignIn);
}

TEST_F(OAuthServerTest, Registration) {
  OAuthMetadata m{.resource = "r", .authorization_endpoint = base + "/authorize", .token_endpoint = base + "/token",
                  .registration_endpoint = base + "/register", .scope = std::nullopt};
  on("POST /register", test::Reply{201, R"({"client_id":"c1","client_secret":"s 1"})"});
  auto c = register_oauth_client(m, "http://127.0.0.1:9/callback");
  ASSERT_TRUE(c) << c.error().message;
  // The answer has a secret but names no method, and the client then counts as
  // client_secret_basic, although the request asked for "none".
  EXPECT_EQ(*c, (SignInClient{"c1", "s 1", "client_secret_basic"}));
  EXPECT_EQ(seen("/register")[0].body,
            R"({"application_type":"native","client_name":"Quillmere","grant_types":["authorization_code","refresh_token"],"redirect_uris":["http://127.0.0.1:9/callback"],"response_types":["code"],"token_endpoint_auth_method":"none"})");
  // An empty error means that registration succeeds. Messages carry the address and status or the
  // position of the syntax error, not the words of the answer: "not json" fails at column 2, where
  // "null" would need a 'u'.
  struct Case {
    test::Reply reply;
    std::string error;
  } cases[] = {
      {{200, R"({"client_id":"c2","token_endpoint_auth_method":"private_key_jwt"})"}, ""},
      {{400, R"({"error":"invalid_redirect_uri","error_description":"secret words"})"},
       "The plugin refused to register Quillmere: " + base + "/register: status code 400"},
      {{302, "", "text/plain", {{"Location", base + "/elsewhere"}}},
       "The plugin refused to register Quillmere: " + base + "/register: status code 302"},
      {{200, "not json secret"}, "Failed to read JSON: syntax error at line 1, column 2"},
      {{200, R"({"client_id":5})"}, "The plugin returned no client id"},
  };
  for (const auto& k : cases) {
    on("POST /register", k.reply);
    auto got = register_oauth_client(m, "http://127.0.0.1:9/callback");
    if (k.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->auth_method, "private_key_jwt");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, k.error);
    }
  }
  // The redirect was reported as a failure and not followed, so its target saw no request.
  EXPECT_TRUE(seen("/elsewhere").empty());
  m.registration_endpoint.reset();
  EXPECT_EQ(register_oauth_client(m, "x").error().message, "This plugin does not let apps register for sign-in");
}

TEST_F(OAuthServerTest, TokenRequests) {
  // The spaces show that id and secret are percent-encoded before they are joined and put into
  // base64: "c 1" and "s 1" become "c%201:s%201".
  SignInClient basic{"c 1", "s 1", "client_secret_basic"};
  on("POST /token", test::Reply{200, R"({"access_token":"A","refresh_token":"R","expires_in":3600})"});
  auto ok = request_token(base + "/token", basic, {{"grant_type", "refresh_token"}, {"refresh_token", "R0"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token, "A");
  EXPECT_EQ(ok->expires_in, 3600u);
  auto first = seen("/token").back();
  EXPECT_EQ(first.header("authorization"), "Basic " + base64_encode("c%201:s%201"));
  // With the basic method the client stands in the header, and the body holds nothing but the
  // given parameters.
  EXPECT_EQ(first.body, "grant_type=refresh_token&refresh_token=R0");
  // A lifetime sent as a string is ignored and does not fail the request; the token then has no
  // known expiry.
  on("POST /token", test::Reply{200, R"({"access_token":"A","expires_in":"3600"})"});
  auto post = request_token(base + "/token", SignInClient{"c", std::nullopt, "client_secret_post"}, {{"a", "b"}});
  ASSERT_TRUE(post);
  EXPECT_FALSE(post->expires_in);
  EXPECT_FALSE(post->refresh_token);
  // Without a secret the post method adds the client id alone.
  EXPECT_EQ(seen("/token").back().body, "a=b&client_id=c");

  // The rejected flag tells the cache to forget the sign-in, so it must not be set lightly. Here
  // invalid_grant with 400 and invalid_client with 401 set it, while the same invalid_grant with
  // 403, slow_down or a server error does not. The message prefers error_description, then error,
  // and otherwise ends empty.
  struct Case {
    test::Reply reply;
    bool rejected;
    std::string message;
  } cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, true, "The plugin refused the sign-in (400): invalid_grant"},
      {{401, R"({"error":"invalid_client","error_description":"gone"})"}, true, "The plugin refused the sign-in (401): gone"},
      {{403, R"({"error":"invalid_grant"})"}, false, "The plugin refused the sign-in (403): invalid_grant"},
      {{400, R"({"error":"slow_down"})"}, false, "The plugin refused the sign-in (400): slow_down"},
      {{500, "oops"}, false, "The plugin refused the sign-in (500): "},
      {{200, R"({"token_type":"bearer"})"}, false, "The plugin returned no access token"},
      {{307, "", "text/plain", {{"Location", base + "/token2"}}}, false,
       "Could not reach the plugin's sign-in service: " + base + "/token: status code 307"},
  };
  for (const auto& k : cases) {
    on("POST /token", k.reply);
    auto got = request_token(base + "/token", basic, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rejected, k.rejected) << k.message;
    EXPECT_EQ(got.error().message, k.message);
  }
  // A followed redirect would have carried the client's credentials to another address.
  EXPECT_TRUE(seen("/token2").empty());
  auto unreachable = request_token("https://127.0.0.1:1/token", basic, {});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with(
      "Could not reach the plugin's sign-in service: https://127.0.0.1:1/token: Connection Failed"))
      << unreachable.error().message;
}

// Cache, store and clock belong to the process, so each is replaced or emptied before a test and
// again after it. The clock function captures the fixture and must be removed while the fixture
// still exists.
class SignInCacheTest : public OAuthServerTest {
 protected:
  void SetUp() override {
    OAuthServerTest::SetUp();
    reset_sign_in_cache_for_tests();
    set_credential_backend(store);
    set_sign_in_clock([this] { return now.load(); });
  }
  void TearDown() override {
    set_sign_in_clock(nullptr);
    set_credential_backend(nullptr);
    reset_sign_in_cache_for_tests();
  }
  SignIn record(std::optional<std::uint64_t> expires_at) {
    SignIn r = sample_record();
    r.token_endpoint = base + "/token";
    r.expires_at = expires_at;
    return r;
  }
  // Reads the store and not the cache, which lets a test tell what was saved from what is merely
  // remembered.
  std::optional<SignIn> stored(const std::string& id) {
    auto text = read_credential(id);
    if (!text || !*text) return std::nullopt;
    auto parsed = parse_sign_in(**text);
    return parsed ? std::optional<SignIn>(*parsed) : std::nullopt;
  }
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  // Atomic because the refresh threads read the clock too.
  std::atomic<std::uint64_t> now{1000000};
};

TEST_F(SignInCacheTest, StoresWithoutAccessTokenAndHandsOutFreshOnes) {
  // store_sign_in has three outcomes: monostate when it was saved, Stale when the sign-in changed
  // meanwhile, and Error when the store failed.
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store_sign_in("demo", record(now + 100), std::nullopt)));
  auto kept = stored("demo");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->access_token);
  EXPECT_FALSE(kept->expires_at);
  // 100 seconds before its expiry the token is still handed out without a request. The next test
  // shows that 60 seconds are too few.
  EXPECT_EQ(refresh_sign_in("demo", "Demo").value(), "a1");
  EXPECT_TRUE(seen("/token").empty());
  // Without a refresh token the access token is stored too.
  SignIn plain = record(std::nullopt);
  // With no refresh token the access token is all there is, so leaving it out of the store would
  // lose the sign-in at the end of the run.
  plain.refresh_token.reset();
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store_sign_in("plain", plain, std::nullopt)));
  EXPECT_EQ(stored("plain")->access_token, "a1");
  EXPECT_EQ(refresh_sign_in("plain", "Plain").value(), "a1");  // no expiry: for ever
}

TEST_F(SignInCacheTest, TwoRefreshersMakeOneRequestAndRotate) {
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store_sign_in("demo", record(now + 60), std::nullopt)));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the answer back until the test releases it, so that the second caller can arrive while
  // the first request is still open.
  on("POST /token", [released](const test::SeenRequest&) {
    released.wait();
    return test::Reply{200, R"({"access_token":"a2","refresh_token":"r2","expires_in":3600})"};
  });
  auto one = std::async(std::launch::async, [] { return refresh_sign_in("demo", "Demo"); });
  auto two = std::async(std::launch::async, [] { return refresh_sign_in("demo", "Demo"); });
  // Waits until the server has seen a request. A second caller that comes late finds "a2" in the
  // cache, so one request is right in either order.
  ASSERT_TRUE(test::wait_until([&] { return !seen("/token").empty(); }));
  release.set_value();
  EXPECT_EQ(one.get().value(), "a2");
  EXPECT_EQ(two.get().value(), "a2");
  auto requests = seen("/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&refresh_token=r1&resource=https%3A%2F%2Fmcp.example%2Fmcp&client_id=cid");
  EXPECT_EQ(stored("demo")->refresh_token, "r2");
  // The lifetime is added to the clock at the refresh: 1000000 + 3600 = 1003600.
  EXPECT_EQ(load_sign_in("demo").record->expires_at, now + 3600);
  // A refused token is dropped; the next call refreshes (no refresh token in the answer keeps r2).
  on("POST /token", test::Reply{200, R"({"access_token":"a3"})"});
  // The named token is not the cached one, so nothing is dropped and "a2" is still handed out.
  expire_cached_token("demo", "not-it");
  EXPECT_EQ(refresh_sign_in("demo", "Demo").value(), "a2");
  expire_cached_token("demo", "a2");
  EXPECT_EQ(refresh_sign_in("demo", "Demo").value(), "a3");
  EXPECT_EQ(load_sign_in("demo").record->refresh_token, "r2");
  // The answer gave no lifetime, and the old expiry must not be carried over to the new token.
  EXPECT_FALSE(load_sign_in("demo").record->expires_at);
  // An older refused token after the sign-in moved on changes nothing.
  forget_rejected_sign_in("demo", "a2");
  EXPECT_TRUE(load_sign_in("demo").record);
  forget_rejected_sign_in("demo", "a3");
  EXPECT_FALSE(load_sign_in("demo").record);
  EXPECT_FALSE(store->peek({kSignInService, "demo"}));
}

TEST_F(SignInCacheTest, AForgetDuringARefreshWins) {
  // An expiry of 0 lies far behind the clock's 1000000, so the next call has to refresh.
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store_sign_in("demo", record(0), std::nullopt)));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  on("POST /token", [released](const test::SeenRequest&) {
    released.wait();
    return test::Reply{200, R"({"access_token":"a2","refresh_token":"r2"})"};
  });
  auto refresh = std::async(std::launch::async, [] { return refresh_sign_in("demo", "Demo"); });
  ASSERT_TRUE(test::wait_until([&] { return !seen("/token").empty(); }));
  // Forgetting works while the request is open and does not wait for it. The answer released next
  // belongs to a sign-in that no longer exists, so it must be neither cached nor stored.
  forget_sign_in("demo");
  release.set_value();
  EXPECT_EQ(refresh.get().error().message, "Sign in to Demo again in Settings \u25B8 Plugins.");
  EXPECT_FALSE(load_sign_in("demo").record);
  EXPECT_FALSE(store->peek({kSignInService, "demo"}));
  // Counts the whole store, so a piece left without its head would show up as well.
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(SignInCacheTest, RefusedUnreachableAndInsecureRefreshes) {
  const std::string again = "Sign in to Demo again in Settings \u25B8 Plugins.";
  // A plug-in that never signed in gets the same advice as one whose sign-in was refused.
  EXPECT_EQ(refresh_sign_in("none", "Demo").error().message, again);
  // Unreachable: the message, and the sign-in stays.
  SignIn r = record(0);
  r.token_endpoint = "https://127.0.0.1:1/token";
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store_sign_in("demo", r, std::nullopt)));
  // A network failure says nothing about the refresh token, so the sign-in is kept and a later
  // call can try again.
  EXPECT_TRUE(refresh_sign_in("demo", "Demo").error().message.starts_with("Could not reach"));
  EXPECT_TRUE(load_sign_in("demo").record);
  // A plain-http endpoint is never posted to.
  r.token_endpoint = "http://127.0.0.1:1/token";
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store_sign_in("demo", r, std::nullopt)));
  EXPECT_EQ(refresh_sign_in("demo", "Demo").error().message, again);
  // An insecure endpoint in the record cannot become usable by waiting, so this record is
  // forgotten, unlike the unreachable one.
  EXPECT_FALSE(load_sign_in("demo").record);
  // Rejected: forgotten.
  on("POST /token", test::Reply{400, R"({"error":"invalid_grant"})"});
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store_sign_in("demo", record(0), std::nullopt)));
  EXPECT_EQ(refresh_sign_in("demo", "Demo").error().message, again);
  EXPECT_FALSE(load_sign_in("demo").record);
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(SignInCacheTest, ConditionalStoresAndFailingStore) {
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store_sign_in("demo", record(5), std::nullopt)));
  // The generation stands for the state that was loaded. Forgetting changes it, so a store made on
  // the strength of the old one is refused and cannot bring the sign-in back.
  auto g = load_sign_in("demo").generation;
  forget_sign_in("demo");
  EXPECT_TRUE(std::holds_alternative<Stale>(store_sign_in("demo", record(6), g)));
  EXPECT_FALSE(load_sign_in("demo").record);
  // A store that cannot be read is asked again on every load, and counts as not signed in.
  reset_sign_in_cache_for_tests();
  store->set_mode(MemorySecretStore::Mode::NoService);
  EXPECT_FALSE(load_sign_in("x").record);
  store->set_mode(MemorySecretStore::Mode::Available);
  // Written straight to the store, past the cache. The load below finds it, which proves that the
  // failed read was not remembered as "not signed in".
  ASSERT_TRUE(write_credential("x", write_sign_in(record(std::nullopt))));
  EXPECT_TRUE(load_sign_in("x").record);
  // A failing write keeps the new record in the cache.
  store->set_writes_fail(true);
  auto failed = store_sign_in("y", record(std::nullopt), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Error>(failed));
  // The caller learns of the failure, yet the sign-in stays usable for the rest of the run.
  EXPECT_TRUE(load_sign_in("y").record);
}

// The callback listener, driven by raw requests.
class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_sign_in_listener();
    ASSERT_TRUE(opened) << opened.error().message;
    listener = std::move(*opened);
    // The listener picks its own port, so the Host value its requests must carry is built from
    // that.
    host = "127.0.0.1:" + std::to_string(listener.port);
  }
  // Runs the wait on its own thread while the test plays the browser. A future from std::async
  // blocks in its destructor, so each wait must be ended by a code, a refusal, the cancel flag or
  // the limit.
  std::future<Result<CallbackCode>> start(CallbackTimings t = {}) {
    return std::async(std::launch::async,
                      [this, t] { return wait_for_sign_in_callback(listener, "st", "Demo", cancelled, t); });
  }
  std::string get(const std::string& target, std::string host_header = "") {
    if (host_header.empty()) host_header = host;
    return test::http_exchange(listener.port, "GET " + target + " HTTP/1.1\r\nHost: " + host_header + "\r\n\r\n");
  }
  // A request for `target` on a new connection, left open for its answer.
  ::testing::AssertionResult send_get(const std::string& target, UniqueFd& connection) {
    // A helper that reads the answer would hang here: the answer to a real callback is written
    // later, by finish_sign_in_page, from the test's own thread.
    auto fd = platform::tcp_connect_loopback(listener.port);
    if (!fd) return ::testing::AssertionFailure() << "connect: " << fd.error().message;
    connection = std::move(*fd);
    if (!platform::send_all_until(connection.get(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                                  std::chrono::steady_clock::now() + std::chrono::seconds(5)))
      return ::testing::AssertionFailure() << "the request could not be sent";
    return ::testing::AssertionSuccess();
  }
  SignInListener listener;
  std::string host;
  std::atomic<bool> cancelled{false};
};

TEST_F(CallbackTest, AnswersEachRequestAndEndsWithTheCode) {
  auto wait = start();
  // The path is right but there is no query at all, so this counts as an unknown page. The wait
  // goes on after this answer and after each of the next ones.
  EXPECT_TRUE(get("/callback").starts_with("HTTP/1.1 404 Not Found"));
  EXPECT_TRUE(get("/favicon.ico").starts_with("HTTP/1.1 404 Not Found"));
  // Another name for this address (DNS rebinding) gets nothing.
  EXPECT_TRUE(get("/callback?state=st&code=c", "evil.example:" + std::to_string(listener.port)).starts_with("HTTP/1.1 404"));
  // The state is checked before the error. An answer with a foreign state cannot end the sign-in,
  // not even by claiming a refusal.
  std::string expired = get("/callback?state=other&error=access_denied");
  EXPECT_TRUE(expired.starts_with("HTTP/1.1 400 Bad Request")) << expired;
  EXPECT_NE(expired.find("This sign-in link has expired. Start again from Quillmere."), std::string::npos);
  EXPECT_NE(expired.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'"), std::string::npos);
  // State is right, but there is neither a code nor an error to act on. The page says so and the
  // listener keeps waiting.
  EXPECT_NE(get("/callback?state=st").find("The sign-in answer was incomplete."), std::string::npos);
  UniqueFd fd;
  ASSERT_TRUE(send_get("/callback?code=a%2Bb+c&state=st", fd));
  auto got = wait.get();
  ASSERT_TRUE(got) << got.error().message;
  // The value is decoded as a form: %2B gives '+', while a plain '+' gives a space.
  EXPECT_EQ(got->code, "a+b c");
  // The open connection comes back together with the code, so the page can report how the rest of
  // the sign-in went. The text is escaped, because a plug-in's name may contain markup.
  finish_sign_in_page(std::move(got->connection), "Signed in to <Demo> & co.");
  std::string page = test::read_all_within(fd.get(), std::chrono::seconds(10));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK"));
  EXPECT_NE(page.find("<p>Signed in to &lt;Demo&gt; &amp; co.</p>"), std::string::npos) << page;
}

// Local connections that send nothing or one byte, more of them than the
// listener keeps waiting, do not shut the browser's real callback out.
TEST_F(CallbackTest, TheRealCallbackGetsThroughAFloodOfIdleConnections) {
  auto wait = start({.limit = std::chrono::seconds(20)});
  // Holds the connections open through the test; closing them would free their places and prove
  // nothing.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 100; ++i) {
    auto fd = platform::tcp_connect_loopback(listener.port);
    ASSERT_TRUE(fd);
    // Every second connection sends one byte, so both kinds of idle peer are present: silent ones
    // and ones with a request just begun.
    if (i % 2) {
      ASSERT_TRUE(platform::send_all_until(fd->get(), "G", std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    }
    idle.push_back(std::move(*fd));
  }
  UniqueFd fd;
  ASSERT_TRUE(send_get("/callback?code=real&state=st", fd));
  auto got = wait.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->code, "real");
}

// A local process that keeps connecting and idling, far more often than the
// listener keeps connections waiting, never pushes out the browser's callback
// while its request is on its way; and a callback whose head ends in bare LFs
// is taken at once.
TEST_F(CallbackTest, IdlePeersNeverPushOutTheRealCallback) {
  auto wait = start({.limit = std::chrono::seconds(60)});
  std::atomic<bool> stop{false};
  std::atomic<size_t> made{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t)
    flood.emplace_back([&] {
      // A ring of 64 per thread, 256 in all. Storing a new connection closes the one it replaces,
      // so the flood keeps moving without using up file descriptors.
      std::vector<UniqueFd> held(64);
      for (size_t i = 0; !stop; ++i) {
        // The short limit keeps a thread from hanging when the listener's queue is full, so it
        // sees the stop flag soon.
        auto fd = platform::tcp_connect_loopback_within(listener.port, std::chrono::milliseconds(200));
        if (!fd) continue;
        if (i % 2) (void)platform::send_all_until(fd->get(), "G", std::chrono::steady_clock::now() + std::chrono::seconds(1));
        held[i % held.size()] = std::move(*fd);
        ++made;
      }
    });
  auto flood_passes = [&] {
    size_t from = made.load();
    // 512 new connections are twice what the four rings hold, so the listener has met a full
    // change of idle peers.
    return test::wait_until([&] { return made.load() >= from + 512; }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(flood_passes());
  auto fd = platform::tcp_connect_loopback(listener.port);
  ASSERT_TRUE(fd);
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  // Sends the request line alone and then lets another 512 connections pass. The half-sent
  // callback has to keep its place through them.
  ASSERT_TRUE(platform::send_all_until(fd->get(), "GET /callback?code=real&state=st HTTP/1.1\n", soon()));
  ASSERT_TRUE(flood_passes());
  // The head ends in "\n\r\n", a mix of both line endings, which must count as complete without
  // waiting for more bytes.
  ASSERT_TRUE(platform::send_all_until(fd->get(), "Host: " + host + "\n\r\n", soon()));
  auto got = wait.get();
  // The flood runs until the wait is over; the threads are then joined, because they use variables
  // of this function.
  stop = true;
  for (auto& t : flood) t.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->code, "real");
}

TEST_F(CallbackTest, ServiceRefusalCancelAndTimeOut) {
  auto wait = start();
  // With the right state a refusal does end the wait. Page and returned error carry the same
  // sentence, with the '+' in the description read as a space.
  std::string page = get("/callback?state=st&error=access_denied&error_description=Not+today");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK"));
  EXPECT_NE(page.find("Demo did not sign you in: Not today"), std::string::npos);
  EXPECT_EQ(wait.get().error().message, "Demo did not sign you in: Not today");

  auto cancelled_wait = start();
  auto started = std::chrono::steady_clock::now();
  // The waiting thread polls this flag, so it must return within half a second although no
  // connection arrives.
  cancelled = true;
  EXPECT_EQ(cancelled_wait.get().error().message, "Sign-in was cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  // The flag is shared by the waits of this fixture; left set, it would end the next one as
  // cancelled before its limit.
  cancelled = false;

  // No request is made, so the 200 ms limit ends the wait. The poll interval is shortened to 20 ms
  // to fit well inside it.
  auto timed = start({.limit = std::chrono::milliseconds(200), .poll = std::chrono::milliseconds(20)});
  EXPECT_EQ(timed.get().error().message, "Signing in to Demo took too long. Try again.");
}

}  // namespace
}  // namespace qm::plugins
