#pragma once
// The one source of random bytes for ids, secrets, verifiers, state and tokens.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace qm {

// Fills `out` from the kernel's random source (getrandom). Fails only when the
// kernel refuses; callers must not fall back to a weaker source.
Status random_bytes(std::span<std::uint8_t> out);

// `count` random bytes as lower-case hex (2 × count characters).
Result<std::string> random_hex(std::size_t count);

}  // namespace qm
