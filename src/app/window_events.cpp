/*
 * Passes the window-event hook straight on to handle_window_event.
 */
#include "app/startup.h"

#include "app/window_event_handler.h"

namespace qm::app {

void on_window_event(fw::App& app, const fw::WindowEvent& event) { handle_window_event(app, event); }

}  // namespace qm::app
