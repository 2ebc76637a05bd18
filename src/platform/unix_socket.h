#pragma once
// Local stream sockets (AF_UNIX) and the few calls around them: listening at a
// path, connecting, accepting, the peer's credentials, and whole-buffer I/O
// with a time limit. Every descriptor is O_CLOEXEC; sends use MSG_NOSIGNAL so a
// peer that went away gives EPIPE instead of a signal.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace qm::platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Binds a new socket at `path` (which must not exist), makes the socket file
// mode 0600 and listens. The listener is non-blocking: wait for it with poll.
// Fails when the path does not fit a socket address.
Result<UniqueFd> unix_listen(const std::filesystem::path& path, int backlog);
// Connects to the socket at `path`. errno_value of the error is kept (ENOENT,
// ECONNREFUSED mean nobody listens there).
Result<UniqueFd> unix_connect(const std::filesystem::path& path);
// Accepts one pending connection; errno_value EAGAIN when none is pending.
Result<UniqueFd> unix_accept(int listen_fd);
// The credentials of the process at the other end, as the kernel recorded them
// when it connected (uid is the effective one).
Result<PeerCredentials> peer_credentials(int fd);
// This process's effective user id, for comparing with a peer's.
uid_t effective_uid();

// Reads and writes on this descriptor fail with EAGAIN once `limit` passes without progress.
Status set_io_timeout(int fd, std::chrono::milliseconds limit);
Status send_all(int fd, std::string_view bytes);
// Exactly n bytes; an end of stream before that fails with "connection closed".
Result<std::string> recv_exact(int fd, size_t n);
// Exactly n bytes by `deadline` at the latest, however the peer paces them:
// fails with "timed out" (errno_value ETIMEDOUT) when the time is up, and with
// "cancelled" (ECANCELED) as soon as `cancel_fd` (if not -1) becomes readable.
Result<std::string> recv_exact_until(int fd, size_t n, std::chrono::steady_clock::time_point deadline,
                                     int cancel_fd = -1);

// The current working folder, or the empty text when it cannot be read.
std::string current_dir_or_empty();

}  // namespace qm::platform
