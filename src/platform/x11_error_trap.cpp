#include "platform/x11_error_trap.h"

#include "platform/x11_connection.h"

namespace qm::platform {
namespace {

thread_local int* x11_trap_slot = nullptr;

int x11_trapping_error_handler(Display*, XErrorEvent* event) {
  if (x11_trap_slot && *x11_trap_slot == 0) *x11_trap_slot = event->error_code;
  return 0;
}

}  // namespace

void x11_install_error_handler() {
  // Another layer may have put a plain ignoring handler in place; ours ignores
  // just as well outside a trap, so taking the place back costs nothing.
  XSetErrorHandler(x11_trapping_error_handler);
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  x11_install_error_handler();
  XSync(display_, False);
  previous_slot_ = x11_trap_slot;
  x11_trap_slot = &code_;
}

X11ErrorTrap::~X11ErrorTrap() {
  XSync(display_, False);
  x11_trap_slot = previous_slot_;
}

int X11ErrorTrap::sync() {
  XSync(display_, False);
  return code_;
}

std::string X11ErrorTrap::message(int code) const {
  char text[256] = {};
  XGetErrorText(display_, code, text, sizeof text);
  return std::string(text) + " (X error " + std::to_string(code) + ")";
}

}  // namespace qm::platform
