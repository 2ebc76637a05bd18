#pragma once
// The host without windows: a main-thread loop over a queue. Used by the tests
// and by the driver, whose page stand-in receives the events through the sink.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "framework/app.h"

namespace qm::fw {

class HeadlessHost : public Host {
 public:
  // Receives every event delivered to a page: window label ("*" for a broadcast), name, payload.
  using EventSink = std::function<void(const std::string& window, const std::string& event, const json& payload)>;

  explicit HeadlessHost(EventSink sink = nullptr);

  void run(std::move_only_function<void()> ready) override;
  bool post(MainWork work) override;
  bool on_main_thread() const override;
  void quit() override;
  Status create_window(const App& app, const WindowConfig& config) override;
  void close_window(const std::string& label) override;
  Status deliver_event(const std::string& window, const std::string& event, const json& payload) override;

 private:
  EventSink sink_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<MainWork> queue_;
  bool quitting_ = false;
  bool ended_ = false;
  std::atomic<std::thread::id> main_thread_{};
  App app_;  // set when the first window is created; used to report window events
  std::set<std::string> windows_;
};

}  // namespace qm::fw
