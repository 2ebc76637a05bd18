#pragma once
// Loopback TCP (IPv4) for the program's local servers and their tests: listen,
// accept, connect, the two ends' addresses, reads that wait at most a given
// time and writes bounded by a deadline. Every descriptor is close-on-exec and
// every send uses MSG_NOSIGNAL, so a peer that went away gives EPIPE instead of
// a signal.
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// A blocking listener on 127.0.0.1:<port> (0: the system picks a free port).
// SO_REUSEADDR is set so connections of an earlier run still in TIME_WAIT do not
// keep the port from being reused. errno_value is kept (EADDRINUSE: taken).
Result<UniqueFd> tcp_listen_loopback(uint16_t port, int backlog = 1024);
// The next connection (blocking; close-on-exec).
Result<UniqueFd> tcp_accept(int listen_fd);
// A connection when one arrives within `wait` (close-on-exec, blocking mode),
// nothing when none came. For a non-blocking listener polled in a loop.
Result<std::optional<UniqueFd>> tcp_accept_within(int listen_fd, std::chrono::milliseconds wait);
// The same, also giving the peer's address as the accept reported it (spares
// asking the connection for it later).
Result<std::optional<UniqueFd>> tcp_accept_within(int listen_fd, std::chrono::milliseconds wait, Ipv4Endpoint& peer);
// A connection already waiting on a non-blocking listener, taken without a
// wait or a poll (close-on-exec, blocking mode), with the peer's address;
// nothing when none waits. For a listener just reported ready: an accept that
// finds none costs several times what a poll does.
Result<std::optional<UniqueFd>> tcp_accept_now(int listen_fd, Ipv4Endpoint& peer);

// Switches O_NONBLOCK on or off.
Status set_nonblocking(int fd, bool on);

// A blocking connection to 127.0.0.1:<port>.
Result<UniqueFd> tcp_connect_loopback(uint16_t port);
// The same, giving up once `limit` passes: a connect to a full backlog keeps
// retrying for minutes otherwise.
Result<UniqueFd> tcp_connect_loopback_within(uint16_t port, std::chrono::milliseconds limit);

Result<Ipv4Endpoint> tcp_local_endpoint(int fd);
Result<Ipv4Endpoint> tcp_peer_endpoint(int fd);

// Waits at most `timeout` for data, then reads what is there (at most `size`
// bytes). 0 means the peer closed. A wait that runs out fails with ETIMEDOUT.
Result<size_t> recv_within(int fd, char* buffer, size_t size, std::chrono::milliseconds timeout);

// Writes every byte unless the deadline passes or the peer goes away first.
Status send_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);
// The same for two pieces written as one stream (the second right behind the
// first), without joining them first.
Status send_all_until(int fd, std::string_view first, std::string_view second,
                      std::chrono::steady_clock::time_point deadline);

// A second descriptor on the same open socket (F_DUPFD_CLOEXEC).
Result<UniqueFd> duplicate_fd(int fd);

// Ends both directions of a connected socket without closing the descriptor.
void shutdown_socket(int fd);

}  // namespace qm::platform
