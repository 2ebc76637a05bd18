#pragma once
// SHA-384 digests (OpenSSL), the checksum of a migration's SQL text.
#include <string>
#include <string_view>

namespace qm::storage {

inline constexpr size_t kSha384Size = 48;

// The 48 raw digest bytes of the input.
std::string sha384(std::string_view bytes);

}  // namespace qm::storage
