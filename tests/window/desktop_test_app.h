#pragma once
// An application on a headless host that also acts as a desktop host: windows
// with visibility, scale factors the test injects, icons, a tray and dialogs,
// each operation recorded in order. The loop runs on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/desktop/desktop_host.h"
#include "framework/headless/headless_host.h"
#include "support/headless_app.h"

namespace qm::test {

class FakeDesktopHost : public fw::HeadlessHost, public fw::DesktopHost {
 public:
  using fw::HeadlessHost::HeadlessHost;

  // Touched on the main thread only (tests go through DesktopTestApp::on_main).
  std::map<std::string, bool> visible;
  std::map<std::string, double> scale;
  std::set<std::string> failing_hide;
  std::optional<std::string> tray_failure;
  std::optional<std::string> icon_failure;
  std::map<std::string, fw::TrayConfig> trays;
  std::vector<std::string> ops;  // "hide main", "show x", "unminimize x", "focus x", "icon x 24", "tray+ id", "tray- id"
  bool message_answer = true;

  Status create_window(const fw::App& app, const fw::WindowConfig& config) override;

  Result<bool> window_visible(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status show(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status focus(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Status set_icon(const std::string& label, const fw::RgbaImage& image) override;
  bool has_tray(const std::string& id) override { return trays.contains(id); }
  Status add_tray(fw::TrayConfig config) override;
  void remove_tray(const std::string& id) override;
  void message_dialog(fw::MessageDialogOptions options, std::move_only_function<void(bool)> done) override;
  void open_dialog(fw::FileDialogOptions options,
                   std::move_only_function<void(std::optional<std::vector<std::string>>)> done) override;
  void save_dialog(fw::FileDialogOptions options, std::move_only_function<void(std::optional<std::string>)> done) override;

  std::vector<fw::MessageDialogOptions> messages;
  std::vector<fw::FileDialogOptions> file_dialogs;
};

using SeenEvent = DeliveredEvent;

// A HeadlessApp whose host is a FakeDesktopHost.
class DesktopTestApp : public HeadlessApp {
 public:
  explicit DesktopTestApp(std::vector<std::string> windows = {"main"},
                          std::function<void(fw::Builder&)> configure = {},
                          std::vector<fw::Capability> capabilities = {});

  FakeDesktopHost& host() { return static_cast<FakeDesktopHost&>(headless_host()); }
  template <class T>
  T on_main_value(const std::function<T()>& fn) {
    T out{};
    on_main([&] { out = fn(); });
    return out;
  }
  using Answer = InvokeAnswer;
};

}  // namespace qm::test
