#pragma once
// Full Unicode case mapping (ICU, root locale): one character may map to
// several ("ß" lower-cases to itself, "İ" to "i̇"), and a final sigma is
// lower-cased as "ς".
#include <string>
#include <string_view>

namespace qm {

// The text lower-cased by the full Unicode rules. Text that is not valid UTF-8
// is first made valid (each ill-formed sequence becomes U+FFFD).
std::string to_lower_full(std::string_view text);

}  // namespace qm
