#include "integrations/cli_paths.h"

#include "core/unicode_text.h"

namespace qm::integrations {

Result<std::string> clean_path_input(std::string_view text) {
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail("Paths must not contain NUL or line breaks.");
  }
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::string();
  char first = trimmed.front();
  if (first == '"' || first == '\'') {
    if (trimmed.size() == 1 || trimmed.back() != first) return fail("Remove incomplete quotes around the path.");
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

}  // namespace qm::integrations
