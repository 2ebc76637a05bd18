#pragma once
// Fast standard base64 of whole 3-byte groups, for the terminal output path:
// the core's wide steps where the processor has them, then one lookup in a
// 4096-entry table for two output characters, so each group left costs two
// lookups and two 16-bit stores. Padding is left to the caller.
#include <cstddef>
#include <string>

namespace qm::terminal {

// Appends the base64 of `len` bytes to `out`; `len` must be a multiple of 3.
void base64_append_groups(std::string& out, const unsigned char* bytes, size_t len);

}  // namespace qm::terminal
