#pragma once
// Whether a catalogue desktop application is installed and can be driven.
// The desktop-apps area answers this; until it does, every application is
// "not found".
#include <optional>
#include <string>

namespace qm::plugins {

struct LocalAppStatus {
  bool installed = false;
  bool can_edit = false;
  bool connected = false;
  std::optional<std::string> driver;  // "mcp" | "com"
  std::string message;
};

LocalAppStatus local_app_status(const std::string& id);

}  // namespace qm::plugins
