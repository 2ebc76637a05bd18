#pragma once
// Reads that never wait and one wait over many sockets, for a server thread
// that watches several connections at once (defined in tcp_socket.cpp).
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::platform {

// Reads what is waiting now, never waiting itself: the bytes read (0: the
// peer closed), or nothing when no byte is there yet.
Result<std::optional<size_t>> recv_now(int fd, char* buffer, size_t size);

// Writes what the socket takes now, never waiting: the count of bytes sent
// (fewer than given when its buffer is full).
Result<size_t> send_now(int fd, std::string_view bytes);

// The positions of the descriptors that can be read without waiting (bytes,
// the peer's end, or an error), waiting at most `timeout` for the first of
// them. Empty when the time ran out. A negative descriptor is skipped.
Result<std::vector<size_t>> wait_readable_within(std::span<const int> fds, std::chrono::milliseconds timeout);

}  // namespace qm::platform
