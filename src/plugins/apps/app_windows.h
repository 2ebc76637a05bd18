#pragma once
// Which processes and windows belong to an app.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/json_fwd.h"

namespace qm::plugins {

struct AppWindowInfo {
  std::string hwnd;  // the window id as signed decimal text
  std::string title;
};
fw::json app_window_json(const AppWindowInfo& info);

// Canonical paths compared byte for byte (case matters on this file system);
// false when either cannot be resolved.
bool same_executable(const std::string& a, const std::string& b);
// Our own user's processes running that program.
std::vector<uint32_t> app_process_ids(const std::string& executable);
// The largest visible ownerless titled window of those processes (ties go to
// the later one in stacking order, topmost first).
std::optional<AppWindowInfo> find_app_main_window(const std::string& executable);

}  // namespace qm::plugins
