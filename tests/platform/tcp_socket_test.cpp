// Loopback TCP over real loopback connections: a bounded connect, taking a
// waiting connection without a poll, and answers written in two pieces.
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_wait.h"
#include "support/test_support.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

timeval send_timeout_of(int fd) {
  timeval tv{};
  socklen_t size = sizeof tv;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &size), 0);
  return tv;
}

// A listener that never accepts fills its backlog; a bounded connect to it
// must give up near its limit (a plain one retries its SYN for minutes), and a
// connection it does make keeps no timeout for later sends.
TEST(TcpConnect, ABoundedConnectGivesUpOnAFullBacklogAndLeavesNoTimeoutBehind) {
  using std::chrono::milliseconds, std::chrono::seconds, std::chrono::steady_clock;
  auto listener = tcp_listen_loopback(0, 0);
  ASSERT_TRUE(listener) << listener.error().message;
  auto port = tcp_local_endpoint(listener->get());
  ASSERT_TRUE(port);

  std::vector<UniqueFd> made;
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) {
    const auto start = steady_clock::now();
    auto fd = tcp_connect_loopback_within(port->port, milliseconds(200));
    if (fd) {
      timeval left = send_timeout_of(fd->get());
      EXPECT_EQ(left.tv_sec, 0);
      EXPECT_EQ(left.tv_usec, 0);
      made.push_back(std::move(*fd));
      continue;
    }
    refused = true;
    EXPECT_LT(steady_clock::now() - start, seconds(10)) << "the connect kept retrying past its limit";
  }
  EXPECT_FALSE(made.empty()) << "the backlog took no connection at all";
  EXPECT_TRUE(refused) << "a backlog that is never accepted from took 64 connections";
}

struct Connected {
  UniqueFd listener, client, server;
  Ipv4Endpoint peer;
  // Small buffers, so that a piece of a few hundred KiB fills them.
  explicit Connected(bool small_buffers = true) {
    auto l = tcp_listen_loopback(0);
    EXPECT_TRUE(l);
    if (!l) return;
    listener = std::move(*l);
    EXPECT_TRUE(set_nonblocking(listener.get(), true));
    auto port = tcp_local_endpoint(listener.get());
    EXPECT_TRUE(port);
    if (!port) return;
    auto c = tcp_connect_loopback(port->port);
    EXPECT_TRUE(c);
    if (!c) return;
    client = std::move(*c);
    if (small_buffers) {
      int size = 16384;
      ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    int fds[] = {listener.get()};
    EXPECT_TRUE(wait_readable_within(fds, 10000ms));
    auto a = tcp_accept_now(listener.get(), peer);
    EXPECT_TRUE(a && *a);
    if (!a || !*a) return;
    server = std::move(**a);
    if (small_buffers) {
      int size = 16384;
      ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  }
};

TEST(TcpSocket, AcceptNowTakesAWaitingConnectionOrSaysNoneWaits) {
  Connected c;
  ASSERT_TRUE(c.server);
  auto client_end = tcp_local_endpoint(c.client.get());
  ASSERT_TRUE(client_end);
  EXPECT_EQ(c.peer.address, client_end->address);
  EXPECT_EQ(c.peer.port, client_end->port);
  Ipv4Endpoint none;
  auto again = tcp_accept_now(c.listener.get(), none);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(TcpSocket, TwoPiecesArriveAsOneStreamWhereverTheSocketCutsThem) {
  const std::string big(600u << 10, 'x');
  struct Case {
    std::string first, second;
  };
  const Case cases[] = {
      {"head\r\n\r\n", ""},
      {"", "body only"},
      {"head\r\n\r\n", "body"},
      {"h\r\n\r\n", big},             // the socket cuts inside the second
      {big, "tail"},                  // inside the first
      {big + "a", big + "b"},         // both larger than the buffers
      {"", ""},
  };
  for (const auto& k : cases) {
    const std::string whole = k.first + k.second;
    // send_now takes what the socket takes now: the start of the stream.
    {
      Connected c;
      ASSERT_TRUE(c.server);
      auto sent = send_now(c.server.get(), k.first, k.second);
      ASSERT_TRUE(sent);
      EXPECT_LE(*sent, whole.size());
      if (whole.size() < 4096) EXPECT_EQ(*sent, whole.size());
      c.server.reset();
      EXPECT_EQ(test::read_all_within(c.client.get(), 30s), whole.substr(0, *sent)) << whole.size();
    }
    // send_all_until writes all of it while the peer reads.
    {
      Connected c;
      ASSERT_TRUE(c.server);
      std::string got;
      std::thread reader([&] { got = test::read_all_within(c.client.get(), 30s); });
      EXPECT_TRUE(send_all_until(c.server.get(), k.first, k.second, std::chrono::steady_clock::now() + 30s));
      c.server.reset();
      reader.join();
      EXPECT_EQ(got.size(), whole.size());
      EXPECT_TRUE(got == whole) << whole.size();
    }
  }
}

}  // namespace
}  // namespace qm::platform
