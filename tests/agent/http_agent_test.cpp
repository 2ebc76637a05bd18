#include "agent/http_agent.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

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


// Reads one request (head and Content-Length body) off a connection into
// `request`; false at the end of the stream.
bool read_one_request(int fd, std::string& pending, std::string& request) {
  char chunk[4096];
  for (;;) {
    size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      std::string head = pending.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 17));
      if (pending.size() >= head_end + 4 + length) {
        request = pending.substr(0, head_end + 4 + length);
        pending.erase(0, request.size());
        return true;
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<size_t>(n));
  }
}

// The request's lines with the header names lower-cased, the headers sorted:
// what a server can tell apart.
std::string request_shape(const std::string& request) {
  size_t head_end = request.find("\r\n\r\n");
  std::string head = request.substr(0, head_end);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    lines.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    for (size_t j = 0; j < colon && j < lines[i].size(); ++j)
      lines[i][j] = static_cast<char>(std::tolower(static_cast<unsigned char>(lines[i][j])));
  }
  std::sort(lines.begin() + 1, lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out + "|" + request.substr(head_end + 4);
}

// What a caller sees of one exchange.
std::string outcome_text(const std::expected<HttpResponse, HttpFailure>& r) {
  if (!r) return "failed: " + std::string(failure_kind_text(r.error().kind));
  std::string out = std::to_string(r->status) + (r->body_over_cap ? " over the cap" : "") + "\n";
  for (const auto& [name, value] : r->headers) out += name + "=" + value + "\n";
  return out + "|" + r->body;
}

// A session's kept plain connections to a loopback server answer exactly as
// libcurl does on a connection of its own, and send the same request.
TEST(HttpClient, KeptLoopbackConnectionsAnswerAsLibcurlDoes) {
  CleanEnv clean({});
  struct Case {
    std::string name;
    std::string answer;  // the server's bytes for each request
    bool close_after = false;  // the server closes the connection after answering
    HttpCallOptions options = {};
  };
  HttpCallOptions skip_errors;
  skip_errors.skip_error_bodies = true;
  HttpCallOptions small_cap;
  small_cap.body_cap = 8;
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Spaced:   v  w \t\r\nMcp-Session-Id: s1\r\n\r\nhello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"event stream", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "1a\r\nevent: message\ndata: {\"id\":1}\n\n\r\n0\r\n\r\n"},
      {"to the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", true},
      {"continue first", "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 2\nX-A: b\n\nok"},
      {"no content", "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n"},
      {"error body read", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
      {"error body skipped", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false, skip_errors},
      {"error without body skipped", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, skip_errors},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true},
      {"http 1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", true},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"},
      {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n0123456789ab", false, small_cap},
      {"chunked over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n",
       false, small_cap},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true},
      {"nothing", "", true},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", true},
      {"closed after a kept answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> requests;
    test::LoopbackListener server([&](int fd) {
      std::string pending, request;
      while (read_one_request(fd, pending, request)) {
        {
          std::lock_guard lock(mutex);
          requests.push_back(request);
        }
        if (!c.answer.empty()) (void)!::send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
        if (c.close_after) return;
      }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp?x=1";
    auto settings = build_http_agent(url);
    ASSERT_TRUE(settings);
    settings->max_redirects = 0;
    settings->total_timeout = std::chrono::seconds(20);
    HttpRequest request{.method = "POST",
                        .url = url,
                        .headers = {{"content-type", "application/json"},
                                    {"accept", "application/json, text/event-stream"},
                                    {"mcp-session-id", "s1"},
                                    {"x-empty", ""},
                                    {"Expect:", ""}},
                        .body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"};
    auto by_libcurl = http_send(*settings, request, c.options);
    HttpHandlePool pool;
    HttpCallOptions pooled = c.options;
    pooled.pool = &pool;
    // The second goes over the first's connection when the server kept it.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(outcome_text(http_send(*settings, request, pooled)), outcome_text(by_libcurl));
    }
    std::lock_guard lock(mutex);
    ASSERT_GE(requests.size(), 2u);
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(request_shape(requests[i]), request_shape(requests[0]));
  }
}

// A GET and a POST without caller headers get libcurl's own defaults.
TEST(HttpClient, KeptLoopbackConnectionsSendLibcurlsDefaults) {
  CleanEnv clean({});
  std::mutex mutex;
  std::vector<std::string> requests;
  test::LoopbackListener server([&](int fd) {
    std::string pending, request;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    while (read_one_request(fd, pending, request)) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto settings = build_http_agent(url);
  ASSERT_TRUE(settings);
  for (const HttpRequest& request : {HttpRequest{.method = "GET", .url = url},
                                     HttpRequest{.method = "POST", .url = url + "/a/b?q", .body = "k=v"}}) {
    SCOPED_TRACE(request.method);
    ASSERT_TRUE(http_send(*settings, request));
    HttpHandlePool pool;
    ASSERT_TRUE(http_send(*settings, request, {.pool = &pool}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(request_shape(requests[1]), request_shape(requests[0]));
    requests.clear();
  }
}

// A server that never answers, or is not there: the time limit and the failure are libcurl's.
TEST(HttpClient, KeptLoopbackConnectionsKeepTheLimits) {
  CleanEnv clean({});
  test::LoopbackListener silent([](int fd) {
    char chunk[4096];
    while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
  });
  auto settings = build_http_agent("http://127.0.0.1:" + std::to_string(silent.port()));
  ASSERT_TRUE(settings);
  settings->total_timeout = std::chrono::milliseconds(300);
  HttpHandlePool pool;
  auto waited = http_send(*settings, {.method = "POST", .url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/", .body = "{}"},
                          {.pool = &pool});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, HttpFailureKind::NetworkError);
  auto gone = http_send(*settings, {.method = "POST", .url = "http://127.0.0.1:1/", .body = "{}"}, {.pool = &pool});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, HttpFailureKind::ConnectionFailed);
}

// An answer that starts only after the longest single wait of a read (a
// second) still arrives within the time limit, on the kept connection, and
// the quick answers after it too.
TEST(HttpClient, KeptLoopbackConnectionsWaitPastOneReceive) {
  CleanEnv clean({});
  std::atomic<int> connections{0};
  test::LoopbackListener server([&](int fd) {
    ++connections;
    std::string pending, request;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (int served = 0; read_one_request(fd, pending, request); ++served) {
      if (served == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto settings = build_http_agent(url);
  ASSERT_TRUE(settings);
  settings->total_timeout = std::chrono::seconds(20);
  HttpHandlePool pool;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto start = std::chrono::steady_clock::now();
    auto answered = http_send(*settings, {.method = "POST", .url = url, .body = "{}"}, {.pool = &pool});
    ASSERT_TRUE(answered) << answered.error().detail;
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, "ok");
    if (i == 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
    }
  }
  EXPECT_EQ(connections.load(), 1);
}

}  // namespace
}  // namespace qm::agent
