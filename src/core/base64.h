#pragma once
// Standard base64 (RFC 4648, with padding).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out` (no intermediate string).
void base64_encode_append(std::string& out, const void* bytes, size_t len);
// Strict decode: padding required, no white space. Fails on any other byte.
Result<std::string> base64_decode(std::string_view text);
// Encodes whole 24-byte steps from the front of the `len` bytes, 32 characters
// a step, reading nothing past `len`. Answers the bytes taken (a multiple of 24;
// 0 where the processor has no fast path): the caller encodes the rest.
size_t base64_encode_bulk(char* out, const unsigned char* in, size_t len);
constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace qm
