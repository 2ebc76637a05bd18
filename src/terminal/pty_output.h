#pragma once
// The bounded buffer between a plain terminal's reader thread and the main
// thread. The reader pushes raw bytes; a flush on the main thread takes
// everything pushed since the previous take as one base64 text. Base64 is made
// as bytes arrive, so a take only pads the last 0-2 bytes and moves the text out.
//
// At most OUTPUT_CAP raw bytes wait between two takes: a pusher that would go
// past it waits until a take makes room or the buffer is closed. A take wakes
// one waiter, a close wakes them all. Only one flush is queued at a time: a
// push reports when it is the one that must queue it (`scheduled`).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace qm::terminal {

inline constexpr size_t OUTPUT_CAP = 65536;

struct PtyOutput {
  std::mutex mutex;
  std::condition_variable cv;
  // All below are guarded by `mutex`.
  std::string encoded;         // base64 of whole 3-byte groups pushed since the last take, no padding
  unsigned char leftover[3]{}; // the trailing bytes that do not yet fill a group
  size_t leftover_len = 0;     // 0 to 2 at rest
  size_t pending = 0;          // raw bytes since the last take, leftover included; never above OUTPUT_CAP
  bool scheduled = false;      // a flush of this buffer is queued on the main thread
  bool closed = false;         // accepts nothing more; never cleared
  size_t waiters = 0;          // pushers waiting for room right now (lets tests observe a blocked push)
};

enum class PushOutcome {
  Appended,
  AppendedQueueFlush,  // appended, and the caller must queue the flush
  Closed,              // nothing appended: the buffer is closed
};

// Appends up to OUTPUT_CAP bytes (more is a caller bug and aborts). Waits while
// the bytes would take the buffer past OUTPUT_CAP. Zero bytes touch nothing.
PushOutcome pty_output_push(PtyOutput& output, std::string_view bytes);

// The base64 (padded) of every byte pushed since the previous take; resets the
// buffer, clears `scheduled` and wakes one waiting pusher.
std::string pty_output_take(PtyOutput& output);

// Closes for good and wakes every waiting pusher, which then answers Closed.
void pty_output_close(PtyOutput& output);

}  // namespace qm::terminal
