#pragma once
// Sends requests with libcurl using the settings of build_http_agent. On every
// handle: the proxy is set explicitly (empty for none) and NOPROXY to "", so
// libcurl's own reading of the proxy variables never decides; http and https
// only; TLS 1.2 or newer; extra roots added to the default store (never in
// place of it).
//
// Redirects are never followed by libcurl. With max_redirects > 0 our own loop
// follows them: every hop must be https, gets settings made anew by
// build_http_agent, and loses its Authorization header. With 0 a 3xx is the answer.
//
// Failures before any status arrived are one of the kinds below with the
// texts the page shows; a status of 400 or more is an answer, not a failure,
// except a proxy's 407, which is the kind ProxyAuth.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/http_agent.h"

namespace qm::agent {

enum class HttpFailureKind {
  BadUrl,
  UnknownScheme,
  DnsFailed,
  InsecureRequest,
  ConnectionFailed,
  TooManyRedirects,
  BadStatus,
  BadHeader,
  NetworkError,
  MalformedProxy,
  ProxyConnectFailed,
  ProxyAuth,
  HttpStatus,
  Setup,  // build_http_agent refused a redirect hop; the detail is its sentence
};

// "Bad URL", "Dns Failed", "Connection Failed", ... (Setup: empty).
std::string_view failure_kind_text(HttpFailureKind kind);
// The kind libcurl's result stands for. `via_proxy`: a proxy was in use, so a
// failed connection is the proxy's. `connect_code`: the proxy's answer to CONNECT (0 if none).
HttpFailureKind failure_kind_for(int curl_code, bool via_proxy, long connect_code);

struct HttpFailure {
  HttpFailureKind kind;
  std::string detail;  // libcurl's words, for logs; never holds a header value
  std::string text() const;  // the kind's text, or for Setup the detail
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // A name ending in ':' (with any value) takes out a header libcurl adds itself.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> body = {};
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last hop, names lower-cased
  std::string body;
  bool body_over_cap = false;  // the body was longer than the cap; `body` holds its first cap bytes
  std::string url;             // the URL that answered
  std::optional<std::string> redirected_from;  // the first URL, when redirects were followed
  std::optional<std::string> header(std::string_view lower_name) const;
};

// Easy handles kept for a caller that holds a session (their connections stay
// open), and its idle plain connections to loopback servers (see http_send).
class HttpHandlePool {
 public:
  HttpHandlePool() = default;
  ~HttpHandlePool();
  HttpHandlePool(const HttpHandlePool&) = delete;
  void* acquire();
  void release(void* handle);
  // An idle connection to `origin` ("host:port"), or -1; the caller owns it.
  int take_connection(const std::string& origin);
  // Keeps a connection whose last answer was read to its end (closes it when enough are kept).
  void keep_connection(const std::string& origin, int fd);
  // Whether the last plain answer began to come within the short watch (see
  // http_send): only then does the next one watch for it before sleeping.
  std::atomic<bool> answers_quickly{true};

 private:
  std::mutex mutex_;
  std::vector<void*> idle_;
  std::vector<std::pair<std::string, int>> idle_connections_;
};

struct HttpCallOptions {
  std::size_t body_cap = 8 * 1024 * 1024;
  // When set, body bytes go here instead of into the response (the cap still
  // counts); answering false stops reading.
  std::function<bool(std::string_view chunk)> on_body = {};
  HttpHandlePool* pool = nullptr;
  // An answer of 400 or more is taken without reading its body.
  bool skip_error_bodies = false;
};

// Sends the request with `settings` (from build_http_agent for request.url,
// with the caller's limits set).
//
// With a pool, a plain http request that goes straight (no proxy) to a
// loopback IPv4 address is written and read here on a kept connection, not by
// libcurl: on loopback, libcurl's set-up of each transfer costs more than the
// whole exchange. Its answer is the one libcurl would give (status, headers,
// Content-Length, chunked or read-to-close bodies, the cap, skipped error
// bodies, the time limits); a kept connection the server has closed meanwhile
// is replaced once, before any byte of the answer. While the pool's server
// answers within 100 us, the first read watches for the answer that long
// before it sleeps (a busy-wait bounded per request, stopped by one slower
// answer).
std::expected<HttpResponse, HttpFailure> http_send(const HttpAgentSettings& settings, HttpRequest request,
                                                   const HttpCallOptions& options = {});

}  // namespace qm::agent
