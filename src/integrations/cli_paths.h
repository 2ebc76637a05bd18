#pragma once
// Checks on program and folder paths that the user typed or pasted.
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::integrations {

// The path text without surrounding white space and without one pair of matching
// quotes around it. Fails with "Paths must not contain NUL or line breaks." for a
// NUL, LF or CR anywhere, and with "Remove incomplete quotes around the path." when
// a leading quote is not matched by the same quote at the end. What lies inside
// the quotes is kept as it is (not trimmed again).
Result<std::string> clean_path_input(std::string_view text);

}  // namespace qm::integrations
