#include "core/uuid.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/random.h"

namespace qm {

std::string uuid_v4() {
  std::array<std::uint8_t, 16> id{};
  // getrandom only fails when the kernel has no random source at all.
  if (!random_bytes(id)) std::abort();
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  return text;
}

}  // namespace qm
