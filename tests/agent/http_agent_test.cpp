#include "agent/http_agent.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "agent/http_client.h"
#include "support/http_fixtures.h"
#include "support/test_support.h"

namespace qm::agent {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Every variable build_http_agent reads, unset, then the case's own set.
class CleanEnv {
 public:
  explicit CleanEnv(const Env& set) {
    for (const char* n : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "NODE_EXTRA_CA_CERTS"})
      scoped_.push_back(std::make_unique<test::ScopedEnv>(n, std::nullopt));
    for (const auto& [n, v] : set) scoped_.push_back(std::make_unique<test::ScopedEnv>(n, v));
  }

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> scoped_;
};

// The proxy address chosen ("-" for none) or the sentence.
std::string proxy_for(const std::string& url, const Env& env) {
  CleanEnv clean(env);
  auto s = build_http_agent(url);
  if (!s) return s.error().message;
  if (!s->proxy) return "-";
  std::string out = s->proxy->address;
  if (s->proxy->username) out += " " + *s->proxy->username + ":" + s->proxy->password.value_or("");
  return out;
}

TEST(HttpAgent, ProxyChoiceAndBypass) {
  struct Case {
    std::string url;
    Env env;
    std::string expected;
  };
  const std::string mine = "https_proxy must be an http:// proxy address, such as http://proxy.example:8080.";
  const Case cases[] = {
      {"https://a.example/", {}, "-"},
      {"https://a.example/", {{"HTTPS_PROXY", "  "}, {"all_proxy", "p.example:3128"}}, "http://p.example:3128"},
      {"https://a.example/", {{"HTTPS_PROXY", "p.example"}}, "http://p.example:80"},
      {"http://a.example/", {{"HTTPS_PROXY", "p.example"}}, "-"},
      {"http://a.example/", {{"http_proxy", "http://P.Example:81/path?q"}}, "http://p.example:81"},
      {"https://a.example/", {{"https_proxy", "https://p.example"}}, mine},
      {"https://a.example/", {{"HTTPS_PROXY", "socks5://p.example"}},
       "HTTPS_PROXY must be an http:// proxy address, such as http://proxy.example:8080."},
      {"https://a.example/", {{"HTTPS_PROXY", "http://[::1]:8080"}},
       "HTTPS_PROXY: use a host name or IPv4 address for the proxy."},
      {"wss://a.example/", {{"ALL_PROXY", "p.example"}}, "-"},
      {"https://a.example/", {{"HTTPS_PROXY", "http://us%3Aer:pw@p:1"}},
       "HTTPS_PROXY must be an http:// proxy address, such as http://proxy.example:8080."},
      {"https://a.example/", {{"HTTPS_PROXY", "http://user:p%40ss@p:1"}}, "http://p:1 user:p@ss"},
      // Bypass list.
      {"https://api.example.com/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", ".example.com"}}, "-"},
      {"https://example.com/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "*.example.com"}}, "-"},
      {"https://badexample.com/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "example.com"}}, "http://p:80"},
      {"https://a.example:8443/", {{"HTTPS_PROXY", "p"}, {"no_proxy", "x, a.example:1"}}, "-"},
      {"https://10.1.2.3/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "10.0.0.0/8"}}, "-"},
      {"https://ten.example/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p:80"},
      {"https://ten.example/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "ten.example 10.0.0.0/33"}},
       "NO_PROXY entry \"10.0.0.0/33\" is not a valid address range."},
      {"https://127.0.0.1/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "localhost"}}, "http://p:80"},
      {"https://localhost/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "127.0.0.1"}}, "http://p:80"},
      {"https://[::1]:9/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "[::1]:9"}}, "-"},
      {"https://[::1]:9/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "::1"}}, "-"},
      {"https://[fe80::1]/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "fe80::/10"}}, "-"},
      {"https://[fe80::1]/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "[fe80::]/10"}},
       "NO_PROXY entry \"[fe80::]/10\" is not a valid address range."},
      {"https://x/", {{"HTTPS_PROXY", "p"}, {"NO_PROXY", "*"}}, "-"},
      {"not a url", {}, kRequestUrlInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_for(c.url, c.env), c.expected) << c.url;
}

TEST(HttpAgent, ExtraRootCertificates) {
  test::TempDir dir;
  auto certs = test::TestCertificates::make();
  ASSERT_TRUE(certs);
  test::write_text(dir / "key-only.pem", test::read_text(certs->server_key));
  test::write_text(dir / "broken.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  auto sentence = [&](const std::string& path) {
    CleanEnv clean({{"NODE_EXTRA_CA_CERTS", path}});
    auto s = build_http_agent("https://x/");
    return s ? std::string("ok ") + std::to_string(s->extra_roots->der_certificates.size()) : s.error().message;
  };
  EXPECT_EQ(sentence(certs->ca_cert.string()), "ok 1");
  EXPECT_EQ(sentence((dir / "key-only.pem").string()),
            "NODE_EXTRA_CA_CERTS (" + (dir / "key-only.pem").string() + ") holds no PEM certificates.");
  EXPECT_TRUE(sentence((dir / "missing.pem").string()).starts_with("NODE_EXTRA_CA_CERTS (" + (dir / "missing.pem").string() + ") could not be read: "));
  EXPECT_TRUE(sentence((dir / "broken.pem").string()).find(") is not a valid PEM file: ") != std::string::npos)
      << sentence((dir / "broken.pem").string());
  // The proxy is judged first.
  CleanEnv clean({{"NODE_EXTRA_CA_CERTS", (dir / "missing.pem").string()}, {"HTTPS_PROXY", "https://p"}});
  EXPECT_EQ(build_http_agent("https://x/").error().message,
            "HTTPS_PROXY must be an http:// proxy address, such as http://proxy.example:8080.");
}

TEST(HttpAgent, KeyInClear) {
  HttpAgentSettings direct, proxied;
  proxied.proxy = HttpProxy{.address = "http://p:80"};
  EXPECT_FALSE(secret_would_travel_in_clear("https://api.example/v1/models", direct));
  EXPECT_FALSE(secret_would_travel_in_clear("http://127.0.0.1:8080/models", direct));
  EXPECT_FALSE(secret_would_travel_in_clear("http://localhost/models", direct));
  EXPECT_TRUE(secret_would_travel_in_clear("http://localhost/models", proxied));
  EXPECT_TRUE(secret_would_travel_in_clear("http://api.example.test/v1/models", direct));
}

TEST(HttpClient, CurlCodesMapToFailureKinds) {
  struct Case {
    CURLcode code;
    bool proxy;
    long connect;
    std::string text;
  };
  const Case cases[] = {
      {CURLE_URL_MALFORMAT, false, 0, "Bad URL"},
      {CURLE_UNSUPPORTED_PROTOCOL, false, 0, "Unknown Scheme"},
      {CURLE_COULDNT_RESOLVE_HOST, false, 0, "Dns Failed"},
      {CURLE_COULDNT_CONNECT, false, 0, "Connection Failed"},
      {CURLE_PEER_FAILED_VERIFICATION, false, 0, "Connection Failed"},
      {CURLE_SSL_CONNECT_ERROR, false, 0, "Connection Failed"},
      {CURLE_TOO_MANY_REDIRECTS, false, 0, "Too Many Redirects"},
      {CURLE_WEIRD_SERVER_REPLY, false, 0, "Bad Status"},
      {CURLE_BAD_CONTENT_ENCODING, false, 0, "Bad Header"},
      {CURLE_OPERATION_TIMEDOUT, false, 0, "Network Error"},
      {CURLE_RECV_ERROR, false, 0, "Network Error"},
      {CURLE_COULDNT_CONNECT, true, 0, "Proxy failed to connect"},
      {CURLE_COULDNT_RESOLVE_PROXY, true, 0, "Proxy failed to connect"},
      {CURLE_RECV_ERROR, true, 502, "Proxy failed to connect"},
      {CURLE_RECV_ERROR, true, 407, "Provided proxy credentials are incorrect"},
      {CURLE_FTP_WEIRD_PASV_REPLY, false, 0, "HTTP status error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_kind_text(failure_kind_for(c.code, c.proxy, c.connect)), c.text) << c.code;
  EXPECT_EQ(failure_kind_text(HttpFailureKind::InsecureRequest), "Insecure request attempted with https_only set");
  EXPECT_EQ(failure_kind_text(HttpFailureKind::MalformedProxy), "Malformed proxy");
}

TEST(HttpClient, RedirectLoopDropsAuthorizationAndRefusesPlainHops) {
  auto certs = test::TestCertificates::make();
  ASSERT_TRUE(certs);
  CleanEnv clean({{"NODE_EXTRA_CA_CERTS", certs->ca_cert.string()}});
  test::LoopbackHttpServer target([](const test::SeenRequest&) { return test::Reply{.body = "done"}; }, certs.get());
  std::string target_url = target.base_url() + "/final";
  test::LoopbackHttpServer first([&](const test::SeenRequest& r) {
    if (r.path == "/plain") return test::Reply{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/x"}}};
    if (r.path == "/loop") return test::Reply{.status = 307, .headers = {{"Location", "/loop"}}};
    return test::Reply{.status = 302, .headers = {{"Location", target_url}}};
  }, certs.get());

  auto send = [&](const std::string& path, int redirects) {
    auto settings = build_http_agent(first.base_url() + path);
    EXPECT_TRUE(settings);
    settings->max_redirects = redirects;
    return http_send(*settings, {.url = first.base_url() + path, .headers = {{"Authorization", "Bearer k"}}});
  };
  auto followed = send("/go", 5);
  ASSERT_TRUE(followed) << followed.error().detail;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "done");
  EXPECT_EQ(followed->redirected_from, first.base_url() + "/go");
  ASSERT_EQ(target.seen().size(), 1u);
  EXPECT_FALSE(target.seen()[0].header("authorization"));
  EXPECT_EQ(first.seen()[0].header("authorization"), "Bearer k");

  auto kept = send("/go", 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);

  auto plain = send("/plain", 5);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "Insecure request attempted with https_only set");
  auto loop = send("/loop", 3);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "Too Many Redirects");
}

TEST(HttpClient, BodyCap) {
  CleanEnv clean({});
  test::LoopbackHttpServer server([](const test::SeenRequest&) { return test::Reply{.body = std::string(5000, 'x')}; });
  auto settings = build_http_agent(server.base_url());
  ASSERT_TRUE(settings);
  auto capped = http_send(*settings, {.url = server.base_url() + "/"}, {.body_cap = 1000});
  ASSERT_TRUE(capped) << capped.error().detail;
  EXPECT_TRUE(capped->body_over_cap);
  EXPECT_EQ(capped->body.size(), 1000u);
  auto whole = http_send(*settings, {.url = server.base_url() + "/"});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->body_over_cap);
  EXPECT_EQ(whole->body.size(), 5000u);
}

}  // namespace
}  // namespace qm::agent
