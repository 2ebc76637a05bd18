/*
 * Sorts window events by kind and passes them to the installed modules, the background mode, the
 * icon code or the page. Only the window labelled "main" can have its close refused, stop the
 * sessions or end background mode, while icon upkeep runs for every label.
 */
#include "shell/window_event_handler.h"

#include "shell/background_mode.h"
#include "shell/window_icon.h"
#include "common/events/emit.h"
#include "core/log.h"
#include "core/unicode_text.h"
#include "framework/module.h"
#include "framework/json.h"

namespace qm::shell {


void handle_window_event(const fw::App& app, const fw::WindowEvent& event) {
  const bool is_main = event.label == "main";
  switch (event.kind) {
    case fw::WindowEventKind::CloseRequested: {
      if (!is_main) return;
      if (auto failure = fw::modules_close_main_requested(app)) {
        if (event.prevent_close) *event.prevent_close = true;
        log_raw("[app-window] Close blocked: " + *failure);
      }
      return;
    }
    case fw::WindowEventKind::Destroyed: {
      if (is_main) {
        fw::modules_stop_sessions(app);
        if (fw::modules_exit_after_main_closed()) app.exit(0);
      }
      // Drops the remembered size, so a later window with the same label gets its icon set afresh.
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
      // JSON text must be UTF-8, so other paths are left out one by one, and nothing is sent when
      // none remain.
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

}  // namespace qm::shell
