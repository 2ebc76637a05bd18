#include "app/startup.h"

namespace qm::app {

void on_window_event(fw::App&, const fw::WindowEvent&) {}

}  // namespace qm::app
