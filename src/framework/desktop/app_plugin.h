#pragma once
// The framework's "app" plug-in: "plugin:app|version" answers the application's
// version (part of the core permissions every application page has).
#include "framework/app.h"

namespace qm::fw {

Plugin app_plugin();

}  // namespace qm::fw
