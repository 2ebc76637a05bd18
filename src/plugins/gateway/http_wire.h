#pragma once
// The wire of the program's loopback HTTP servers: exactly one HTTP/1.1 request
// per connection, read under one deadline and fixed size limits, answered with
// one response that closes the connection. Nothing here knows routes,
// authorisation or JSON.
//
// Limits: one 8192-byte read buffer; 10 s for the whole request (every read
// waits only for the time left until then, so a client that trickles bytes
// cannot hold a thread longer); at most 16384 bytes of head; a body of at most
// 4 MiB, announced by Content-Length (no chunked bodies), grown as its bytes
// arrive rather than allocated at the announced size; 30 s to write the answer.
//
// Heads are gathered without a thread each (PendingHeads): a peer that
// connects and sends little or nothing costs a descriptor and a few bytes, not
// a server thread, and such a peer makes room for a new one before a request
// that has shown its credential or sent more whole lines of its head.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/socket_wait.h"
#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"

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
// Connections whose heads are still arriving, at most, per server.
inline constexpr size_t kHttpMaxWaitingHeads = 256;
inline constexpr std::chrono::seconds kHttpRequestDeadline{10};
inline constexpr std::chrono::seconds kHttpWriteTimeout{30};
// A connection whose first byte has not come by then is dropped.
inline constexpr std::chrono::seconds kHttpFirstByteDeadline{2};

struct HttpReadOptions {
  std::chrono::steady_clock::duration deadline = kHttpRequestDeadline;  // tests shorten it
  // Bytes of this request already taken from the socket (by PendingHeads).
  std::string_view already_read = {};
  // Asked once the head is read: a request it turns down comes back with an
  // empty body, none of which was read or allocated. Unset: every body is read.
  std::function<bool(const HttpRequest& head)> wants_body = nullptr;
  // Reads nothing from the socket: a request not wholly in `already_read`
  // fails ("incomplete request"). For answering without waiting.
  bool only_already_read = false;
};

// Reads one request from a connected blocking stream socket; consumes what it
// read, never writes, never closes. A failure is a short English text
// ("request took too long", "invalid headers", "invalid request line",
// "invalid header", "invalid length", "chunked bodies are not supported",
// "body too large", "stream did not contain valid UTF-8",
// "failed to fill whole buffer", or the system's text of a failed read).
Result<HttpRequest> read_http_request(int fd, const HttpReadOptions& options = {});

// Connections whose request head is still arriving, watched together on one
// thread. A connection leaves as done once the reader could decide on its
// head: the head is complete, a line of it is one the reader refuses, or it is
// too big (the reader then reports the failure from these bytes alone). It
// leaves as ended when the peer ended it first, or as expired when no byte
// came within the first-byte deadline or the head not within the request
// deadline. At capacity one connection makes room for a new one: first those
// a line showed unwanted, then the one with the fewest whole head lines, the
// oldest among equals. Bytes short of a whole line count for nothing, and no
// connection makes room before it has waited `min_stay` (nor one a line
// showed wanted, ever): until then there is no room, and new connections wait
// in the listener's backlog, where their bytes gather. So a request is not
// pushed out because its first bytes were still on their way when it was
// accepted, however many others come at once.
class PendingHeads {
 public:
  struct Options {
    size_t capacity = kHttpMaxWaitingHeads;
    std::chrono::steady_clock::duration first_byte = kHttpFirstByteDeadline;
    std::chrono::steady_clock::duration deadline = kHttpRequestDeadline;
    // Asked of each whole head line (the request line first) until one gives
    // an answer: 1 when it shows the request is wanted (it carries the
    // server's credential), -1 when it shows it is not, 0 when it says neither.
    std::function<int(std::string_view line, bool request_line)> judge = nullptr;
    // How long a connection not shown wanted or unwanted may wait before it
    // can make room (zero: at once).
    std::chrono::steady_clock::duration min_stay = std::chrono::steady_clock::duration::zero();
  };
  struct Done {
    UniqueFd connection;
    std::string bytes;  // what was read: the head and maybe the start of the body
    bool expired = false;
    bool ended = false;  // the peer ended or failed before its head was complete
    platform::Ipv4Endpoint peer = {};  // as given to add (port 0: not known)
  };

  PendingHeads() = default;
  explicit PendingHeads(Options options) : options_(options) {}

  // Whether a new connection can be taken now (see the class comment).
  bool has_room() const;
  // Takes a connection; one is pushed out if there is no room.
  void add(UniqueFd connection, std::vector<Done>& done, platform::Ipv4Endpoint peer = {});
  // Waits at most `wait` (less when a deadline falls earlier) for bytes on the
  // waiting connections and on `also` (-1: none; the listener); moves the
  // connections that finished into `done`. Answers whether `also` is
  // readable; while there is no room it is not watched and answers false.
  Result<bool> wait(int also, std::chrono::milliseconds wait, std::vector<Done>& done);
  size_t size() const { return waiting_.size(); }

 private:
  struct Waiting {
    UniqueFd connection;
    std::string bytes;
    std::chrono::steady_clock::time_point since;
    platform::Ipv4Endpoint peer;
    size_t scanned = 0;  // where the first line not yet judged starts
    size_t lines = 0;
    uint64_t length = 0;
    signed char standing = 1;  // 0 unwanted, 1 not known, 2 wanted
    bool watched = false;  // in watched_ (a head that came whole at once never is)
  };
  // Reads what is there; true when the connection is finished (moved to done).
  bool read_some(Waiting& w, std::vector<Done>& done);
  // Takes the whole lines not yet taken; true once the reader could decide.
  bool judge_lines(Waiting& w);
  // The one to make room when full (end() when none waits).
  std::vector<Waiting>::const_iterator least_wanted() const;
  // When that one may make room (time_point::max(): never).
  std::chrono::steady_clock::time_point may_go_at(const Waiting& w) const;

  // Leaves the kernel's watch (before the connection leaves waiting_).
  void unwatch(Waiting& w);
  void start_watching();
  void stop_watching();

  Options options_;
  std::vector<Waiting> waiting_;  // oldest first
  // The waiting connections and `also` as the kernel watches them between
  // waits, so that several threads on one listener are not all woken for
  // each connection; a plain poll of all of them when it cannot be had.
  std::optional<platform::ReadableSet> watched_;
  bool watch_failed_ = false;
  int watched_also_ = -1;
};

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> header_value(const HttpRequest& request, std::string_view name);
std::optional<std::string_view> header_value(const HttpHeaders& headers, std::string_view name);

// Writes "HTTP/1.1 <status>", Content-Length, "Connection: close",
// "X-Content-Type-Options: nosniff", the extra headers in order (one whose
// value holds a CR or LF is left out) and the body. Failures are not reported:
// the caller closes the connection in any case.
void write_http_response(int fd, std::string_view status, const HttpHeaders& headers, std::string_view body);
// The bytes write_http_response writes, in one piece.
std::string http_response_bytes(std::string_view status, const HttpHeaders& headers, std::string_view body);

// An answer's bytes as the head and the body behind it, so that a large body
// is written as it is rather than copied behind the head first. From a single
// string: all of it is the head.
struct HttpResponseBytes {
  std::string head;
  std::string body;
  HttpResponseBytes() = default;
  HttpResponseBytes(std::string whole) : head(std::move(whole)) {}  // NOLINT: implicit on purpose
  HttpResponseBytes(std::string h, std::string b) : head(std::move(h)), body(std::move(b)) {}
  size_t size() const { return head.size() + body.size(); }
};
// The same bytes as http_response_bytes, the body kept as it was given.
HttpResponseBytes http_response_pieces(std::string_view status, const HttpHeaders& headers, std::string body);

}  // namespace qm::plugins
