/*
 * Wraps loopback TCP sockets for a server: listening, accepting, connecting, and reading or
 * sending under a time limit or without waiting. Failures come back as results carrying the errno,
 * and new descriptors are close-on-exec and owned by UniqueFd, so early returns close them. Timed
 * reads, sends and waits over several sockets fix a deadline once and recompute the time left
 * before each poll, so a signal does not extend them. ReadableSet does the same over epoll, and
 * the blocking and non-blocking sends share one helper that keeps track of two pieces as a single
 * stream.
 */
#include "platform/tcp_socket.h"
#include "platform/socket_wait.h"
#include "platform/unix_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qm::platform {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Sockets of another family, IPv6 for instance, fail with EAFNOSUPPORT instead of having their
// bytes read as an IPv4 address. The result is in host byte order.
Result<Ipv4Endpoint> endpoint_of(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return fail(Error::from_errno(peer ? "getpeername" : "getsockname"));
  if (addr.sin_family != AF_INET) return fail(Error::from_syscall(peer ? "getpeername" : "getsockname", EAFNOSUPPORT));
  return Ipv4Endpoint{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
}

// Milliseconds left until the deadline, rounded up; 0 once it has passed.
int millis_left(std::chrono::steady_clock::time_point deadline) {
  // Rounding up turns 0.4 ms into 1; rounding down would give 0 and make callers time out early.
  // The result is never negative, which poll and epoll_wait would take as no limit, and it is
  // capped at the largest int they accept.
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

Result<UniqueFd> tcp_listen_loopback(uint16_t port, int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno("socket"));
  // SO_REUSEADDR lets a restarted server bind its port while old connections still linger in
  // TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose a free port, which tcp_local_endpoint can then report.
  sockaddr_in addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(Error::from_errno("bind"));
  if (::listen(fd.get(), backlog) != 0) return fail(Error::from_errno("listen"));
  return fd;
}

Result<UniqueFd> tcp_accept(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    return fail(Error::from_errno("accept"));
  }
}

Result<std::optional<UniqueFd>> tcp_accept_within(int listen_fd, std::chrono::milliseconds wait) {
  Ipv4Endpoint ignored;
  return tcp_accept_within(listen_fd, wait, ignored);
}

Result<std::optional<UniqueFd>> tcp_accept_within(int listen_fd, std::chrono::milliseconds wait, Ipv4Endpoint& peer) {
  pollfd p{listen_fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    // A signal ends the wait early with an empty result, so callers must read "nothing" as "no
    // connection yet", not as proof that the full time has passed.
    if (errno == EINTR) return std::optional<UniqueFd>();
    return fail(Error::from_errno("poll"));
  }
  if (ready == 0) return std::optional<UniqueFd>();
  // The connection may have gone away between the poll and the accept.
  return tcp_accept_now(listen_fd, peer);
}

// Returns at once on an empty queue just when the listener is non-blocking (see set_nonblocking);
// on a blocking one, accept4 waits. The accepted socket does not inherit that mode on Linux.
Result<std::optional<UniqueFd>> tcp_accept_now(int listen_fd, Ipv4Endpoint& peer) {
  for (;;) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Cleared first, so a connection without a full IPv4 address leaves zeros and not the peer
      // of an earlier accept.
      peer = {};
      if (address.sin_family == AF_INET && size >= sizeof address)
        peer = Ipv4Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
      return std::optional<UniqueFd>(UniqueFd(fd));
    }
    if (errno == EINTR) continue;
    // ECONNABORTED means the client gave up while still queued. That concerns one connection and
    // not the listener, so it counts as nothing to accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<UniqueFd>();
    return fail(Error::from_errno("accept"));
  }
}

Status set_nonblocking(int fd, bool on) {
  // The current flags are read first so that the others on the descriptor stay as they are, and
  // the second call is skipped when the mode is already right.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(Error::from_errno("fcntl"));
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return fail(Error::from_errno("fcntl"));
  return {};
}

namespace {

// No limit when `limit` is zero.
Result<UniqueFd> connect_loopback_bounded(uint16_t port, std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno("socket"));
  // A blocking connect gives up when the send timeout passes.
  if (limit.count() > 0)
    if (auto set = set_io_timeout(fd.get(), limit); !set) return fail(set.error());
  sockaddr_in addr = loopback(port);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno != EINTR) return fail(Error::from_errno("connect"));
  }
  // Later reads and sends keep their own deadlines.
  if (limit.count() > 0) (void)set_io_timeout(fd.get(), std::chrono::milliseconds(0));
  return fd;
}

}  // namespace

Result<UniqueFd> tcp_connect_loopback(uint16_t port) { return connect_loopback_bounded(port, {}); }

Result<UniqueFd> tcp_connect_loopback_within(uint16_t port, std::chrono::milliseconds limit) {
  // Zero would mean no limit to the helper, so a limit of 0 or -5 ms is raised to 1 ms.
  return connect_loopback_bounded(port, std::max(limit, std::chrono::milliseconds(1)));
}

Result<Ipv4Endpoint> tcp_local_endpoint(int fd) { return endpoint_of(fd, false); }
Result<Ipv4Endpoint> tcp_peer_endpoint(int fd) { return endpoint_of(fd, true); }

// A return of 0 means the peer closed its side; running out of time is the error ETIMEDOUT. Since
// the first read comes before the clock is looked at, a zero timeout still delivers bytes that
// have already arrived.
Result<size_t> recv_within(int fd, char* buffer, size_t size, std::chrono::milliseconds timeout) {
  // Bytes already waiting need no poll.
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return fail(Error::from_errno("read"));
  }
  // Fixed once before the loop: with a 500 ms timeout and a signal after 200 ms, the next poll
  // waits about 300 ms, not 500 again.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, millis_left(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("poll"));
    }
    if (rc == 0) return fail(Error::from_syscall("read", ETIMEDOUT));
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    // On a non-blocking socket the bytes may be gone by now, perhaps taken by another reader; the
    // loop then waits out the remaining time.
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail(Error::from_errno("read"));
  }
}

Result<std::optional<size_t>> recv_now(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return fail(Error::from_errno("read"));
  }
}

Result<std::vector<size_t>> wait_readable_within(std::span<const int> fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled(fds.size());
  // poll ignores negative descriptors and clears their revents, so they can keep their slots and
  // positions match the input. For {5, -1, 7} with 7 readable the answer is {2}.
  for (size_t i = 0; i < fds.size(); ++i) polled[i] = pollfd{fds[i], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int rc = ::poll(polled.data(), polled.size(), millis_left(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("poll"));
    }
    // After a timeout no entry has revents set, so the list stays empty. Hang-ups and errors are
    // reported without being asked for and count as ready, which lets the caller's next read find
    // them.
    std::vector<size_t> ready;
    for (size_t i = 0; i < polled.size(); ++i)
      if (polled[i].revents != 0) ready.push_back(i);
    return ready;
  }
}

Result<ReadableSet> ReadableSet::create() {
  UniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd) return fail(Error::from_errno("epoll_create1"));
  return ReadableSet(std::move(fd));
}

Status ReadableSet::add(int fd, uint64_t key, bool exclusive) {
  epoll_event event{};
  // Level-triggered, since EPOLLET is not set: a descriptor with unread bytes is reported again by
  // the next wait. Adding one that is already in the set fails with EEXIST.
  event.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
  event.data.u64 = key;
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return fail(Error::from_errno("epoll_ctl"));
  return {};
}

// The result is dropped, so removing a descriptor that is not in the set does nothing. Closing
// alone is not enough while a duplicate of the socket is open, because epoll keeps watching until
// the last copy is closed.
void ReadableSet::remove(int fd) { (void)::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

Result<std::vector<uint64_t>> ReadableSet::wait(std::chrono::milliseconds timeout, size_t most) {
  // epoll_wait rejects a capacity of zero, so `most` counts as at least 1. Ready descriptors
  // beyond the capacity are left for a later wait.
  std::vector<epoll_event> events(std::max<size_t>(1, most));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int rc = ::epoll_wait(fd_.get(), events.data(), static_cast<int>(events.size()), millis_left(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("epoll_wait"));
    }
    std::vector<uint64_t> ready;
    ready.reserve(static_cast<size_t>(rc));
    for (int i = 0; i < rc; ++i) ready.push_back(events[static_cast<size_t>(i)].data.u64);
    return ready;
  }
}

namespace {

// One non-blocking send of what is left of the two pieces: the count sent, 0
// when the socket takes nothing now (EAGAIN), or the failure.
Result<size_t> send_pieces_once(int fd, std::string_view first, std::string_view second, int flags = 0) {
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE would
  // by default end the process. MSG_DONTWAIT keeps the call from blocking even on a blocking
  // socket.
  flags |= MSG_NOSIGNAL | MSG_DONTWAIT;
  for (;;) {
    ssize_t n;
    if (second.empty() || first.empty()) {
      std::string_view only = first.empty() ? second : first;
      n = ::send(fd, only.data(), only.size(), flags);
    } else {
      // iovec has no const form, but sendmsg just reads from these buffers. Passing both pieces in
      // one call lets them share a segment without being copied together first.
      iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                         {const_cast<char*>(second.data()), second.size()}};
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = 2;
      n = ::sendmsg(fd, &message, flags);
    }
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::from_errno("send"));
    return size_t{0};
  }
}

// Drops the first `n` bytes of the two pieces.
void drop_sent(std::string_view& first, std::string_view& second, size_t n) {
  // With pieces of 10 and 20 bytes and n = 14, the first becomes empty and the second loses 4,
  // leaving 16.
  size_t from_first = std::min(n, first.size());
  first.remove_prefix(from_first);
  second.remove_prefix(std::min(n - from_first, second.size()));
}

}  // namespace

Status send_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  return send_all_until(fd, bytes, {}, deadline);
}

Status send_all_until(int fd, std::string_view first, std::string_view second,
                      std::chrono::steady_clock::time_point deadline) {
  // The deadline is checked just when the socket takes nothing, so a send can still succeed after
  // it has passed if there is room in the buffer. On a timeout, part of the bytes may already have
  // gone out.
  while (!first.empty() || !second.empty()) {
    size_t n = TRY(send_pieces_once(fd, first, second));
    if (n > 0) {
      drop_sent(first, second, n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, millis_left(deadline));
    // An interrupted poll falls through to another send attempt. A socket error also ends the
    // poll, and that next send reports it.
    if (rc < 0 && errno != EINTR) return fail(Error::from_errno("poll"));
    if (rc == 0) return fail(Error::from_syscall("send", ETIMEDOUT));
  }
  return {};
}

Result<size_t> send_now(int fd, std::string_view bytes) { return send_now(fd, bytes, {}); }

Result<size_t> send_now(int fd, std::string_view first, std::string_view second, bool closing) {
  size_t sent = 0;
  while (!first.empty() || !second.empty()) {
    // MSG_MORE keeps the last short segment back until the caller shuts
    // down writing, which adds the FIN to it: one segment, and one wake of
    // the peer, instead of two.
    size_t n = TRY(send_pieces_once(fd, first, second, closing ? MSG_MORE : 0));
    // The socket's buffer is full. What was sent so far is the answer, and the caller has to keep
    // the rest and offer it again later.
    if (n == 0) break;
    drop_sent(first, second, n);
    sent += n;
  }
  return sent;
}

Result<UniqueFd> duplicate_fd(int fd) {
  // The lowest free number is used and close-on-exec is set in the same step, so a fork in another
  // thread cannot leak the copy into a new program. Both descriptors share one open socket, so a
  // change by set_nonblocking affects both.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::from_errno("fcntl(F_DUPFD_CLOEXEC)"));
  return UniqueFd(copy);
}

// Ends both directions for every duplicate of the socket and wakes threads blocked reading it,
// which closing one descriptor would not do. The descriptor stays open and its owner must still
// close it.
void shutdown_socket(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

}  // namespace qm::platform
