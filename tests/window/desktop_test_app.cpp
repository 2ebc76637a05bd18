/*
 * Backs the desktop host interface with plain containers, so a test can inject failures and scale
 * factors and afterwards read what was asked of the host. Creating a window enters its label in
 * visible, and hide, show and window_visible fail for a label that is not there. Dialog calls
 * store their options and run the callback before they return, so no user is needed. The
 * constructor at the end hands this host to HeadlessApp through make_host, which is what makes the
 * static_cast in host() valid.
 */
#include "desktop_test_app.h"

#include <future>
#include <stdexcept>

namespace qm::test {

Status FakeDesktopHost::create_window(const fw::App& app, const fw::WindowConfig& config) {
  // The headless window comes first: if that fails, the label never enters visible and a later
  // hide or show still reports no window.
  TRY_STATUS(HeadlessHost::create_window(app, config));
  visible[config.label] = config.visible;
  return {};
}

Result<bool> FakeDesktopHost::window_visible(const std::string& label) {
  auto it = visible.find(label);
  if (it == visible.end()) return fail("no window " + label);
  return it->second;
}

Status FakeDesktopHost::hide(const std::string& label) {
  // Checked before the label is looked up, so an injected failure wins even for a window that does
  // not exist, and neither visible nor ops changes.
  if (failing_hide.contains(label)) return fail("cannot hide " + label);
  if (!visible.contains(label)) return fail("no window " + label);
  visible[label] = false;
  ops.push_back("hide " + label);
  return {};
}

Status FakeDesktopHost::show(const std::string& label) {
  if (!visible.contains(label)) return fail("no window " + label);
  visible[label] = true;
  ops.push_back("show " + label);
  return {};
}

Status FakeDesktopHost::unminimize(const std::string& label) {
  ops.push_back("unminimize " + label);
  return {};
}

Status FakeDesktopHost::focus(const std::string& label) {
  ops.push_back("focus " + label);
  return {};
}

Result<double> FakeDesktopHost::scale_factor(const std::string& label) {
  auto it = scale.find(label);
  if (it == scale.end()) return fail("no scale factor for " + label);
  return it->second;
}

Status FakeDesktopHost::set_icon(const std::string& label, const fw::RgbaImage& image) {
  if (icon_failure) return fail(*icon_failure);
  ops.push_back("icon " + label + " " + std::to_string(image.width));
  return {};
}

Status FakeDesktopHost::add_tray(fw::TrayConfig config) {
  if (tray_failure) return fail(*tray_failure);
  ops.push_back("tray+ " + config.id);
  // The key needs its own copy because config, with its id, is moved into the map by the same
  // call.
  std::string id = config.id;
  trays.emplace(std::move(id), std::move(config));
  return {};
}

void FakeDesktopHost::remove_tray(const std::string& id) {
  if (trays.erase(id)) ops.push_back("tray- " + id);
}

void FakeDesktopHost::message_dialog(fw::MessageDialogOptions options, std::move_only_function<void(bool)> done) {
  messages.push_back(std::move(options));
  done(message_answer);
}

void FakeDesktopHost::open_dialog(fw::FileDialogOptions options,
                                  std::move_only_function<void(std::optional<std::vector<std::string>>)> done) {
  // Copied, not moved, because options.multiple is still read below to choose between two paths
  // and one.
  file_dialogs.push_back(options);
  if (options.multiple) done(std::vector<std::string>{"/tmp/a", "/tmp/b"});
  else done(std::vector<std::string>{"/tmp/a"});
}

void FakeDesktopHost::save_dialog(fw::FileDialogOptions options,
                                  std::move_only_function<void(std::optional<std::string>)> done) {
  file_dialogs.push_back(std::move(options));
  // An empty optional plays the user who cancels; the dialog plugin turns it into null for the
  // page.
  done(std::nullopt);
}

DesktopTestApp::DesktopTestApp(std::vector<std::string> windows, std::function<void(fw::Builder&)> configure,
                               std::vector<fw::Capability> capabilities)
    : HeadlessApp(HeadlessAppOptions{
          .configure = std::move(configure),
          .windows = std::move(windows),
          .context =
              [capabilities = std::move(capabilities)](fw::AppContext& ctx) {
                ctx.version = "9.8.7";
                ctx.capabilities = capabilities;
              },
          .make_host =
              [](fw::HeadlessHost::EventSink sink) {
                return std::make_unique<FakeDesktopHost>(std::move(sink));
              }}) {}

}  // namespace qm::test
