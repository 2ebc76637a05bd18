#pragma once
// Bringing the main window to the front after a second launch. Background mode
// owns the full behaviour (leaving the tray as well); until it lands this shows
// and focuses the window "main".
#include "framework/app.h"

namespace qm::app {

// Main thread.
void raise_main_window(const fw::App& app);

}  // namespace qm::app
