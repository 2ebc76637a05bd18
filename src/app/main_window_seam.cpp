/*
 * Shows and then focuses the window "main", if it exists.
 */
#include "app/main_window_seam.h"

namespace qm::app {

void raise_main_window(const fw::App& app) {
  if (!app.has_window("main")) return;
  app.show_window("main");
  app.focus_window("main");
}

}  // namespace qm::app
