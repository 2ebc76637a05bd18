/*
 * Packs a terminal's byte stream into base64 as it arrives and hands it over in one piece. Push,
 * take and close share the buffer's mutex; a push waits on its condition variable for room, and
 * take and close signal it after unlocking.
 */
#include "terminal/pty_output.h"

#include <cstdlib>
#include <utility>

#include "core/base64.h"
#include "core/log.h"
#include "terminal/base64_groups.h"

namespace qm::terminal {
namespace {

// One buffer's worth of text: reserved once per take cycle so pushes never reallocate.
constexpr size_t kEncodedCapacity = base64_encoded_size(OUTPUT_CAP);

// Encodes bytes onto `out` as base64 in whole groups, carrying the trailing
// 0-2 bytes of the stream in the buffer's leftover between pushes.
void append_encoded(PtyOutput& out, const unsigned char* data, size_t len) {
  // The group left open by the last push is finished first, which keeps the bytes in order.
  // Pushing 4 bytes and then 5 encodes 3 and keeps 1, then joins that one with 2 new bytes and
  // encodes the remaining 3.
  if (out.leftover_len > 0) {
    while (out.leftover_len < 3 && len > 0) {
      out.leftover[out.leftover_len++] = *data++;
      --len;
    }
    if (out.leftover_len < 3) return;
    base64_append_groups(out.encoded, out.leftover, 3);
    out.leftover_len = 0;
  }
  const size_t whole = len - len % 3;
  base64_append_groups(out.encoded, data, whole);
  for (size_t i = whole; i < len; ++i) out.leftover[out.leftover_len++] = data[i];
}

}  // namespace

PushOutcome pty_output_push(PtyOutput& output, std::string_view bytes) {
  // Such a push could not fit even into an empty buffer and would wait until the close.
  if (bytes.size() > OUTPUT_CAP) {
    log_line("pty", "output push larger than the buffer cap");
    std::abort();
  }
  if (bytes.empty()) return PushOutcome::Appended;
  std::unique_lock lock(output.mutex);
  for (;;) {
    if (output.closed) return PushOutcome::Closed;
    // Tested again after each wake, because another pusher may have used the room first.
    if (output.pending + bytes.size() <= OUTPUT_CAP) break;
    ++output.waiters;
    output.cv.wait(lock);
    --output.waiters;
  }
  output.pending += bytes.size();
  if (output.encoded.capacity() < kEncodedCapacity) output.encoded.reserve(kEncodedCapacity);
  append_encoded(output, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const bool was_scheduled = std::exchange(output.scheduled, true);
  return was_scheduled ? PushOutcome::Appended : PushOutcome::AppendedQueueFlush;
}

std::string pty_output_take(PtyOutput& output) {
  std::string text;
  {
    std::lock_guard lock(output.mutex);
    text = std::move(output.encoded);
    output.encoded.clear();
    if (output.leftover_len > 0) base64_encode_append(text, output.leftover, output.leftover_len);
    output.leftover_len = 0;
    output.pending = 0;
    output.scheduled = false;
  }
  output.cv.notify_one();
  return text;
}

void pty_output_close(PtyOutput& output) {
  {
    std::lock_guard lock(output.mutex);
    // What is already buffered stays, so a later take still returns it.
    output.closed = true;
  }
  output.cv.notify_all();
}

}  // namespace qm::terminal
