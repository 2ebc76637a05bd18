#pragma once
// Whether a catalogue desktop application is installed and can be driven (the
// apps folder answers it).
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

// {"installed", "canEdit", "connected", "driver", "message"}
fw::json local_app_status_value(const LocalAppStatus& status);

}  // namespace qm::plugins
