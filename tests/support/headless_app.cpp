/*
 * Runs a framework application inside a test process, with its loop on loop_. The constructor
 * builds the application, starts that thread and returns once the loop reports Ready; the test
 * then posts work to the loop through on_main or invoke. Delivered events and the exit code are
 * kept under mutex_, and cv_ wakes the methods that wait for them. The loop thread uses these
 * members, so stop() joins it before they are destroyed.
 */
#include "support/headless_app.h"
#include "framework/json.h"

#include <stdexcept>


namespace qm::test {

HeadlessApp::HeadlessApp(std::function<void(fw::Builder&)> configure, std::vector<std::string> windows)
    : HeadlessApp(HeadlessAppOptions{.configure = std::move(configure), .windows = std::move(windows)}) {}

HeadlessApp::HeadlessApp(HeadlessAppOptions options) {
  fw::Builder builder;
  if (options.configure) options.configure(builder);
  fw::AppContext ctx{.product_name = "Test", .version = "0", .identifier = "test", .windows = {}, .content_security_policy = ""};
  for (auto& w : options.windows) ctx.windows.push_back({.label = w});
  // Runs after the windows are added, so the hook can change them too, and before build consumes
  // the context.
  if (options.context) options.context(ctx);
  fw::HeadlessHost::EventSink sink = [this](const std::string& window, const std::string& name, const fw::json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({window, name, payload});
    cv_.notify_all();
  };
  std::unique_ptr<fw::HeadlessHost> host =
      options.make_host ? options.make_host(std::move(sink)) : std::make_unique<fw::HeadlessHost>(std::move(sink));
  // The raw pointer is taken before ownership moves into build on the next line; headless_host()
  // relies on it.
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

std::optional<int> HeadlessApp::wait_exit(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // On a timeout exit_code_ is still unset, so the caller gets an empty optional.
  cv_.wait_for(lock, deadline, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

HeadlessApp::~HeadlessApp() { stop(); }

void HeadlessApp::stop() {
  // Lets a test stop early: the destructor's later call then returns at once.
  if (stopped_) return;
  stopped_ = true;
  app_.exit(0);
  if (loop_.joinable()) loop_.join();
}

void HeadlessApp::on_main(std::function<void()> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  if (!app_.run_on_main_thread([&] {
        fn();
        done.set_value();
      }))
    throw std::runtime_error("loop gone");
  // The posted closure refers to fn and done by reference, so this frame must stay until it has
  // run.
  f.wait();
}

InvokeAnswer HeadlessApp::invoke(const std::string& cmd, fw::json args, const std::string& window,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::chrono::milliseconds deadline) {
  // Shared with the responder, which may answer after the deadline, when this call has already
  // returned.
  auto promise = std::make_shared<std::promise<InvokeAnswer>>();
  auto future = promise->get_future();
  fw::Invoke inv;
  inv.cmd = cmd;
  inv.args = std::move(args);
  inv.window = window;
  inv.webview = window;
  inv.headers = std::move(headers);
  inv.responder = std::make_shared<fw::Responder>(cmd, [promise](bool ok, fw::json v) {
    // An answer written as JSON text reaches the test as the value a page reads.
    if (auto text = ok ? fw::answer_json_text(v) : std::nullopt) v = fw::json::parse(*text);
    promise->set_value({ok, std::move(v)});
  });
  (void)app_.run_on_main_thread([app = app_, inv = std::move(inv)]() mutable { app.handle_invoke(std::move(inv)); });
  if (future.wait_for(deadline) != std::future_status::ready) return {false, fw::json("<no answer before the deadline>")};
  return future.get();
}

std::vector<DeliveredEvent> HeadlessApp::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

bool HeadlessApp::wait_events(size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // Counts from the start of the application, not from this call: with 2 events recorded, a count
  // of 3 waits for one more.
  return cv_.wait_for(lock, deadline, [&] { return events_.size() >= count; });
}

}  // namespace qm::test
