#pragma once
// What happens on each window event: file drops become "os-file-drop", the
// main window's close waits for docked windows to be given back, its
// destruction stops the terminals, its focus ends background mode, and every
// window keeps its icon right for its scale.
#include "framework/app.h"

namespace qm::shell {

// Main thread. Other areas take part through the installed modules' steps.
void handle_window_event(const fw::App& app, const fw::WindowEvent& event);


}  // namespace qm::shell
