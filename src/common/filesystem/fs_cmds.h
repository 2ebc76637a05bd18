#pragma once
// Reading, writing and listing files for the page's file tree and editor. The
// path is used exactly as sent (no path rule); a relative path resolves
// against the working folder. System failures read "<system text> (os error N)".
#include <string>
#include <string_view>
#include <vector>

#include "common/filesystem/folder_listing.h"
#include "core/result.h"

namespace qm::files {

// Reads of more than this are refused rather than pulled whole into memory.
inline constexpr uint64_t kMaxReadBytes = 256ull << 20;
// A path holding a NUL would be cut short by the kernel: it never reaches it.
inline constexpr const char* kNulInPath = "paths cannot contain NUL bytes";
inline constexpr const char* kTooLargeToRead = "file is larger than 256 MiB";
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// The sentence of a failed system call (or the error's own text).
std::string system_error_text(const Error& e);

Result<std::vector<FsEntry>> fs_list_dir(const std::string& path);
Result<std::string> fs_read_file(const std::string& path);
Result<std::string> fs_read_file_data_url(const std::string& path);
// Saves through a sibling temporary file (mode kept, a link written through),
// under the file write lock; a file that did not exist refreshes the index.
Status fs_write_file(const std::string& path, const std::string& content);
bool fs_exists(const std::string& path);

std::string mime_type_for_extension(std::string_view extension);

// mkdir -p: every missing folder of the path; an existing folder is success.
Status create_dir_all(const std::string& path);

}  // namespace qm::files
