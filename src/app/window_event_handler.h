#pragma once
// What happens on each window event: file drops become "os-file-drop", the
// main window's close waits for docked windows to be given back, its
// destruction stops the terminals, its focus ends background mode, and every
// window keeps its icon right for its scale.
#include "framework/app.h"

namespace qm::app {

// Main thread. Uses the installed AppWindowServices.
void handle_window_event(const fw::App& app, const fw::WindowEvent& event);

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace qm::app
