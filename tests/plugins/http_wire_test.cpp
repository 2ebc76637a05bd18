// The loopback HTTP wire over socket pairs: what a request may look like, the
// limits, the deadline and the response's exact bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/unique_fd.h"
#include "plugins/gateway/http_wire.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;

struct Pair {
  UniqueFd client, server;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.reset(fds[0]);
    server.reset(fds[1]);
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(client.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close_client() { client.reset(); }
  std::string received() { return test::read_all_within(client.get(), 10s); }
};

// Sends the bytes (then closes the client side) and reads one request.
Result<HttpRequest> read_from(std::string bytes, HttpReadOptions options = {.deadline = 2s}) {
  Pair p;
  std::thread writer([&] {
    p.send(bytes);
    ::shutdown(p.client.get(), SHUT_WR);
  });
  auto r = read_http_request(p.server.get(), options);
  writer.join();
  return r;
}

std::string error_of(std::string bytes) {
  auto r = read_from(std::move(bytes));
  return r ? "ok" : r.error().message;
}

TEST(HttpWire, RequestLinesAndHeaders) {
  struct Case {
    std::string head;
    std::string want;
  };
  const Case cases[] = {
      {"GET /catalog HTTP/1.1\r\n\r\n", "ok"},
      {"POST /mcp HTTP/1.1 extra\r\n\r\n", "ok"},
      {"GET /x HTTP/1.1\n\r\n", "ok"},  // a bare LF ends the request line
      {"GET /x HTTP/1.0\r\n\r\n", "invalid request line"},
      {"get /x HTTP/1.1\r\n\r\n", "invalid request line"},
      {"PUT /x HTTP/1.1\r\n\r\n", "invalid request line"},
      {"GET  /x HTTP/1.1\r\n\r\n", "invalid request line"},
      {"GET /x\r\n\r\n", "invalid request line"},
      {"GET /x HTTP/1.1\r\nHost: a\n\r\n", "ok"},
      {"GET /x HTTP/1.1\r\nHost: a\r\n\n", "invalid header"},  // a lone LF is no blank line
      {"GET /x HTTP/1.1\r\nnocolon\r\n\r\n", "invalid header"},
      {"GET /x HTTP/1.1\r\nHost: a\r\n", "invalid headers"},  // cut before the blank line
      {"GET /x HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "chunked bodies are not supported"},
      {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "invalid length"},
      {"POST /x HTTP/1.1\r\nContent-Length: 0x5\r\n\r\n", "invalid length"},
      {"POST /x HTTP/1.1\r\nContent-Length: 5a\r\n\r\n", "invalid length"},
      {"POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", "invalid length"},
      {"POST /x HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "invalid length"},
      {"POST /x HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", "body too large"},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "failed to fill whole buffer"},
      {"GET /x HTTP/1.1\r\nX: \xff\r\n\r\n", "stream did not contain valid UTF-8"},
      {"", "invalid headers"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.head), c.want) << c.head;
}

TEST(HttpWire, KeepsHeadersAndReadsTheBody) {
  auto r = read_from(
      "POST /mcp?q HTTP/1.1\r\nHost:  127.0.0.1:9 \r\ncontent-length: +5\r\nContent-Length:  3 \r\n\r\nabcdef");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/mcp?q");
  EXPECT_EQ(r->body, "abc");  // the last Content-Length counts; later bytes are never looked at
  ASSERT_EQ(r->headers.size(), 3u);
  EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1:9"}));
  EXPECT_EQ(header_value(*r, "CONTENT-LENGTH"), "+5");  // the first one
  EXPECT_EQ(header_value(*r, "host"), "127.0.0.1:9");
  EXPECT_FALSE(header_value(*r, "hos"));
}

TEST(HttpWire, NonAsciiHeaderNamesMatchOnlyByteForByte) {
  auto r = read_from("GET / HTTP/1.1\r\n\xc3\x84x: 1\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(header_value(*r, "\xc3\x84x"));
  EXPECT_FALSE(header_value(*r, "\xc3\xa4x"));
}

TEST(HttpWire, HeadAndBodyLimits) {
  // A head of exactly 16384 bytes passes; one byte more does not.
  std::string start = "GET / HTTP/1.1\r\nX: ";
  std::string filler(kHttpMaxHead - start.size() - 4, 'a');
  std::string head = start + filler + "\r\n\r\n";
  ASSERT_EQ(head.size(), kHttpMaxHead);
  EXPECT_EQ(error_of(head), "ok");
  EXPECT_EQ(error_of(start + filler + "a\r\n\r\n"), "invalid headers");

  std::string body(kHttpMaxBody, 'b');
  auto r = read_from("POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + body);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.size(), kHttpMaxBody);
}

TEST(HttpWire, OneDeadlineForTheWholeRequest) {
  // A client that trickles a byte at a time still runs out of time.
  Pair p;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    p.send("GET / HTTP/1.1\r\n");
    while (!stop) {
      if (::write(p.client.get(), "X", 1) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto r = read_http_request(p.server.get(), {.deadline = 400ms});
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  trickle.join();
  ASSERT_FALSE(r);
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 390ms);

  // A silent client fails when the wait runs out.
  Pair silent;
  auto s = read_http_request(silent.server.get(), {.deadline = 200ms});
  ASSERT_FALSE(s);
}

// What a request read looks like: its parts, or the failure's text.
std::string described(const Result<HttpRequest>& r) {
  if (!r) return "error: " + r.error().message;
  std::string out = r->method + " " + r->target + "\n";
  for (const auto& [name, value] : r->headers) out += name + "=" + value + "\n";
  return out + "body=" + r->body;
}

TEST(HttpWire, BytesAlreadyTakenAndTheSocketReadAsOneStream) {
  // Each request is cut at every byte: the first part as already taken, the
  // rest from the socket. The request read must not depend on the cut; with
  // nothing read from the socket, a cut short of the request is incomplete.
  const std::string long_value(9000, 'v');  // longer than one socket read
  const std::string requests[] = {
      "POST /mcp HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Long: " + long_value + "\r\n\r\nhello",
      "GET /x HTTP/1.1\nHost:  b \n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\n\n",
      "GET /x HTTP/1.1\r\nX: \xc3\x84\r\n\r\n",
      "GET /x HTTP/1.1\r\nX: \xc3\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nshort",
  };
  for (const auto& bytes : requests) {
    const std::string whole = described(read_from(bytes));
    for (size_t cut = 0; cut <= bytes.size(); cut += cut < 64 || bytes.size() - cut < 64 ? 1 : 97) {
      std::string taken = bytes.substr(0, cut);
      auto joined = read_from(bytes.substr(cut), {.deadline = 2s, .already_read = taken});
      EXPECT_EQ(described(joined), whole) << "cut at " << cut << " of " << bytes.substr(0, 40);
      std::string alone = described(read_from("", {.deadline = 2s, .already_read = taken, .only_already_read = true}));
      if (cut == bytes.size() && !whole.starts_with("error: failed to fill"))
        EXPECT_EQ(alone, whole) << bytes.substr(0, 40);
      else
        EXPECT_TRUE(alone == whole || alone == "error: incomplete request")
            << alone << " at " << cut << " of " << bytes.substr(0, 40);
    }
  }
}

TEST(HttpWire, ResponseBytes) {
  Pair p;
  write_http_response(p.server.get(), "200 OK",
                      {{"Content-Type", "application/json"}, {"X-Bad", "a\r\nInjected: 1"}, {"X-Ok", "v"}}, "{}");
  write_http_response(p.server.get(), "202 Accepted", {}, "");
  p.server.reset();
  EXPECT_EQ(p.received(),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Type: application/json\r\nX-Ok: v\r\n\r\n{}"
            "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n");
}

TEST(HttpWire, WritingToAGoneClientIsQuiet) {
  Pair p;
  p.close_client();
  write_http_response(p.server.get(), "200 OK", {}, std::string(1 << 20, 'x'));  // no SIGPIPE, no hang
  SUCCEED();
}

}  // namespace
}  // namespace qm::plugins
