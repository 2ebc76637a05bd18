/*
 * Runs posted work on the thread that calls run(), and keeps windows and child web views as plain
 * records. The queue and the two end flags are shared with other threads under mutex_; the
 * records, app_ and the X11 window are touched without it and belong to the main thread. Page
 * events go straight out to the sinks, while window events go back to the application through
 * app_, which create_window() must have set first.
 */
#include "framework/headless/headless_host.h"

#include "core/paths.h"

namespace qm::fw {

HeadlessHost::HeadlessHost(EventSink sink, EventTextSink text_sink)
    : sink_(std::move(sink)), text_sink_(std::move(text_sink)) {}

void HeadlessHost::run(std::move_only_function<void()> ready) {
  main_thread_.store(std::this_thread::get_id());
  ready();
  std::unique_lock lock(mutex_);
  for (;;) {
    // The condition is tested before sleeping, so work posted or a quit requested before run() got
    // here is not missed.
    cv_.wait(lock, [&] { return quitting_ || !queue_.empty(); });
    if (queue_.empty() && quitting_) break;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    // Work runs unlocked because it may itself call post() or quit(), which take this same
    // non-recursive mutex.
    lock.unlock();
    work();
    // Destroys what the work captured before the lock is taken again, as a destructor may post
    // too.
    work = nullptr;
    lock.lock();
    if (quitting_) {
      // Work queued before the quit still runs, in order; nothing after it is taken.
      if (queue_.empty()) break;
    }
  }
  // Set under the lock that found the queue empty: a racing post() either got its work in before
  // this and had it run, or sees the flag and returns false.
  ended_ = true;
  auto dropped = std::move(queue_);
  lock.unlock();
  dropped.clear();
  app_ = App();
}

bool HeadlessHost::post(MainWork work) {
  std::unique_lock lock(mutex_);
  // Work posted before run() starts is accepted and waits in the queue; it is refused only once
  // the loop has ended.
  if (ended_) {
    lock.unlock();
    return false;
  }
  queue_.push_back(std::move(work));
  lock.unlock();
  // Woken after the unlock, the loop does not wake only to wait for this lock.
  cv_.notify_one();
  return true;
}

// False on every thread until run() has stored its id, since a default id matches no running
// thread.
bool HeadlessHost::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

void HeadlessHost::quit() {
  std::lock_guard lock(mutex_);
  quitting_ = true;
  cv_.notify_one();
}

Status HeadlessHost::create_window(const App& app, const WindowConfig& config) {
  app_ = app;
  windows_.insert(config.label);
  if (config.label == "main" && !env_var("DISPLAY").value_or("").empty()) {
    auto window = platform::X11MainWindow::open("Quillmere", 1280, 800);
    // Without it the host still runs; docking then answers that it needs X11.
    if (window) x11_main_ = std::move(*window);
  }
  return {};
}

Result<NativeWindowFacts> HeadlessHost::native_window(const std::string& label) {
  if (!windows_.contains(label)) return fail("no window with label `" + label + "`");
  NativeWindowFacts facts;
  // Default facts are a success meaning there is no X11 window to dock against; only an unknown
  // label or a failed X11 read is an error.
  if (label != "main" || !x11_main_) return facts;
  auto read = TRY(x11_main_->facts());
  facts.x11_window = x11_main_->id();
  facts.client_x = read.client_x;
  facts.client_y = read.client_y;
  facts.iconified = read.iconified;
  return facts;
}

void HeadlessHost::close_window(const std::string& label) {
  // Taken out before the application is asked, so a handler that closes the same label again
  // returns here instead of recursing. A veto puts the label back.
  if (!windows_.erase(label)) return;
  bool prevent = false;
  app_.handle_window_event({.kind = WindowEventKind::CloseRequested, .label = label, .prevent_close = &prevent});
  if (prevent) {
    windows_.insert(label);
    return;
  }
  if (label == "main") x11_main_.reset();
  // Child views go before Destroyed is reported, so its handler finds neither the window nor its
  // children.
  std::erase_if(children_, [&](const auto& kv) { return kv.second.config.window == label; });
  app_.handle_window_event({.kind = WindowEventKind::Destroyed, .label = label});
}

Status HeadlessHost::deliver_event(const std::string& window, const std::string& event, const json& payload) {
  // A window that has gone is not an error: the event is dropped and the caller sees success.
  if (window != "*" && !windows_.contains(window)) return {};
  if (sink_) sink_(window, event, payload);
  return {};
}

Status HeadlessHost::deliver_event_text(const std::string& window, const std::string& event,
                                        std::string_view payload_json) {
  // With no sink at all the payload is not even parsed.
  if (!text_sink_) return sink_ ? Host::deliver_event_text(window, event, payload_json) : Status{};
  if (window != "*" && !windows_.contains(window)) return {};
  text_sink_(window, event, payload_json);
  return {};
}

// ---- child web views ----

Result<HeadlessHost::ChildView*> HeadlessHost::child(const std::string& label) {
  // The pointer handed out stays good while other labels come and go, as map nodes do not move,
  // but dies when this label is erased.
  auto it = children_.find(label);
  if (it == children_.end()) return fail("no web view with label `" + label + "`");
  return &it->second;
}

const HeadlessHost::ChildView* HeadlessHost::child_view(const std::string& label) const {
  auto it = children_.find(label);
  return it == children_.end() ? nullptr : &it->second;
}

void HeadlessHost::report_load(ChildView& view) {
  if (!view.config.on_page_load) return;
  auto handler = view.config.on_page_load;  // the view may go away inside the handler
  std::string url = view.url;
  handler(true, url);
  handler(false, url);
}

Status HeadlessHost::create_child_webview(const App&, ChildWebViewConfig config) {
  if (!windows_.contains(config.window)) return fail("no window with label `" + config.window + "`");
  if (children_.contains(config.label)) return fail("a web view with label `" + config.label + "` already exists");
  // Copied first, because the label is still needed as the map key and the config is moved into
  // the record.
  std::string label = config.label;
  std::string url = config.url;
  ChildView& view = children_[label];
  view.config = std::move(config);
  view.url = std::move(url);
  // Reported last, so a handler looking up the label already finds the complete record.
  report_load(view);
  return {};
}

bool HeadlessHost::has_child_webview(const std::string& label) { return children_.contains(label); }

Status HeadlessHost::child_webview_navigate(const std::string& label, const std::string& url) {
  ChildView* view = TRY(child(label));
  // Only the current address changes; config.url keeps the one the view was opened with, and a
  // reload reports the current one.
  view->url = url;
  report_load(*view);
  return {};
}

Status HeadlessHost::child_webview_eval(const std::string& label, const std::string&) {
  (void)TRY(child(label));
  return {};
}

Status HeadlessHost::child_webview_reload(const std::string& label) {
  ChildView* view = TRY(child(label));
  report_load(*view);
  return {};
}

Status HeadlessHost::child_webview_set_bounds(const std::string& label, const ChildBounds& bounds) {
  ChildView* view = TRY(child(label));
  view->config.bounds = bounds;
  return {};
}

Status HeadlessHost::child_webview_show(const std::string& label) {
  TRY(child(label))->visible = true;
  return {};
}

Status HeadlessHost::child_webview_hide(const std::string& label) {
  TRY(child(label))->visible = false;
  return {};
}

Status HeadlessHost::child_webview_close(const std::string& label) {
  (void)TRY(child(label));
  children_.erase(label);
  return {};
}

}  // namespace qm::fw
