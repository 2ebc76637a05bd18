#pragma once
// The wire of the program's loopback HTTP servers: exactly one HTTP/1.1 request
// per connection, read under one deadline and fixed size limits, answered with
// one response that closes the connection. Nothing here knows routes,
// authorisation or JSON.
//
// Limits: one 8192-byte read buffer; 10 s for the whole request (every read
// waits only for the time left until then, so a client that trickles bytes
// cannot hold a thread longer); at most 16384 bytes of head; a body of at most
// 4 MiB, announced by Content-Length (no chunked bodies); 30 s to write the answer.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qm::plugins {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string target;  // as sent: not decoded, not checked; may be empty
  HttpHeaders headers;  // arrival order, names as sent, both parts trimmed
  std::string body;     // exactly Content-Length bytes
};

inline constexpr size_t kHttpReadBuffer = 8192;
inline constexpr size_t kHttpMaxHead = 16384;
inline constexpr size_t kHttpMaxBody = 4194304;
inline constexpr std::chrono::seconds kHttpRequestDeadline{10};
inline constexpr std::chrono::seconds kHttpWriteTimeout{30};

struct HttpReadOptions {
  std::chrono::steady_clock::duration deadline = kHttpRequestDeadline;  // tests shorten it
};

// Reads one request from a connected blocking stream socket; consumes what it
// read, never writes, never closes. A failure is a short English text
// ("request took too long", "invalid headers", "invalid request line",
// "invalid header", "invalid length", "chunked bodies are not supported",
// "body too large", "stream did not contain valid UTF-8",
// "failed to fill whole buffer", or the system's text of a failed read).
Result<HttpRequest> read_http_request(int fd, const HttpReadOptions& options = {});

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> header_value(const HttpRequest& request, std::string_view name);
std::optional<std::string_view> header_value(const HttpHeaders& headers, std::string_view name);

// Writes "HTTP/1.1 <status>", Content-Length, "Connection: close",
// "X-Content-Type-Options: nosniff", the extra headers in order (one whose
// value holds a CR or LF is left out) and the body. Failures are not reported:
// the caller closes the connection in any case.
void write_http_response(int fd, std::string_view status, const HttpHeaders& headers, std::string_view body);

}  // namespace qm::plugins
