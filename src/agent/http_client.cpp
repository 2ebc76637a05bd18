/*
 * Sends an HTTP request and follows its redirects, giving back a response or a failure with its
 * kind. http_send runs the hops, and each goes through send_once, which has two roads: a
 * hand-written HTTP/1.1 exchange for pooled plain requests to 127.x.x.x without a body callback,
 * and libcurl for the rest. Both fill the same HttpResponse and keep the same body cap, so a
 * change of behaviour in one usually needs its match in the other. The pool lends sockets and
 * libcurl handles under its mutex; while lent, each serves one request alone.
 */
#include "agent/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "core/url.h"
#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"

namespace qm::agent {
namespace {

// Has to run before the first libcurl handle is made. call_once lets any thread come first and
// makes the others wait until the setup is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the libcurl callbacks share with send_once. libcurl reports every abort from on_write as
// CURLE_WRITE_ERROR; over_cap and stopped tell send_once that the abort was wanted.
struct Transfer {
  const HttpCallOptions* options;
  HttpResponse* response;
  // Counts the bytes offered, including those cut off at the cap.
  std::size_t received = 0;
  bool over_cap = false;
  bool stopped = false;
  CURL* curl = nullptr;
};

// Taking fewer bytes than offered makes libcurl end the transfer; the cap, a refusal by on_body
// and a skipped error body all work through that.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->options->skip_error_bodies) {
    // The headers are through by the time body bytes come, so the status is known. The response
    // keeps its status and headers and has an empty body.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      t->stopped = true;
      return 0;
    }
  }
  // With a cap of 10 and 8 bytes received, a piece of 5 has room for 2: two are delivered,
  // received becomes 13 and the transfer stops as over the cap. A body of exactly 10 is not over.
  // The inner min keeps the unsigned subtraction from wrapping.
  size_t room = t->options->body_cap - std::min(t->received, t->options->body_cap);
  size_t take = std::min(n, room);
  t->received += n;
  if (take > 0) {
    if (t->options->on_body) {
      if (!t->options->on_body(std::string_view(data, take))) {
        t->stopped = true;
        return 0;
      }
    } else {
      t->response->body.append(data, take);
    }
  }
  if (take < n) {
    t->over_cap = true;
    return 0;  // stops the transfer
  }
  return n;
}

// Gets one header line at a time, with its line end and without a closing NUL. Names are stored in
// lower case because HttpResponse::header compares them exactly. The blank line at the end matches
// neither branch; it must still be answered with n, or libcurl would stop.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (after 1xx)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    value = trim_ascii(value, " \t");
    t->response->headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
  }
  return n;
}

// Adds the extra roots to the store libcurl already filled with the system's.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const ExtraRoots*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& der : roots->der_certificates) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // An error here ends the handshake, so a connection is not made with only part of the roots.
    if (!cert) return CURLE_SSL_CERTPROBLEM;
    X509_STORE_add_cert(store, cert);  // a duplicate is no failure
    // The store holds its own reference, so this one is given up whether or not the certificate
    // was added.
    X509_free(cert);
  }
  return CURLE_OK;
}

// 300 and 304 are not in the list, so they go back to the caller even with a Location header.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Covers every way out of send_once: the handle returns to the pool with its open connections, or
// is destroyed when there is no pool.
struct HandleOwner {
  CURL* handle;
  HttpHandlePool* pool;
  ~HandleOwner() {
    if (pool) pool->release(handle);
    else curl_easy_cleanup(handle);
  }
};

// ---- Plain http to a loopback server, on a kept connection ----

using SteadyClock = std::chrono::steady_clock;
// The most bytes the reader holds while it still waits for a line end, in the head as in the chunk
// framing.
constexpr size_t kPlainHeadCap = 256 * 1024;
// Idle sockets of all origins together, not of each one.
constexpr size_t kKeptConnections = 8;
// The longest one blocking receive on a plain connection waits (its
// SO_RCVTIMEO, set once per connection).
constexpr std::chrono::milliseconds kPlainReceiveSlice{1000};
// How long the first read of an answer watches before it sleeps.
constexpr std::chrono::microseconds kPlainAnswerWatch{100};

struct PlainTarget {
  sockaddr_in address{};
  std::string host;      // dotted, for messages
  uint16_t port = 0;
  std::string origin;    // "host:port", the pool's key
  std::string host_header;
  std::string target;    // path and query
};

// A plain http URL straight (no proxy) to a loopback IPv4 address, without
// credentials in it, for a method whose request needs nothing of libcurl's.
std::optional<PlainTarget> plain_loopback_target(const HttpAgentSettings& settings, const HttpRequest& request) {
  // Proxy, method and body are checked before the kept reading is used, because they can differ
  // between two requests to one URL. What is kept depends on the URL alone.
  if (settings.proxy) return std::nullopt;
  if (!(request.method == "POST" || (request.method == "GET" && !request.body))) return std::nullopt;
  // A session sends every request to one URL: its reading is kept.
  thread_local std::string last_url;
  thread_local std::optional<PlainTarget> last_target;
  if (!last_url.empty() && last_url == request.url) return last_target;
  last_url = request.url;
  // Stored before parsing, so each early return below leaves "not a plain target" remembered, and
  // the next request to that URL goes to libcurl without a second parse.
  last_target = std::nullopt;
  auto url = parse_url(request.url);
  // "localhost" is a Domain to the parser, so it takes the libcurl road; only dotted 127.x.x.x
  // addresses go on from here.
  if (!url || url->scheme != "http" || url->host_kind != Url::HostKind::Ipv4 || !url->host.starts_with("127.") ||
      !url->username.empty() || !url->password.empty())
    return std::nullopt;
  PlainTarget t;
  t.address.sin_family = AF_INET;
  t.port = url->port_or_default();
  t.address.sin_port = htons(t.port);
  if (::inet_pton(AF_INET, url->host.c_str(), &t.address.sin_addr) != 1) return std::nullopt;
  t.host = url->host;
  t.origin = url->host + ":" + std::to_string(t.port);
  t.host_header = url->host_port();
  t.target = url->pathname() + url->search();
  last_target = t;
  return t;
}

// The request as libcurl would write it: the caller's headers ("Name:" takes
// out one libcurl adds, an empty value goes as "Name:"), Host, Accept and, for
// a POST, Content-Type and Content-Length unless given or taken out.
std::string plain_request_bytes(const HttpRequest& request, const PlainTarget& target) {
  // A flag means that the caller has spoken for this header, by giving it or by taking it out. The
  // name "Accept:" sets accept, so no default is written, and the second loop skips the entry: the
  // request has no Accept line at all.
  bool host = false, accept = false, type = false, length = false;
  // An estimate for the reserve, with 160 for the fixed text and the default headers. Too low a
  // guess costs a reallocation and nothing else.
  size_t size = request.method.size() + target.target.size() + target.host_header.size() + 160;
  for (const auto& [name, value] : request.headers) {
    bool removed = name.ends_with(':');
    std::string_view bare = removed ? std::string_view(name).substr(0, name.size() - 1) : std::string_view(name);
    host |= ascii_iequals(bare, "host");
    accept |= ascii_iequals(bare, "accept");
    type |= ascii_iequals(bare, "content-type");
    length |= ascii_iequals(bare, "content-length");
    size += name.size() + value.size() + 4;
  }
  if (request.body) size += request.body->size();
  std::string out;
  out.reserve(size);
  out.append(request.method).append(" ").append(target.target).append(" HTTP/1.1\r\n");
  if (!host) out.append("Host: ").append(target.host_header).append("\r\n");
  if (!accept) out.append("Accept: */*\r\n");
  for (const auto& [name, value] : request.headers) {
    if (name.ends_with(':')) continue;
    out.append(name);
    if (value.empty()) out.append(":");
    else out.append(": ").append(value);
    out.append("\r\n");
  }
  if (request.method == "POST") {
    if (!type) out.append("Content-Type: application/x-www-form-urlencoded\r\n");
    if (!length) out.append("Content-Length: ").append(std::to_string(request.body ? request.body->size() : 0)).append("\r\n");
  }
  out.append("\r\n");
  if (request.body) out.append(*request.body);
  return out;
}

HttpFailure network_failure(std::string detail) { return HttpFailure{HttpFailureKind::NetworkError, std::move(detail)}; }

// Reads one answer off a connection. `stale` is set when a kept connection
// turned out closed before any byte of it came; `reusable` when the answer was
// read exactly to its end and the server keeps the connection.
class PlainAnswerReader {
 public:
  // One reader serves one answer, as its buffer and counters start empty. It does not close the
  // socket, and it holds the options by reference, so both must outlive it.
  PlainAnswerReader(int fd, std::optional<SteadyClock::time_point> deadline, const HttpCallOptions& options)
      : fd_(fd), deadline_(deadline), options_(options) {}


  // The request went at `sent`; `answers_quickly` is the pool's record of
  // whether its server's last answer began within the watch.
  void watch_for(SteadyClock::time_point sent, std::atomic<bool>* answers_quickly) {
    sent_ = sent;
    answers_quickly_ = answers_quickly;
  }

  // Reads the head, then the body by its framing: chunked goes before Content-Length, and with
  // neither the body runs until the server closes. On a failure `reusable` keeps the caller's
  // false, so the socket is not kept.
  std::expected<HttpResponse, HttpFailure> read(bool kept, bool& stale, bool& reusable) {
    HttpResponse response;
    bool http10 = false;
    // For "100 Continue" followed by 200, the second round clears the first head's headers, and
    // bytes of the next head that came early wait in buffer_. 101 counts as the final answer,
    // since no other HTTP head follows it.
    for (;;) {
      auto head = read_head(response, http10, kept, stale);
      if (!head) return std::unexpected(head.error());
      // 1xx answers come before the real one.
      if (response.status >= 100 && response.status < 200 && response.status != 101) continue;
      break;
    }
    // An HTTP/1.0 answer ends the connection here even if its headers offer to keep it.
    bool keep = !http10;
    if (auto connection = response.header("connection"))
      if (ascii_lower(*connection).find("close") != std::string::npos) keep = false;
    auto te = response.header("transfer-encoding");
    bool chunked = te && ascii_lower(*te).find("chunked") != std::string::npos;
    std::optional<size_t> length;
    if (auto cl = response.header("content-length"); cl && !chunked) {
      std::string_view digits = trim_ascii(*cl);
      size_t n = 0;
      // Eighteen digits stay below 10^18, so the sum cannot overflow a 64-bit size.
      if (digits.empty() || digits.size() > 18) return std::unexpected(bad_status("Invalid Content-Length"));
      for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(bad_status("Invalid Content-Length"));
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      length = n;
    }
    // A 304 may declare the length of the body it leaves out; without the zero, read_length would
    // wait for bytes that do not come.
    if (response.status == 204 || response.status == 304) length = 0;
    if (options_.skip_error_bodies && response.status >= 400) {
      // Not read: the connection goes unless nothing follows the head.
      reusable = keep && length && *length == 0 && buffer_.empty();
      return response;
    }
    std::optional<HttpFailure> failed;
    if (chunked) failed = read_chunked(response);
    else if (length) failed = read_length(response, *length);
    else {
      // The close is what marks the end of this body, so there is no connection left to keep.
      keep = false;
      failed = read_to_close(response);
    }
    if (failed) return std::unexpected(*failed);
    // A body cut at the cap leaves its rest on the socket, and bytes left in buffer_ belong to no
    // request. Kept anyway, such a connection would make the next answer start in the wrong place.
    reusable = keep && !response.body_over_cap && buffer_.empty();
    return response;
  }

 private:
  HttpFailure bad_status(std::string detail) const { return HttpFailure{HttpFailureKind::BadStatus, std::move(detail)}; }

  // More bytes into the buffer; 0 at the end of the stream. With a slice or
  // more of time left, one blocking receive waits and reads (the answer
  // cannot be there the moment the request has gone); with less, a poll
  // keeps the deadline exactly.
  std::expected<size_t, HttpFailure> fill() {
    char chunk[16384];
    // A local server often answers within a few tens of microseconds, and on
    // a busy or virtual machine being put to sleep and woken again costs about
    // as much. So while the server keeps answering that fast, the first read
    // watches the socket that long before it sleeps; one slower answer stops
    // the watching until an answer is quick again.
    if (received_ == 0 && !watched_ && answers_quickly_ && answers_quickly_->load(std::memory_order_relaxed)) {
      watched_ = true;
      const auto until = sent_ + kPlainAnswerWatch;
      // The watch is left out when the deadline falls inside it, as this loop does not look at the
      // deadline.
      if (!deadline_ || until <= *deadline_)
        while (SteadyClock::now() < until) {
          ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n >= 0) return took(chunk, static_cast<size_t>(n));
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(recv_failure(errno));
        }
    }
    for (;;) {
      long long left = -1;
      if (deadline_) {
        // Rounded up, so 0.3 ms left counts as 1 and not as a timeout that comes too early.
        left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now()).count();
        if (left <= 0) return std::unexpected(timed_out());
      }
      // A blocking receive lasts at most the 1000 ms slice: with 1500 ms left it fits, while with
      // 400 ms left the receive does not wait and the poll below sleeps for up to 400. Without a
      // deadline it blocks slice after slice.
      const bool block = !deadline_ || left >= kPlainReceiveSlice.count();
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, block ? 0 : MSG_DONTWAIT);
      if (n >= 0) return took(chunk, static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(recv_failure(errno));
      if (block) continue;  // a slice passed without a byte
      pollfd p{fd_, POLLIN, 0};
      // After a signal or a ready socket the loop starts again and works out the time left anew,
      // so interruptions do not stretch the deadline.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 0x7fffffff)));
      if (ready < 0 && errno != EINTR) return std::unexpected(recv_failure(errno));
      if (ready == 0) return std::unexpected(timed_out());
    }
  }

  // Both ways of receiving end here. The first receive of an answer also notes whether it came
  // within the watch, for the next request through the pool. Relaxed order is enough, since the
  // flag is a hint and guards no other data.
  std::expected<size_t, HttpFailure> took(const char* bytes, size_t n) {
    if (received_ == 0 && answers_quickly_)
      answers_quickly_->store(SteadyClock::now() - sent_ <= kPlainAnswerWatch, std::memory_order_relaxed);
    buffer_.append(bytes, n);
    received_ += n;
    return n;
  }

  // read_head tells a lost connection from a timeout by the opening words of this text, so the two
  // have to change together.
  static HttpFailure recv_failure(int err) { return network_failure("Recv failure: " + std::string(std::strerror(err))); }

  HttpFailure timed_out() const {
    return network_failure("Operation timed out with " + std::to_string(received_) + " bytes received");
  }

  // Takes line after line from buffer_ and calls fill only when no line end is in it. Whatever
  // follows the blank line stays there as the start of the body. `line` is a view into buffer_, so
  // it must be used up before the erase.
  std::expected<void, HttpFailure> read_head(HttpResponse& response, bool& http10, bool kept, bool& stale) {
    response.headers.clear();
    bool status_line = true;
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end == std::string::npos) {
        if (buffer_.size() > kPlainHeadCap) return std::unexpected(HttpFailure{HttpFailureKind::BadHeader, "Too large response headers"});
        auto n = fill();
        if (!n) {
          // A reset before the first byte marks a kept connection as stale, and the request is
          // sent again. A timeout has other words and does not, so a slow server is not asked
          // twice.
          if (kept && received_ == 0 && n.error().kind == HttpFailureKind::NetworkError &&
              n.error().detail.starts_with("Recv failure"))
            stale = true;
          return std::unexpected(n.error());
        }
        if (*n == 0) {
          if (received_ == 0) {
            // Servers drop idle connections, so a close before any byte is expected on a kept one;
            // on a new one it is a real failure.
            stale = kept;
            return std::unexpected(network_failure("Empty reply from server"));
          }
          return std::unexpected(network_failure("Connection closed before the whole head came"));
        }
        continue;
      }
      std::string_view line(buffer_.data(), end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (status_line) {
        // "HTTP/1.x NNN reason"; without "HTTP/" the answer would be HTTP/0.9, which libcurl refuses.
        if (!line.starts_with("HTTP/"))
          return std::unexpected(HttpFailure{HttpFailureKind::UnknownScheme, "Received HTTP/0.9 when not allowed"});
        // In "HTTP/1.1 200 OK" index 7 is the minor version, 8 the space and 9 to 11 the status.
        // The reason may be absent, so 12 bytes are enough, but a 13th has to be a space.
        if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' ||
            !std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
            (line.size() > 12 && line[12] != ' '))
          return std::unexpected(bad_status("Invalid status line"));
        http10 = line[7] == '0';
        response.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        status_line = false;
      } else if (line.empty()) {
        buffer_.erase(0, end + 1);
        return {};
      } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        response.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1), " \t")));
      }
      buffer_.erase(0, end + 1);
    }
  }

  // Takes body bytes into the response under the cap; false once over it.
  bool take(HttpResponse& response, std::string_view bytes) {
    // The body itself is the count, unlike in on_write. That holds because requests with an
    // on_body callback do not come this way.
    size_t room = options_.body_cap - std::min(response.body.size(), options_.body_cap);
    if (bytes.size() > room) {
      response.body.append(bytes.substr(0, room));
      response.body_over_cap = true;
      return false;
    }
    response.body.append(bytes);
    return true;
  }

  // Serves a whole body and each single chunk. A length of 0 returns before fill, so an empty body
  // waits for nothing. Going over the cap is no failure either: body_over_cap tells the caller.
  std::optional<HttpFailure> read_length(HttpResponse& response, size_t length) {
    for (;;) {
      size_t use = std::min(length, buffer_.size());
      bool room = take(response, std::string_view(buffer_).substr(0, use));
      buffer_.erase(0, use);
      length -= use;
      if (!room || length == 0) return std::nullopt;
      auto n = fill();
      if (!n) return n.error();
      if (*n == 0) return network_failure("transfer closed with " + std::to_string(length) + " bytes remaining to read");
    }
  }

  std::optional<HttpFailure> read_to_close(HttpResponse& response) {
    for (;;) {
      bool room = take(response, buffer_);
      buffer_.clear();
      if (!room) return std::nullopt;
      auto n = fill();
      if (!n) return n.error();
      // The end of the stream is the normal end of this body, where read_length takes it for a
      // broken transfer.
      if (*n == 0) return std::nullopt;
    }
  }

  // One line of the chunked framing, without its line end.
  std::expected<std::string, HttpFailure> chunk_line() {
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer_.erase(0, end + 1);
        return line;
      }
      // Counts everything buffered without a line end, so a server that sends no line end cannot
      // make the buffer grow on and on.
      if (buffer_.size() > kPlainHeadCap) return std::unexpected(network_failure("chunk line too long"));
      auto n = fill();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(network_failure("transfer closed with outstanding read data remaining"));
    }
  }

  std::optional<HttpFailure> read_chunked(HttpResponse& response) {
    for (;;) {
      auto line = chunk_line();
      if (!line) return line.error();
      // The size ends at the first semicolon: "1a;name=value" gives "1a", which is 26 bytes.
      std::string_view size_text = trim_ascii(std::string_view(*line).substr(0, line->find(';')));
      // Fifteen hex digits stay below 2^60, and with every digit checked, stoull has no input left
      // that it could throw on.
      if (size_text.empty() || size_text.size() > 15 || !std::all_of(size_text.begin(), size_text.end(), is_hex_digit))
        return network_failure("Illegal or missing hexadecimal sequence in chunked-encoding");
      size_t size = std::stoull(std::string(size_text), nullptr, 16);
      if (size == 0) {
        // Trailers, up to the blank line, join the headers as libcurl gives them.
        for (;;) {
          auto trailer = chunk_line();
          if (!trailer) return trailer.error();
          if (trailer->empty()) return std::nullopt;
          std::string_view line = *trailer;
          if (size_t colon = line.find(':'); colon != std::string_view::npos)
            response.headers.emplace_back(ascii_lower(line.substr(0, colon)),
                                          std::string(trim_ascii(line.substr(colon + 1), " \t")));
        }
      }
      if (auto failed = read_length(response, size)) return failed;
      // Over the cap, the rest of the chunk is still unread, so there is no line end to check yet.
      if (response.body_over_cap) return std::nullopt;
      // The data of a chunk has a line end of its own, so an empty line must come next. Anything
      // else means that size and data disagree, and the next size could not be found.
      auto end = chunk_line();
      if (!end) return end.error();
      if (!end->empty()) return network_failure("chunk not followed by its line end");
    }
  }

  static bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  int fd_;
  std::optional<SteadyClock::time_point> deadline_;
  const HttpCallOptions& options_;
  std::string buffer_;
  // Counts the whole answer and is not reset between 1xx heads. Zero means that the server has
  // said nothing yet, which the stale rule in read_head depends on.
  size_t received_ = 0;
  SteadyClock::time_point sent_{};
  std::atomic<bool>* answers_quickly_ = nullptr;
  bool watched_ = false;
};

// A new connection within the time left (the listener's queue may be full).
std::expected<UniqueFd, HttpFailure> plain_connect(const PlainTarget& target, SteadyClock::time_point deadline) {
  auto failed = [&](int err) {
    return std::unexpected(HttpFailure{HttpFailureKind::ConnectionFailed, "Failed to connect to " + target.host +
                                                                              " port " + std::to_string(target.port) +
                                                                              ": " + std::strerror(err)});
  };
  // Non-blocking at first, so that poll can bound the connect; it is set back to blocking below,
  // because fill relies on receives that wait.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(errno);
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.address), sizeof target.address);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return failed(errno);
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return failed(ETIMEDOUT);
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 0x7fffffff)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return failed(errno);
      // Not yet a failure: the check at the top of the loop decides with a fresh clock and reports
      // ETIMEDOUT.
      if (ready == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // A writable socket says only that the attempt is over; SO_ERROR says how it ended.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(errno);
      if (err != 0) return failed(err);
      break;
    }
  }
  if (!platform::set_nonblocking(fd.get(), false)) return failed(errno);
  // A timeval wants whole seconds and microseconds: 1000 ms becomes 1 and 0.
  timeval slice{.tv_sec = kPlainReceiveSlice.count() / 1000, .tv_usec = (kPlainReceiveSlice.count() % 1000) * 1000};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) return failed(errno);
  return fd;
}

// Makes at most two tries. Only the first may take a kept connection, and both ways to try again
// need a kept one, so the second runs on a new connection and its outcome stands. The deadline is
// set once before the loop, so the second try gets no extra time.
std::expected<HttpResponse, HttpFailure> send_plain(const PlainTarget& target, const HttpRequest& request,
                                                    const HttpCallOptions& options, const HttpAgentSettings& settings,
                                                    std::optional<std::chrono::milliseconds> total) {
  const auto start = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (total) deadline = start + std::max(*total, std::chrono::milliseconds(1));
  const std::string bytes = plain_request_bytes(request, target);
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(attempt == 0 ? options.pool->take_connection(target.origin) : -1);
    const bool kept = fd.valid();
    if (!kept) {
      // The connect limit also counts from the start of the call, and the total limit cuts it
      // shorter when it ends first.
      auto connect_by = start + settings.connect_timeout;
      if (deadline) connect_by = std::min(connect_by, *deadline);
      auto made = plain_connect(target, connect_by);
      if (!made) return std::unexpected(made.error());
      fd = std::move(*made);
    }
    auto sent = platform::send_all_until(fd.get(), bytes, deadline.value_or(SteadyClock::time_point::max()));
    if (!sent) {
      if (kept) continue;  // the server closed the kept connection meanwhile
      if (sent.error().errno_value == ETIMEDOUT) return std::unexpected(network_failure("Operation timed out while sending"));
      return std::unexpected(network_failure("Send failure: " + std::string(std::strerror(sent.error().errno_value))));
    }
    bool stale = false, reusable = false;
    PlainAnswerReader reader(fd.get(), deadline, options);
    reader.watch_for(SteadyClock::now(), &options.pool->answers_quickly);
    auto response = reader.read(kept, stale, reusable);
    if (!response) {
      if (stale) continue;
      return response;
    }
    // From here the pool owns the socket, and closes it itself if it has no room.
    if (reusable) options.pool->keep_connection(target.origin, fd.release());
    response->url = request.url;
    return response;
  }
}

// Makes one exchange and follows nothing. A 404 or 500 is a response like any other; a failure
// means that no usable answer came, or that the proxy refused the credentials.
std::expected<HttpResponse, HttpFailure> send_once(const HttpAgentSettings& settings, const HttpRequest& request,
                                                   const HttpCallOptions& options,
                                                   std::optional<std::chrono::milliseconds> total) {
  // The plain road gathers the whole body in the response, so a caller with on_body, who wants it
  // piece by piece, goes through libcurl.
  if (options.pool && !options.on_body)
    if (auto target = plain_loopback_target(settings, request)) return send_plain(*target, request, options, settings, total);
  global_init();
  CURL* curl = options.pool ? static_cast<CURL*>(options.pool->acquire()) : curl_easy_init();
  if (!curl) return std::unexpected(HttpFailure{HttpFailureKind::NetworkError, "curl_easy_init failed"});
  HandleOwner owner{curl, options.pool};

  HttpResponse response;
  response.url = request.url;
  Transfer transfer{&options, &response};
  transfer.curl = curl;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for its timeouts, which would be a danger in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // http_send follows redirects itself, because each hop needs its own proxy decision and loses
  // the Authorization header.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // libcurl reads 0 as no limit at all, hence at least 1 ms.
  if (total) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(total->count())));
  // Only our rules choose a proxy: "" switches libcurl's reading of the variables off.
  curl_easy_setopt(curl, CURLOPT_PROXY, settings.proxy ? settings.proxy->address.c_str() : "");
  // An empty list also overrides the no_proxy variable; otherwise libcurl could bypass a proxy
  // that build_http_agent has chosen.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (settings.proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    // Without this the proxy's answer to CONNECT would reach on_header as if its lines came from
    // the server.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (settings.proxy->username) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, settings.proxy->username->c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, settings.proxy->password.value_or("").c_str());
    }
  }
  if (settings.extra_roots) {
    // A cached store would carry these roots into later requests of the handle.
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<ExtraRoots*>(settings.extra_roots.get()));
  }
  // libcurl does not copy the list, so it is freed only after the transfer. A header with an empty
  // value needs a special form: "X-Empty;" in the list goes out as "X-Empty:", while "X-Empty:" in
  // the list would take the header out.
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name:" with nothing after it takes out a header libcurl would add itself.
    if (name.ends_with(':')) headers = curl_slist_append(headers, name.c_str());
    else headers = curl_slist_append(headers, (name + (value.empty() ? ";" : ": " + value)).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") curl_easy_setopt(curl, CURLOPT_POST, 1L);
    else curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // With the size given, libcurl does not look for a closing NUL, so the body may hold zero
    // bytes. It is not copied either and has to stay in place until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // Read while the handle is still ours; once it is back in the pool, another thread may reset it.
  long status = 0, connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // Handles go back to a pool clean of this request's pointers.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  // A transfer ended by on_write is an answer, not a failure: the caller gets the status, the
  // headers and whatever part of the body was taken.
  const bool stopped_by_us = code == CURLE_WRITE_ERROR && (transfer.over_cap || transfer.stopped);
  if (code != CURLE_OK && !stopped_by_us) {
    // libcurl does not fill the buffer for every error; the general text of the code stands in
    // then.
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    return std::unexpected(HttpFailure{failure_kind_for(code, settings.proxy.has_value(), connect_code), detail});
  }
  // For a plain http URL the proxy answers in the server's place, so its 407 comes as the ordinary
  // status and not as a CONNECT code.
  if (status == 407 && settings.proxy)
    return std::unexpected(HttpFailure{HttpFailureKind::ProxyAuth, "the proxy refused the credentials"});
  response.status = status;
  response.body_over_cap = transfer.over_cap;
  return response;
}

}  // namespace

std::string_view failure_kind_text(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::BadUrl: return "Bad URL";
    case HttpFailureKind::UnknownScheme: return "Unknown Scheme";
    case HttpFailureKind::DnsFailed: return "Dns Failed";
    case HttpFailureKind::InsecureRequest: return "Insecure request attempted with https_only set";
    case HttpFailureKind::ConnectionFailed: return "Connection Failed";
    case HttpFailureKind::TooManyRedirects: return "Too Many Redirects";
    case HttpFailureKind::BadStatus: return "Bad Status";
    case HttpFailureKind::BadHeader: return "Bad Header";
    case HttpFailureKind::NetworkError: return "Network Error";
    case HttpFailureKind::MalformedProxy: return "Malformed proxy";
    case HttpFailureKind::ProxyConnectFailed: return "Proxy failed to connect";
    case HttpFailureKind::ProxyAuth: return "Provided proxy credentials are incorrect";
    case HttpFailureKind::HttpStatus: return "HTTP status error";
    // Has no fixed text, because HttpFailure::text gives the detail for this kind.
    case HttpFailureKind::Setup: return "";
  }
  return "HTTP status error";
}

// The proxy's answer to CONNECT is judged before libcurl's code, which says less: a 403 from the
// proxy gives ProxyConnectFailed whatever the code is. A connect code of 0 means that no such
// answer came, and then the code decides.
HttpFailureKind failure_kind_for(int curl_code, bool via_proxy, long connect_code) {
  if (via_proxy && connect_code == 407) return HttpFailureKind::ProxyAuth;
  if (via_proxy && connect_code != 0 && (connect_code < 200 || connect_code > 299))
    return HttpFailureKind::ProxyConnectFailed;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_URL_MALFORMAT:
      return HttpFailureKind::BadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailureKind::UnknownScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpFailureKind::DnsFailed;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailureKind::ProxyConnectFailed;
    case CURLE_COULDNT_CONNECT:
      // With a proxy in use, the address libcurl could not reach is the proxy's, not the server's.
      return via_proxy ? HttpFailureKind::ProxyConnectFailed : HttpFailureKind::ConnectionFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpFailureKind::ConnectionFailed;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailureKind::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return HttpFailureKind::BadStatus;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNKNOWN_OPTION:
      return HttpFailureKind::BadHeader;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_AGAIN:
      return HttpFailureKind::NetworkError;
    case CURLE_PROXY:
      return HttpFailureKind::ProxyConnectFailed;
    default:
      return HttpFailureKind::HttpStatus;
  }
}

// The detail of a Setup failure is already a sentence for the user. The other kinds show their
// fixed text, and the technical detail stays in the field for whoever needs it.
std::string HttpFailure::text() const {
  return kind == HttpFailureKind::Setup ? detail : std::string(failure_kind_text(kind));
}

// Gives a copy of the first match, so with a repeated header the later values are not seen. The
// name must be in lower case, as the stored ones are.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

// Closes only what is idle. The pool has to outlive every request that uses it, because lent
// handles are given back to it at the end.
HttpHandlePool::~HttpHandlePool() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  for (auto& [origin, fd] : idle_connections_) ::close(fd);
}

// Removes the socket from the pool, so the caller owns it afterwards; -1 means that none is kept
// for this origin. The search runs from the newest, which the server is least likely to have
// closed.
int HttpHandlePool::take_connection(const std::string& origin) {
  std::lock_guard lock(mutex_);
  for (auto it = idle_connections_.rbegin(); it != idle_connections_.rend(); ++it)
    if (it->first == origin) {
      int fd = it->second;
      // A reverse iterator's base() points one element further on, so the step by next is what
      // makes erase hit the entry found.
      idle_connections_.erase(std::next(it).base());
      return fd;
    }
  return -1;
}

// Takes ownership in every case: with eight sockets already kept, the new one is closed, outside
// the lock.
void HttpHandlePool::keep_connection(const std::string& origin, int fd) {
  {
    std::lock_guard lock(mutex_);
    if (idle_connections_.size() < kKeptConnections) {
      idle_connections_.emplace_back(origin, fd);
      return;
    }
  }
  ::close(fd);
}

// Old options are wiped when a handle is lent out, not when it comes back, so each borrower starts
// from the defaults. The result can be null when libcurl cannot make a new handle.
void* HttpHandlePool::acquire() {
  global_init();
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      curl_easy_reset(static_cast<CURL*>(h));  // options go, connections stay
      return h;
    }
  }
  return curl_easy_init();
}

// There is no cap here: as acquire uses idle handles first, their number grows to the most that
// were ever in use at once.
void HttpHandlePool::release(void* handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(handle);
}

// The request is taken by value because the hops rewrite its URL, method, headers and body. Each
// hop's answer replaces the one before, and the caller sees the last.
std::expected<HttpResponse, HttpFailure> http_send(const HttpAgentSettings& first, HttpRequest request,
                                                   const HttpCallOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // One time budget covers all hops: with 10 s in total and 4 s used, the next hop gets 6 s. It
  // does not drop below 1 ms, so an exhausted budget ends in a quick timeout and not in a hop
  // without a limit.
  auto remaining = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!first.total_timeout) return std::nullopt;
    auto left = *first.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return std::max(left, std::chrono::milliseconds(1));
  };
  HttpAgentSettings settings = first;
  const std::string first_url = request.url;
  for (int hop = 0;; ++hop) {
    auto response = send_once(settings, request, options, remaining());
    if (!response) return response;
    if (first.max_redirects <= 0 || !is_redirect(response->status)) {
      if (hop > 0) response->redirected_from = first_url;
      return response;
    }
    auto location = response->header("location");
    // A redirect that names no target cannot be followed, so it is handed over as the answer.
    if (!location) {
      if (hop > 0) response->redirected_from = first_url;
      return response;
    }
    // With a limit of 5, hops 0 to 4 may each lead on; a redirect in answer to hop 5 makes 6 > 5
    // and fails.
    if (hop + 1 > first.max_redirects)
      return std::unexpected(HttpFailure{HttpFailureKind::TooManyRedirects, "redirect limit reached"});
    auto current = parse_url(request.url);
    if (!current) return std::unexpected(HttpFailure{HttpFailureKind::BadUrl, "unreadable URL"});
    // The current URL is the base, so a relative Location such as "/v2/models" keeps its scheme
    // and host.
    auto next = parse_url(*location, &*current);
    if (!next) return std::unexpected(HttpFailure{HttpFailureKind::BadUrl, "unreadable redirect location"});
    // Holds for every hop, also from one http address to another and to this machine. It also
    // means that hops after the first go through libcurl.
    if (next->scheme != "https")
      return std::unexpected(HttpFailure{HttpFailureKind::InsecureRequest, "redirect to a plain address"});
    next->fragment.reset();
    // The new host may need another proxy, or none, so the first hop's settings cannot be reused.
    auto hop_settings = build_http_agent(next->href());
    if (!hop_settings) return std::unexpected(HttpFailure{HttpFailureKind::Setup, hop_settings.error().message});
    // build_http_agent fills in its defaults for these limits, so the caller's own are put back.
    hop_settings->connect_timeout = first.connect_timeout;
    hop_settings->total_timeout = first.total_timeout;
    hop_settings->max_redirects = first.max_redirects;
    settings = std::move(*hop_settings);
    request.url = next->href();
    // Removed at every hop, even when the redirect stays on the same host.
    std::erase_if(request.headers, [](const auto& h) { return ascii_lower(h.first) == "authorization"; });
    // A 303 goes on as GET, as does a POST after 301 or 302; 307 and 308 repeat the method and the
    // body. With the body gone, the headers that describe it must go too, or the server would wait
    // for bytes that are not sent.
    if (response->status == 303 || ((response->status == 301 || response->status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const auto& h) {
        auto n = ascii_lower(h.first);
        return n == "content-type" || n == "content-length";
      });
    }
  }
}

}  // namespace qm::agent
