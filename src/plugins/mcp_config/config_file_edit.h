#pragma once
// Reading an agent's configuration file and writing one edit of it. Our own
// writers of one path take turns, and a file some other program rewrote
// between our read and our rename is read again and the edit redone on its
// new text (at most three tries), so the other program's change is kept.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::mcp_config {

inline constexpr std::string_view kChangedWhileEditing = "The file changed while it was being edited; try again";

// The file's text; a missing file (or a missing folder on the way) reads as "".
// Otherwise "<strerror> (os error N)" or "stream did not contain valid UTF-8".
Result<std::string> read_config_text(const std::filesystem::path& path);

struct ConfigEdit {
  // The new text for the file's current text; the same text writes nothing.
  std::function<Result<std::string>(const std::string& text)> edit;
  bool keep_backup = true;
  bool create_parent = false;  // make missing folders before writing
  std::function<void()> before_final_check = {};  // tests: another writer at the worst moment
};

// Reads, edits and writes when the text changed. The failure is the read's,
// the edit's, the folder's or the write's sentence.
Status edit_config_file(const std::filesystem::path& path, const ConfigEdit& edit);

}  // namespace qm::mcp_config
