// The loopback HTTP server over real loopback connections: requests answered
// on the accept thread, what is left of an answer the socket could not take at
// once, and the peer address handed to the handler.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/socket_wait.h"
#include "platform/tcp_socket.h"
#include "plugins/gateway/http_server.h"
#include "plugins/gateway/http_wire.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;

std::string server_request_for(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

UniqueFd send_server_request(uint16_t port, std::string_view target) {
  auto fd = platform::tcp_connect_loopback(port);
  EXPECT_TRUE(fd);
  if (!fd) return UniqueFd();
  EXPECT_TRUE(platform::send_all_until(fd->get(), server_request_for(target), std::chrono::steady_clock::now() + 10s));
  return std::move(*fd);
}

// Everything until the server closes (or 30 s pass).
std::string read_until_closed(int fd) { return test::read_all_within(fd, 30s); }

std::string server_answer_body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

struct ServerFixture {
  std::shared_ptr<HttpServer> server;
  std::mutex mutex;
  std::optional<platform::Ipv4Endpoint> handled_peer;
  std::string big = std::string(24u << 20, 'b');

  ServerFixture() {
    auto listener = platform::tcp_listen_loopback(0);
    EXPECT_TRUE(listener);
    HttpServerOptions options;
    options.name = "test";
    options.peer_handler = [this](int fd, const std::string& already_read, const platform::Ipv4Endpoint& peer) {
      {
        std::lock_guard lock(mutex);
        handled_peer = peer;
      }
      auto request = read_http_request(fd, {.already_read = already_read});
      write_http_response(fd, "200 OK", {}, request ? "pool " + request->target : "bad");
    };
    options.answer_at_once = [this](int, std::string_view already_read,
                                    const platform::Ipv4Endpoint&) -> std::optional<HttpResponseBytes> {
      if (already_read.starts_with("GET /quick ")) return http_response_bytes("200 OK", {}, "quick");
      if (already_read.starts_with("GET /big ")) return http_response_bytes("200 OK", {}, big);
      // The head and the body apart, as a document answer comes.
      if (already_read.starts_with("GET /pieces ")) return http_response_pieces("200 OK", {{"X-A", "b"}}, big);
      return std::nullopt;
    };
    auto started = HttpServer::start(std::move(*listener), std::move(options));
    EXPECT_TRUE(started);
    if (started) server = *started;
  }
};

TEST(HttpServer, AnswersAtOnceWhatItCanAndHandsTheRestToAThreadWithThePeer) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  auto quick = send_server_request(f.server->port(), "/quick");
  EXPECT_EQ(server_answer_body(read_until_closed(quick.get())), "quick");

  auto other = send_server_request(f.server->port(), "/other");
  auto client_end = platform::tcp_local_endpoint(other.get());
  ASSERT_TRUE(client_end);
  EXPECT_EQ(server_answer_body(read_until_closed(other.get())), "pool /other");
  std::lock_guard lock(f.mutex);
  ASSERT_TRUE(f.handled_peer);
  EXPECT_EQ(f.handled_peer->address, client_end->address);
  EXPECT_EQ(f.handled_peer->port, client_end->port);
}

// A client may send more than the request: a body the answer does not need,
// or the next request behind it. Closing with such bytes unread resets the
// connection, which must not cost the client an answer the server gave.
TEST(HttpServer, AnAnswerGivenAtOnceArrivesThoughTheClientSentMoreThanWasRead) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::string trailing(256u << 10, 'z');
  const Case cases[] = {
      {"a body the answer does not read", "GET /quick HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                               std::to_string(trailing.size()) + "\r\n\r\n" + trailing},
      {"requests behind it", server_request_for("/quick") + [&] {
         std::string more;
         while (more.size() < trailing.size()) more += server_request_for("/quick");
         return more;
       }()},
  };
  ServerFixture f;
  ASSERT_TRUE(f.server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 5; ++round) {
      auto fd = platform::tcp_connect_loopback(f.server->port());
      ASSERT_TRUE(fd);
      // The server may close before it all went: the send's own result does not matter.
      (void)platform::send_all_until(fd->get(), c.sent, std::chrono::steady_clock::now() + 2s);
      std::string got = read_until_closed(fd->get());
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 80);
      EXPECT_EQ(server_answer_body(got), "quick");
    }
  }
}

TEST(HttpServer, AnAnswerTooBigToWriteAtOnceArrivesWholeWithoutHoldingUpOthers) {
  for (std::string_view target : {"/big", "/pieces"}) {
    SCOPED_TRACE(target);
    ServerFixture f;
    ASSERT_TRUE(f.server);
    // Its client reads nothing yet: the socket takes only part of the answer.
    auto big = send_server_request(f.server->port(), target);
    // Its answer has begun: it was alone, so the accept thread answered it.
    int fds[] = {big.get()};
    auto readable = platform::wait_readable_within(fds, 30000ms);
    ASSERT_TRUE(readable && !readable->empty());
    auto quick = send_server_request(f.server->port(), "/quick");
    EXPECT_EQ(server_answer_body(read_until_closed(quick.get())), "quick");
    std::string got = read_until_closed(big.get());
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.big.size()) + "\r\n"));
    if (target == "/pieces") EXPECT_NE(got.find("\r\nX-A: b\r\n\r\n"), std::string::npos);
    EXPECT_EQ(server_answer_body(got).size(), f.big.size());
    EXPECT_TRUE(server_answer_body(got) == f.big);
  }
}

}  // namespace
}  // namespace qm::plugins
