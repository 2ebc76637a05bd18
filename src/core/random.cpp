#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qm {

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("Could not read random bytes: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  TRY_STATUS(random_bytes(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (auto b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

}  // namespace qm
