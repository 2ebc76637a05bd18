/*
 * Wraps AF_UNIX stream sockets, turning failed system calls into results that carry errno and
 * putting each new descriptor into a UniqueFd at once, so an early return closes it. Listening and
 * connecting first build an address and a socket with the two local helpers; the transfer
 * functions borrow a bare descriptor and leave it open. They loop because a stream may move fewer
 * bytes than asked. A transfer that fails halfway has already used up part of the stream, and the
 * caller is not told how much.
 */
#include "platform/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::platform {
namespace {

// The text is followed by at least one zero byte, since addr starts zeroed and a length equal to
// the array is refused: with Linux's 108-byte sun_path, 107 characters fit and 108 fail. An empty
// path is refused because a leading zero byte means an abstract name there, not a file.
Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) return fail("socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

Result<UniqueFd> new_socket(int flags = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return fail(Error::from_errno("socket"));
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> unix_listen(const std::filesystem::path& path, int backlog) {
  auto addr = TRY(address_of(path));
  UniqueFd fd = TRY(new_socket(SOCK_NONBLOCK));
  // bind creates the socket file, so the later failures unlink it; a failed bind leaves whatever
  // is at the path alone.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(Error::from_errno("bind"));
  // The folder is private already; the socket itself is kept to its owner too.
  if (::chmod(path.c_str(), 0600) != 0) {
    // Taken before unlink, which may overwrite errno.
    Error e = Error::from_errno("chmod");
    ::unlink(path.c_str());
    return fail(std::move(e));
  }
  if (::listen(fd.get(), backlog) != 0) {
    Error e = Error::from_errno("listen");
    ::unlink(path.c_str());
    return fail(std::move(e));
  }
  return fd;
}

Result<UniqueFd> unix_connect(const std::filesystem::path& path) {
  auto addr = TRY(address_of(path));
  UniqueFd fd = TRY(new_socket());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::from_errno("connect"));
  return fd;
}

// On Linux the accepted socket does not inherit the listener's O_NONBLOCK, so it starts out
// blocking.
Result<UniqueFd> unix_accept(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    return fail(Error::from_errno("accept"));
  }
}

Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::from_errno("getsockopt SO_PEERCRED"));
  return PeerCredentials{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
}

uid_t effective_uid() { return ::geteuid(); }

// 1500 ms becomes 1 s and 500000 us. A limit of 0 sets both options to zero, which the kernel
// takes as no time limit.
Status set_io_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(Error::from_errno("setsockopt SO_RCVTIMEO"));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(Error::from_errno("setsockopt SO_SNDTIMEO"));
  return {};
}

Status send_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("send"));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// The full buffer is allocated before the first byte arrives. With n of 0 the socket is not
// touched.
Result<std::string> recv_exact(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("recv"));
    }
    if (r == 0) return fail("connection closed");
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> recv_exact_until(int fd, size_t n, std::chrono::steady_clock::time_point deadline,
                                     int cancel_fd) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Worked out anew each round, so a trickle of bytes cannot stretch the deadline. The cast
    // drops fractions: 0.4 ms left counts as 0 and times out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Error e("timed out");
      e.errno_value = ETIMEDOUT;
      return fail(std::move(e));
    }
    // Without a cancel_fd only the first entry is polled. The cap of 60000 ms keeps the cast to
    // int in range; a longer wait just goes round again.
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    // Rounded up, so a wait never ends just short of the deadline and spins.
    int rc = ::poll(fds, cancel_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("poll"));
    }
    // Looked at before the data, so a cancel wins when both are ready.
    if (cancel_fd >= 0 && (fds[1].revents & POLLIN)) {
      Error e("cancelled");
      e.errno_value = ECANCELED;
      return fail(std::move(e));
    }
    if (rc == 0) continue;
    // MSG_DONTWAIT keeps a readiness report that proves empty from blocking past the deadline; the
    // loop then polls again.
    ssize_t r = ::recv(fd, out.data() + got, n - got, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(Error::from_errno("recv"));
    }
    if (r == 0) return fail("connection closed");
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string current_dir_or_empty() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

}  // namespace qm::platform
