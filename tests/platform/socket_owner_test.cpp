/*
 * Checks two steps that lead from a loopback connection to the process descriptor behind it. The
 * first asks for the uid and inode of the client socket from its two endpoints; the second
 * searches a process's open descriptors for that inode, trying the suggested numbers first. Real
 * connections within the test process, and a forked child that is then killed, supply the sockets.
 */
#include "platform/socket_owner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/tcp_socket.h"

namespace qm::platform {
namespace {

// The inode number identifies a socket whatever descriptor number it has, so the tests compare
// sockets by it.
uint64_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Records the sockets that the search reports, in order, so the test can see which were looked at.
struct Collected final : ProcessDescriptors::Seen {
  std::vector<std::pair<int, uint64_t>> sockets;
  void socket_at(int fd, uint64_t inode) override { sockets.emplace_back(fd, inode); }
};

TEST(SocketOwner, TheKernelNamesTheClientSocketAndTheTableFindsIt) {
  auto listener = tcp_listen_loopback(0);
  ASSERT_TRUE(listener);
  auto local = tcp_local_endpoint(listener->get());
  ASSERT_TRUE(local);
  // Two clients connect to the same port, so a lookup that ignored the client's own port could
  // name the wrong one.
  auto a = tcp_connect_loopback(local->port);
  auto b = tcp_connect_loopback(local->port);
  ASSERT_TRUE(a && b);
  Ipv4Endpoint peer_b;
  std::optional<UniqueFd> accepted_b;
  for (int i = 0; i < 2; ++i) {
    Ipv4Endpoint peer;
    auto accepted = tcp_accept_within(listener->get(), std::chrono::milliseconds(10000), peer);
    ASSERT_TRUE(accepted && *accepted);
    auto client_end = tcp_peer_endpoint(accepted->value().get());
    ASSERT_TRUE(client_end);
    auto b_end = tcp_local_endpoint(b->get());
    // The order of accepting is not relied on: b's connection is the one whose far end has b's
    // local port. Its accepted end is kept so that the connection stays open for the lookup.
    if (client_end->port == b_end->port) {
      peer_b = peer;
      accepted_b = std::move(**accepted);
    }
  }
  ASSERT_TRUE(accepted_b);
  auto owner = loopback_client_socket_owner(*local, peer_b);
  ASSERT_TRUE(owner) << owner.error().message;
  EXPECT_EQ(owner->uid, ::getuid());
  EXPECT_EQ(owner->inode, inode_of(b->get()));

  auto table = ProcessDescriptors::open(::getpid());
  ASSERT_TRUE(table);
  // A candidate holding another socket is passed over, and told of.
  Collected seen;
  int wrong[] = {a->get()};
  EXPECT_EQ(table->socket_descriptor(owner->inode, wrong, &seen), b->get());
  ASSERT_FALSE(seen.sockets.empty());
  // The first socket reported is the suggested one, so suggestions are tried before the rest of
  // the table.
  EXPECT_EQ(seen.sockets.front(), std::make_pair(a->get(), inode_of(a->get())));

  // Once closed, the socket is found nowhere, even when its old number is
  // named first and now holds a new socket.
  int old_number = b->get();
  uint64_t old_inode = owner->inode;
  b->reset();
  // The kernel gives out the lowest free descriptor number, so this socket takes the one b just
  // left.
  auto c = tcp_connect_loopback(local->port);
  ASSERT_TRUE(c);
  int hint[] = {old_number};
  EXPECT_FALSE(table->socket_descriptor(old_inode, hint));
  // The same suggestion succeeds with the new inode, so the inode decides and the number is only a
  // place to start.
  EXPECT_EQ(table->socket_descriptor(inode_of(c->get()), hint), c->get());
}

TEST(SocketOwner, AnEndedProcessHoldsNothing) {
  auto listener = tcp_listen_loopback(0);
  ASSERT_TRUE(listener);
  uint64_t inode = inode_of(listener->get());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The table is opened while the child lives and used again after its death, so it must notice
  // the end by itself.
  auto table = ProcessDescriptors::open(child);
  ASSERT_TRUE(table);
  // The child inherited the listener, so it holds it while it lives.
  EXPECT_TRUE(table->socket_descriptor(inode, {}));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The parent still holds the listener under this number, so the socket itself exists; only the
  // dead child must no longer count as holding it.
  int hint[] = {listener->get()};
  EXPECT_FALSE(table->socket_descriptor(inode, hint));
}

}  // namespace
}  // namespace qm::platform
