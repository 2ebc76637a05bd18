#include "platform/tcp_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <vector>

namespace qm::platform {
namespace {

using namespace std::chrono;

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

}  // namespace
}  // namespace qm::platform
