#pragma once
// What the page's commands in the folders below the registry answer with and
// ask: the whole plug-ins page state (built by the registry), a catalogue
// application's status (answered by the apps folder) and the bridge's
// registration with the agents (file access). The area's module hands them to
// the commands when it builds its list.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "framework/app.h"
#include "framework/json_fwd.h"
#include "plugins/catalogue/local_app_status.h"

namespace qm::plugins {

struct PluginsPage {
  // Never fails: what cannot be read contributes its default.
  std::function<fw::json(const std::filesystem::path& data_dir, const std::optional<std::string>& error)> state;
  std::function<LocalAppStatus(const std::string& id)> app_status;
  std::function<Status(const fw::App& app, const std::filesystem::path& data_dir)> register_bridge;
};

}  // namespace qm::plugins
