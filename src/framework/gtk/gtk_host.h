#pragma once
// The host for real windows: GTK 3 windows, each holding one WebKitGTK web
// view. It serves the page's assets on the application's scheme, gives the
// application pages the bridge (see framework/desktop/bridge.h), runs the
// navigation hooks of the plug-ins, and offers the tray and native dialogs.
// GTK and WebKit stay inside this library; nothing above it includes them.
#include <functional>
#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/desktop/asset_server.h"
#include "framework/desktop/desktop_host.h"

namespace qm::fw {

struct GtkHostOptions {
  AssetSource assets;
  // Test hook, unused unless set: the body of an async JavaScript function
  // that runs in the window "main" once its first application page has
  // loaded; its result, as JSON text ({"probeError": "..."} when it throws),
  // goes to on_probe_result on the main thread (so do those of run_probe).
  std::string probe_script;
  std::function<void(const std::string&)> on_probe_result;
};

class GtkHost final : public Host, public DesktopHost {
 public:
  // Initialises GTK on the calling thread (which must then call run()); fails
  // when no display can be opened.
  static Result<std::unique_ptr<GtkHost>> create(GtkHostOptions options);
  ~GtkHost() override;

  void run(std::move_only_function<void()> ready) override;
  bool post(MainWork work) override;
  bool on_main_thread() const override;
  void quit() override;
  Status create_window(const App& app, const WindowConfig& config) override;
  void close_window(const std::string& label) override;
  void show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  void focus_window(const std::string& label) override;
  Result<NativeWindowFacts> native_window(const std::string& label) override;
  Status deliver_event(const std::string& window, const std::string& event, const json& payload) override;
  Status deliver_event_text(const std::string& window, const std::string& event, std::string_view payload_json) override;

  Status create_child_webview(const App& app, ChildWebViewConfig config) override;
  bool has_child_webview(const std::string& label) override;
  Status child_webview_navigate(const std::string& label, const std::string& url) override;
  Status child_webview_eval(const std::string& label, const std::string& script) override;
  Status child_webview_reload(const std::string& label) override;
  Status child_webview_set_bounds(const std::string& label, const ChildBounds& bounds) override;
  Status child_webview_show(const std::string& label) override;
  Status child_webview_hide(const std::string& label) override;
  Status child_webview_close(const std::string& label) override;

  Result<bool> window_visible(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status show(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status focus(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Status set_icon(const std::string& label, const RgbaImage& image) override;
  bool has_tray(const std::string& id) override;
  Status add_tray(TrayConfig config) override;
  void remove_tray(const std::string& id) override;
  void message_dialog(MessageDialogOptions options, std::move_only_function<void(bool)> done) override;
  void open_dialog(FileDialogOptions options,
                   std::move_only_function<void(std::optional<std::vector<std::string>>)> done) override;
  void save_dialog(FileDialogOptions options, std::move_only_function<void(std::optional<std::string>)> done) override;

  // Test hook: runs another probe script in "main" now (main thread).
  void run_probe(const std::string& script);

  struct Impl;

 private:
  void deliver_script(const std::string& window, const std::string& event,
                      const std::function<std::string()>& make_script);
  explicit GtkHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::fw
