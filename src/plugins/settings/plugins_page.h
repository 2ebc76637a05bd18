#pragma once
// What the page's commands in the folders below the registry answer with and
// ask: the whole plug-ins page state (built by the registry) and a catalogue
// application's status (answered by the apps folder). The area's module hands
// both to their command lists when it builds them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/json_fwd.h"
#include "plugins/catalogue/local_app_status.h"

namespace qm::plugins {

struct PluginsPage {
  // Never fails: what cannot be read contributes its default.
  std::function<fw::json(const std::filesystem::path& data_dir, const std::optional<std::string>& error)> state;
  std::function<LocalAppStatus(const std::string& id)> app_status;
};

}  // namespace qm::plugins
