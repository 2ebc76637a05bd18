#pragma once
#include <string>

namespace qm {
// A random (version 4) UUID in lower-case hyphenated form.
std::string uuid_v4();
}  // namespace qm
