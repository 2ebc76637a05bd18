#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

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

void log_raw(std::string_view line) {
  std::string buf = escape_log_text(line);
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
