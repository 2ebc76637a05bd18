#pragma once
// Whether a catalogue desktop application is installed and can be driven.
// The desktop-apps area answers this; until it does, every application is
// "not found".
#include <functional>
#include <optional>
#include <string>

#include "framework/json_fwd.h"

namespace qm::plugins {

struct LocalAppStatus {
  bool installed = false;
  bool can_edit = false;
  bool connected = false;
  std::optional<std::string> driver;  // "mcp" | "com"
  std::string message;
};

LocalAppStatus local_app_status(const std::string& id);
// {"installed", "canEdit", "connected", "driver", "message"}
fw::json local_app_status_value(const LocalAppStatus& status);
// The desktop-apps area's answer (from its start step); null restores "not found".
void set_local_app_status(std::function<LocalAppStatus(const std::string& id)> answer);

}  // namespace qm::plugins
