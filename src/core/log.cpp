#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qm {

void log_raw(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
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
