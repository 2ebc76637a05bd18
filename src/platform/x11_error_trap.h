#pragma once
// X errors arrive asynchronously and Xlib's default handler ends the process.
// Every connection of ours runs under one handler that ignores errors, except
// on a thread that holds an X11ErrorTrap, which collects the first one.
#include <string>

typedef struct _XDisplay Display;

namespace qm::platform {

// Installs the ignoring handler (idempotent; safe from any thread).
void x11_install_error_handler();

class X11ErrorTrap {
 public:
  // Flushes what came before, so only errors of the requests made while the trap lives count.
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits for the server to process every request so far; the first error's
  // code, or 0.
  int sync();
  // The error's text, as "BadWindow (invalid Window parameter) (X error 3)".
  std::string message(int code) const;

 private:
  Display* display_;
  int code_ = 0;
  int* previous_slot_ = nullptr;
};

}  // namespace qm::platform
