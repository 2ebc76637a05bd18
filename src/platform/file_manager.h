#pragma once
// Showing an item in the user's file manager: the freedesktop
// org.freedesktop.FileManager1.ShowItems call on the session bus, and where
// no session bus or file manager answers, `xdg-open` of the item's folder.
#include <string>

#include "core/result.h"

namespace qm::platform {

// `path` is absolute. Answers once the file manager took the request or
// xdg-open was started (never waiting for it); a failure to start xdg-open is
// the system's text ("program not found" when it is not installed).
Status show_in_file_manager(const std::string& path);

// The file:// URI of an absolute path, every byte but unreserved ones and "/"
// percent-encoded.
std::string file_uri(const std::string& path);

}  // namespace qm::platform
