#pragma once
// What a host with real windows offers beyond fw::Host: window visibility and
// icons, the tray, native dialogs. The GTK host implements it; the headless
// host does not, and callers reach it through desktop_host(app), which answers
// nullptr there.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "framework/app.h"

namespace qm::fw {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom, not premultiplied
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
  TrayIconEventKind kind;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::string icon_png;  // PNG bytes; empty: no image
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  // Called on the main thread.
  std::function<void(const App&, const std::string& item_id)> on_menu;
  std::function<void(const App&, const TrayIconEvent&)> on_icon;
  // The tray icon never showed (no tray host took it after some tries): the
  // reason, as one sentence. Called on the main thread; the tray is gone then.
  std::function<void(const App&, const std::string& sentence)> on_failed = {};
};

enum class MessageKind { Info, Warning, Error };
struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;  // present: an OK/Cancel question
  std::string parent;                       // label of the calling window
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};
struct FileDialogOptions {
  std::string title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::string parent;
};

class DesktopHost {
 public:
  virtual ~DesktopHost() = default;
  // Main thread only, like every window operation.
  virtual Result<bool> window_visible(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status focus(const std::string& label) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Status set_icon(const std::string& label, const RgbaImage& image) = 0;

  virtual bool has_tray(const std::string& id) = 0;
  virtual Status add_tray(TrayConfig config) = 0;
  virtual void remove_tray(const std::string& id) = 0;

  // The answer comes later, on the main thread: the message dialog answers
  // whether OK was chosen; the file dialogs the chosen paths (nothing when cancelled).
  virtual void message_dialog(MessageDialogOptions options, std::move_only_function<void(bool)> done) = 0;
  virtual void open_dialog(FileDialogOptions options,
                           std::move_only_function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save_dialog(FileDialogOptions options, std::move_only_function<void(std::optional<std::string>)> done) = 0;
};

// The application's host as a DesktopHost, or nullptr when it has no windows of its own.
inline DesktopHost* desktop_host(const App& app) { return dynamic_cast<DesktopHost*>(&app.host()); }

}  // namespace qm::fw
