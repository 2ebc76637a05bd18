/*
 * Applies a text edit to a configuration file in the order read, edit, compare, create the folder,
 * write, all under a mutex chosen by path. The edit callback can run again on freshly read text,
 * so its result should depend on its argument alone. A failure at one of these steps ends the call
 * with that step's sentence.
 */
#include "plugins/mcp_config/config_file_edit.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "integrations/config_write.h"

namespace qm::mcp_config {
namespace fs = std::filesystem;
namespace {

// One mutex per configuration path, kept for the process's life (a handful of files).
std::shared_ptr<std::mutex> path_mutex(const fs::path& path) {
  static std::mutex table_mutex;  // a leaf
  static auto* table = new std::map<std::string, std::shared_ptr<std::mutex>>;
  // Normalised by spelling alone, without touching the disk, so "a/./b" and "a/b" share a mutex.
  std::string key = path.lexically_normal().native();
  std::lock_guard lock(table_mutex);
  auto& slot = (*table)[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::string message_of(const Error& e) {
  return e.os_text();
}

}  // namespace

Result<std::string> read_config_text(const fs::path& path) {
  auto text = integrations::read_config_text(path);
  if (text) return text;
  int err = text.error().errno_value;
  if (err == ENOENT || err == ENOTDIR) return std::string();
  return fail(message_of(text.error()));
}

Status edit_config_file(const fs::path& path, const ConfigEdit& edit) {
  auto mutex = path_mutex(path);
  std::lock_guard lock(*mutex);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string text = TRY(read_config_text(path));
    std::string updated = TRY(edit.edit(text));
    // Leaving before the folder step means an edit that changes nothing creates no folder either.
    if (updated == text) return {};
    if (edit.create_parent && path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return fail(os_error_sentence(ec.value()));
    }
    auto written = integrations::write_config_if_changed(
        path, updated,
        {.keep_backup = edit.keep_backup, .expected_text = text, .before_final_check = edit.before_final_check});
    if (written) return {};
    // Only a file that changed under us is worth another try; a different write error ends the
    // loop at once.
    if (written.error().message != integrations::kConfigChangedWhileEditing) return fail(message_of(written.error()));
  }
  return fail(std::string(kChangedWhileEditing));
}

}  // namespace qm::mcp_config
