#pragma once
// A plain X11 window of ours, standing in for the main window of a host that
// shows no pages (the headless host), so that other programs' windows can be
// docked against it. It lives on a connection of its own.
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

typedef struct _XDisplay Display;

namespace qm::platform {

class X11MainWindow {
 public:
  // Creates and maps the window on the display named by DISPLAY; fails when
  // no display can be opened.
  static Result<std::unique_ptr<X11MainWindow>> open(const std::string& title, int width, int height);
  ~X11MainWindow();
  X11MainWindow(const X11MainWindow&) = delete;
  X11MainWindow& operator=(const X11MainWindow&) = delete;

  uint64_t id() const { return window_; }
  struct Facts {
    int64_t client_x = 0, client_y = 0;  // the window's top-left on the screen
    bool iconified = false;
  };
  // Not thread-safe: one owner calls it (the host's main thread).
  Result<Facts> facts();

 private:
  X11MainWindow(Display* display, uint64_t window) : display_(display), window_(window) {}
  Display* display_;
  uint64_t window_;
};

}  // namespace qm::platform
