/*
 * Routes each window event by its kind, with the label "main" deciding whether application-wide
 * effects apply. Closing and destroying the main window work through callbacks fetched from
 * app_window_services() at the time of the event, and a callback that is not set is skipped.
 * Dropped paths must pass the UTF-8 check before they go into JSON for the page.
 */
#include "app/window_event_handler.h"

#include "app/app_window_services.h"
#include "app/background_mode.h"
#include "app/window_icon.h"
#include "common/events/emit.h"
#include "core/log.h"

namespace qm::app {

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last continuation byte, so a sequence cut off by the end fails
    // before text[i + k] reads past it.
    if (i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to 0xD800, a
    // surrogate.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

void handle_window_event(const fw::App& app, const fw::WindowEvent& event) {
  const bool is_main = event.label == "main";
  switch (event.kind) {
    case fw::WindowEventKind::CloseRequested: {
      if (!is_main) return;
      auto services = app_window_services();
      std::optional<std::string> failure = services.close_dock_registry ? services.close_dock_registry(app) : std::nullopt;
      if (failure) {
        if (event.prevent_close) *event.prevent_close = true;
        log_raw("[app-window] Close blocked: " + *failure);
      }
      return;
    }
    case fw::WindowEventKind::Destroyed: {
      if (is_main) {
        auto services = app_window_services();
        if (services.stop_all_sessions) services.stop_all_sessions(app);
        if (services.is_update_ready && services.is_update_ready()) app.exit(0);
      }
      forget_window_icon(event.label);
      return;
    }
    case fw::WindowEventKind::Focused:
      if (is_main) leave_background_mode(app);
      apply_window_icon(app, event.label);
      return;
    case fw::WindowEventKind::ScaleFactorChanged:
      apply_window_icon(app, event.label);
      return;
    case fw::WindowEventKind::DragDrop: {
      fw::json paths = fw::json::array();
      // A path that is not UTF-8 is left out on its own; when none remains, no event is sent.
      for (const auto& p : event.paths)
        if (is_valid_utf8(p)) paths.push_back(p);
      if (!paths.empty()) events::emit_safe(app, "os-file-drop", std::move(paths));
      return;
    }
    case fw::WindowEventKind::Resized:
    case fw::WindowEventKind::Moved:
      return;
  }
}

}  // namespace qm::app
