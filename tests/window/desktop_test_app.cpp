#include "desktop_test_app.h"

#include <future>
#include <stdexcept>

namespace qm::test {

Status FakeDesktopHost::create_window(const fw::App& app, const fw::WindowConfig& config) {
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
  file_dialogs.push_back(options);
  if (options.multiple) done(std::vector<std::string>{"/tmp/a", "/tmp/b"});
  else done(std::vector<std::string>{"/tmp/a"});
}

void FakeDesktopHost::save_dialog(fw::FileDialogOptions options,
                                  std::move_only_function<void(std::optional<std::string>)> done) {
  file_dialogs.push_back(std::move(options));
  done(std::nullopt);
}

DesktopTestApp::DesktopTestApp(std::vector<std::string> windows, std::function<void(fw::Builder&)> configure,
                               std::vector<fw::Capability> capabilities) {
  fw::Builder builder;
  if (configure) configure(builder);
  fw::AppContext ctx{.product_name = "Test",
                     .version = "9.8.7",
                     .identifier = "test",
                     .windows = {},
                     .content_security_policy = "",
                     .capabilities = std::move(capabilities)};
  for (auto& w : windows) ctx.windows.push_back({.label = w});
  auto host = std::make_unique<FakeDesktopHost>([this](const std::string& window, const std::string& name,
                                                       const fw::json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({window, name, payload});
    cv_.notify_all();
  });
  host_ = host.get();
  auto built = builder.build(std::move(ctx), std::move(host));
  if (!built) throw std::runtime_error(built.error().message);
  app_ = *built;
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  loop_ = std::thread([this, &ready] {
    int code = app_.run([&ready](fw::App&, fw::RunEvent e) {
      if (e == fw::RunEvent::Ready) ready.set_value();
    });
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    cv_.notify_all();
  });
  ready_future.wait();
}

DesktopTestApp::~DesktopTestApp() { stop(); }

void DesktopTestApp::stop() {
  app_.exit(0);
  if (loop_.joinable()) loop_.join();
}

void DesktopTestApp::on_main(const std::function<void()>& fn) {
  std::promise<void> done;
  auto f = done.get_future();
  if (!app_.run_on_main_thread([&] {
        fn();
        done.set_value();
      }))
    throw std::runtime_error("the loop has ended");
  f.wait();
}

DesktopTestApp::Answer DesktopTestApp::invoke(const std::string& cmd, fw::json args, const std::string& window) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  fw::Invoke inv;
  inv.cmd = cmd;
  inv.args = std::move(args);
  inv.window = window;
  inv.webview = window;
  inv.responder = std::make_shared<fw::Responder>(cmd, [promise](bool ok, fw::json v) {
    promise->set_value({ok, std::move(v)});
  });
  (void)app_.run_on_main_thread([app = app_, inv = std::move(inv)]() mutable { app.handle_invoke(std::move(inv)); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "<no answer>"};
  return future.get();
}

std::vector<SeenEvent> DesktopTestApp::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<int> DesktopTestApp::wait_exit(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, deadline, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

}  // namespace qm::test
