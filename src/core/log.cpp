#include "core/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/runtime.h"
#include "core/text.h"

namespace qm {

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F: CSI and friends in one code point
        out += "\\u00";
        append_hex_byte(out, next);
        ++i;
        continue;
      }
    }
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        append_hex_byte(out, c);
    }
  }
  return out;
}

namespace {

// Lines wait here for the writer thread, so no caller ever waits on standard
// error: while nobody reads it, what does not fit is dropped and counted, and
// the count is written where the gap is once it takes lines again.
constexpr size_t kLogBufferLimit = 256 * 1024;

struct LogQueue {
  std::mutex mutex;  // a leaf, never held across a write
  std::condition_variable wake;
  std::condition_variable progress;
  std::string pending;
  uint64_t dropped = 0;
  uint64_t writes = 0;  // writes that took bytes so far
  bool writing = false;
  bool started = false;
  bool inline_only = false;  // no writer thread could start
};
LogQueue& log_queue() {
  static auto* q = new LogQueue;  // never destroyed: the writer outlives statics
  return *q;
}

// Writes all of it, calling `wrote` after every write that took bytes; false
// once standard error refuses bytes for good.
template <class Wrote>
bool write_all_stderr(std::string_view text, Wrote wrote) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
    wrote();
  }
  return true;
}
bool write_all_stderr(std::string_view text) {
  return write_all_stderr(text, [] {});
}

std::string dropped_notice(uint64_t dropped) {
  return "[log] " + std::to_string(dropped) + (dropped == 1 ? " line was" : " lines were") +
         " dropped while standard error was not read\n";
}

void write_log_lines() {
  auto& q = log_queue();
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(q.mutex);
      q.writing = false;
      q.progress.notify_all();
      q.wake.wait(lock, [&] { return !q.pending.empty() || q.dropped > 0; });
      batch.clear();
      batch.swap(q.pending);
      if (q.dropped > 0) batch += dropped_notice(std::exchange(q.dropped, 0));
      q.writing = true;
    }
    // A closed standard error loses the batch, nothing else.
    (void)write_all_stderr(batch, [&] {
      std::lock_guard lock(q.mutex);
      ++q.writes;
      q.progress.notify_all();
    });
  }
}

void flush_at_exit() { (void)flush_log(); }

// Without a writer thread a line is written only when standard error takes it at once.
void write_inline_if_ready(const std::string& text) {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 && text.size() <= PIPE_BUF) (void)write_all_stderr(text);
}

}  // namespace

void log_raw(std::string_view line) {
  std::string buf = escape_log_text(line);
  buf.push_back('\n');
  auto& q = log_queue();
  bool start = false;
  {
    std::lock_guard lock(q.mutex);
    if (q.inline_only) {
      // Rare (the system gave no thread); serialised so lines never mix.
      write_inline_if_ready(buf);
      return;
    }
    if (q.pending.size() + buf.size() > kLogBufferLimit) {
      ++q.dropped;
      return;
    }
    q.pending += buf;
    start = !std::exchange(q.started, true);
    if (start) q.writing = true;  // until the writer has looked at the queue
  }
  if (!start) {
    q.wake.notify_one();
    return;
  }
  if (start_detached(write_log_lines)) {
    std::atexit(flush_at_exit);
    return;
  }
  std::lock_guard lock(q.mutex);
  q.inline_only = true;
  q.writing = false;
  write_inline_if_ready(std::exchange(q.pending, {}));
}

bool flush_log(std::chrono::milliseconds stall_limit) {
  auto& q = log_queue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    if (q.pending.empty() && q.dropped == 0 && !q.writing) return true;
    const uint64_t before = q.writes;
    const bool moved = q.progress.wait_for(lock, stall_limit, [&] {
      return q.writes != before || (q.pending.empty() && q.dropped == 0 && !q.writing);
    });
    if (!moved) return false;
  }
}

void log_line(std::string_view area, std::string_view message) {
  std::string line;
  line.reserve(area.size() + message.size() + 3);
  line.push_back('[');
  line.append(area);
  line.append("] ");
  line.append(message);
  log_raw(line);
}

}  // namespace qm
