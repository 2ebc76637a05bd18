#include "integrations/config_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/atomic_file.h"
#include "platform/outside_file.h"
#include "core/unicode_text.h"

namespace qm::integrations {
namespace fs = std::filesystem;

namespace {

// The one-time copy of the target as it was before our first change. Created
// only where nothing is at its name, so a file (or anything) already there is
// never replaced; it stays 0600 because agents' settings can hold keys.
Status make_backup(const fs::path& backup, std::string_view old_bytes) {
  std::string pattern = sibling_with_extension(backup.filename(), "quillmere-tmp").string() + ".{uuid}";
  auto made = atomic_write_file(backup, old_bytes, {.temp_pattern = pattern, .force_mode = 0600u, .no_replace = true});
  if (!made && made.error().errno_value == EEXIST) return {};  // another writer made it first
  if (!made) return fail(made.error().errno_value ? os_error(made.error().errno_value) : made.error());
  return {};
}

}  // namespace

Error os_error(int err) {
  Error e(os_error_sentence(err));
  e.errno_value = err;
  return e;
}

std::string strip_jsonc(std::string_view text) {
  std::string out(text);
  const size_t n = out.size();
  // Comments.
  bool in_string = false;
  size_t i = 0;
  while (i < n) {
    char c = out[i];
    if (in_string) {
      if (c == '\\') i += 2;
      else {
        if (c == '"') in_string = false;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c == '/' && n - i >= 2 && out[i + 1] == '/') {
      while (i < n && out[i] != '\n') out[i++] = ' ';
      continue;
    }
    if (c == '/' && n - i >= 2 && out[i + 1] == '*') {
      out[i] = ' ';
      out[i + 1] = ' ';
      i += 2;
      // Up to and including "*/"; an unclosed comment runs to the end of the text.
      while (i < n) {
        if (out[i] == '*' && i + 1 < n && out[i + 1] == '/') {
          out[i] = ' ';
          out[i + 1] = ' ';
          i += 2;
          break;
        }
        out[i++] = ' ';
      }
      continue;
    }
    ++i;
  }
  // Trailing commas.
  in_string = false;
  i = 0;
  while (i < n) {
    char c = out[i];
    if (in_string) {
      if (c == '\\') i += 2;
      else {
        if (c == '"') in_string = false;
        ++i;
      }
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == ',') {
      size_t j = i + 1;
      while (j < n && is_json_space(out[j])) ++j;
      if (j < n && (out[j] == ']' || out[j] == '}')) out[i] = ' ';
    }
    ++i;
  }
  if (!is_valid_utf8(out)) return {};
  return out;
}

fs::path sibling_with_extension(const fs::path& path, std::string_view extension) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) name += ".";
  else name.resize(dot + 1);
  name += extension;
  return path.parent_path() / name;
}

Result<std::string> read_config_text(const fs::path& path) {
  auto out = platform::read_outside_file(path);
  if (!out) return fail(out.error().errno_value ? os_error(out.error().errno_value) : out.error());
  if (!is_valid_utf8(*out)) return fail("stream did not contain valid UTF-8");
  return out;
}

namespace {
// The file's text as an edit sees it: a missing file is "".
Result<std::string> current_text(const fs::path& target) {
  auto text = read_config_text(target);
  if (!text && (text.error().errno_value == ENOENT || text.error().errno_value == ENOTDIR)) return std::string();
  return text;
}
}  // namespace

Status write_config_if_changed(const fs::path& path, std::string_view text, const ConfigWriteOptions& options) {
  // Read and written through a link (dotfile repositories); the writer refuses
  // anything but a regular file at its end. The backup sits beside the path as named.
  const fs::path& target = path;
  struct stat st{};
  const bool regular = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!regular && ::lstat(target.c_str(), &st) == 0) return fail(not_regular_file_text(path));
  if (options.expected_text) {
    std::string now = TRY(current_text(target));
    if (now != *options.expected_text) return fail(std::string(kConfigChangedWhileEditing));
  }
  if (regular) {
    std::string old = TRY(read_config_text(target));
    if (old == text) return {};
    if (options.keep_backup) {
      fs::path backup = sibling_with_extension(target, "quillmere-backup");
      struct stat bst{};
      if (::lstat(backup.c_str(), &bst) != 0) TRY_STATUS(make_backup(backup, old));
    }
    // rename() ignores the target's mode; a file the user made read-only stays as it is.
    if ((st.st_mode & S_IWUSR) == 0) return fail(os_error(EACCES));
  }

  std::string pattern = sibling_with_extension(target.filename(), "quillmere-tmp").string() + ".{uuid}";
  AtomicWriteOptions write_options{.temp_pattern = pattern, .links = LinkPolicy::write_through};
  if (options.expected_text)
    write_options.before_rename = [&]() -> Status {
      if (options.before_final_check) options.before_final_check();
      std::string now = TRY(current_text(target));
      if (now != *options.expected_text) return fail(std::string(kConfigChangedWhileEditing));
      return {};
    };
  auto written = atomic_write_file(target, text, write_options);
  if (!written) return fail(written.error().errno_value ? os_error(written.error().errno_value) : written.error());
  return {};
}

Status remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(path.string() + ": " + os_error_sentence(errno));
}

}  // namespace qm::integrations
