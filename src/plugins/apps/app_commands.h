#pragma once
#include <string>

#include "core/result.h"
#include "framework/app.h"
#include "framework/json_fwd.h"

namespace qm::plugins {

// The bodies of apps_list and app_window_open.
Result<fw::json> apps_list();
// The app's main window, started when none is open; calls for an app still
// starting wait for that start's answer.
Result<fw::json> app_window_open(const fw::App& main, const std::string& app_id);

}  // namespace qm::plugins
