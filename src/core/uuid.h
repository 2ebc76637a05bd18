#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qm {
// A random (version 4) UUID in lower-case hyphenated form.
std::string uuid_v4();
// Reads a UUID in any of its usual text forms (hyphenated, 32 plain hex
// digits, braced "{...}", "urn:uuid:..."; hex digits in either case) and
// answers its canonical form: 36 characters, lower case, hyphenated.
std::optional<std::string> parse_uuid(std::string_view text);
}  // namespace qm
