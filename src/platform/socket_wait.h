#pragma once
// Reads that never wait and one wait over many sockets, for a server thread
// that watches several connections at once (defined in tcp_socket.cpp).
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace qm::platform {

// Reads what is waiting now, never waiting itself: the bytes read (0: the
// peer closed), or nothing when no byte is there yet.
Result<std::optional<size_t>> recv_now(int fd, char* buffer, size_t size);

// Writes what the socket takes now, never waiting: the count of bytes sent
// (fewer than given when its buffer is full).
Result<size_t> send_now(int fd, std::string_view bytes);
// The same for two pieces written as one stream, without joining them first:
// the count sent of the two together. With `closing` (the caller shuts down
// writing right after a full send), the end of the bytes may be held for
// that, so that they and the connection's end leave in one segment.
Result<size_t> send_now(int fd, std::string_view first, std::string_view second, bool closing = false);

// The positions of the descriptors that can be read without waiting (bytes,
// the peer's end, or an error), waiting at most `timeout` for the first of
// them. Empty when the time ran out. A negative descriptor is skipped.
Result<std::vector<size_t>> wait_readable_within(std::span<const int> fds, std::chrono::milliseconds timeout);

// Descriptors watched for reading by the kernel between waits (epoll), each
// with a key of the caller's. An `exclusive` one shared by several sets (a
// listener several threads accept on) wakes only one of the threads waiting
// on it, not all of them.
class ReadableSet {
 public:
  static Result<ReadableSet> create();
  Status add(int fd, uint64_t key, bool exclusive = false);
  void remove(int fd);
  // The keys of the ready descriptors (at most `most`), waiting at most
  // `timeout` for the first of them; empty when the time ran out.
  Result<std::vector<uint64_t>> wait(std::chrono::milliseconds timeout, size_t most = 64);

 private:
  explicit ReadableSet(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qm::platform
