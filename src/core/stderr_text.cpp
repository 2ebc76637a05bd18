/*
 * Writes text to standard error with poll and write, in pieces of at most PIPE_BUF bytes. The line
 * writer builds its whole escaped output first and hands it to the raw writer, which drops the
 * rest without a word on a timeout or error.
 */
#include "core/stderr_text.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/log.h"

namespace qm {

void write_stderr_text(std::string_view text) {
  // A pipe that reports room takes PIPE_BUF bytes without blocking.
  while (!text.empty()) {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    // The wait starts afresh for each piece, so a slow reader that keeps taking text can hold the
    // caller longer than 2 s in total.
    int ready = ::poll(&p, 1, 2000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return;
    ssize_t n = ::write(STDERR_FILENO, text.data(), std::min(text.size(), static_cast<size_t>(PIPE_BUF)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_stderr_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (;;) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += escape_log_text(line);
    out.push_back('\n');
    // What follows the last LF gets a line of its own even when empty, so "a\n" leaves as two
    // lines.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  write_stderr_text(out);
}

}  // namespace qm
