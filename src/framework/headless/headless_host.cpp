#include "framework/headless/headless_host.h"

namespace qm::fw {

HeadlessHost::HeadlessHost(EventSink sink) : sink_(std::move(sink)) {}

void HeadlessHost::run(std::move_only_function<void()> ready) {
  main_thread_.store(std::this_thread::get_id());
  ready();
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return quitting_ || !queue_.empty(); });
    if (queue_.empty() && quitting_) break;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
    if (quitting_) {
      // Work queued before the quit still runs, in order; nothing after it is taken.
      if (queue_.empty()) break;
    }
  }
  ended_ = true;
  auto dropped = std::move(queue_);
  lock.unlock();
  dropped.clear();
  app_ = App();
}

bool HeadlessHost::post(MainWork work) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    return false;
  }
  queue_.push_back(std::move(work));
  cv_.notify_one();
  return true;
}

bool HeadlessHost::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

void HeadlessHost::quit() {
  std::lock_guard lock(mutex_);
  quitting_ = true;
  cv_.notify_one();
}

Status HeadlessHost::create_window(const App& app, const WindowConfig& config) {
  app_ = app;
  windows_.insert(config.label);
  return {};
}

void HeadlessHost::close_window(const std::string& label) {
  if (!windows_.erase(label)) return;
  bool prevent = false;
  app_.handle_window_event({.kind = WindowEventKind::CloseRequested, .label = label, .prevent_close = &prevent});
  if (prevent) {
    windows_.insert(label);
    return;
  }
  app_.handle_window_event({.kind = WindowEventKind::Destroyed, .label = label});
}

Status HeadlessHost::deliver_event(const std::string& window, const std::string& event, const json& payload) {
  if (window != "*" && !windows_.contains(window)) return {};
  if (sink_) sink_(window, event, payload);
  return {};
}

}  // namespace qm::fw
