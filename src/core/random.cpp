/*
 * Fills buffers and makes hex ids from the kernel's getrandom, handing a failed read back as an
 * error.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text.h"

namespace qm {

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Could not read random bytes: " + os_error_text(errno));
    }
    // getrandom may deliver less than asked, so the next round asks for the rest.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  TRY_STATUS(random_bytes(bytes));
  return hex_encode(bytes);
}

}  // namespace qm
