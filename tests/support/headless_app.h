#pragma once
// An application on the headless host with its loop on a thread of its own, for
// tests of the framework, the event helpers and the dispatcher.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"

namespace qm::test {

struct DeliveredEvent {
  std::string window;  // "*" for a broadcast
  std::string name;
  fw::json payload;
};

struct InvokeAnswer {
  bool ok = false;
  fw::json value;
};

class HeadlessApp {
 public:
  // `configure` adds plug-ins, handlers and the set-up hook; `windows` are created when the loop is ready.
  explicit HeadlessApp(std::function<void(fw::Builder&)> configure = {},
                       std::vector<std::string> windows = {"main"});
  ~HeadlessApp();

  const fw::App& app() const { return app_; }
  // Runs fn on the main thread and waits for it.
  void on_main(std::function<void()> fn);
  InvokeAnswer invoke(const std::string& cmd, fw::json args = fw::json::object(), const std::string& window = "main",
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::vector<DeliveredEvent> events();
  bool wait_events(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Ends the loop (exit events run) and joins it.
  void stop();

 private:
  fw::App app_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DeliveredEvent> events_;
  bool stopped_ = false;
};

}  // namespace qm::test
