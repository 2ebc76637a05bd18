#pragma once
// An application on the headless host with its loop on a thread of its own, for
// tests of the framework, the event helpers and the dispatcher.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/json.h"
#include "framework/headless/headless_host.h"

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

// Makes the host around the sink that records delivered events (default: a plain headless host).
using HeadlessHostFactory = std::function<std::unique_ptr<fw::HeadlessHost>(fw::HeadlessHost::EventSink)>;

struct HeadlessAppOptions {
  // Adds plug-ins, handlers and the set-up hook.
  std::function<void(fw::Builder&)> configure = {};
  // Created when the loop is ready.
  std::vector<std::string> windows = {"main"};
  // Adjusts the context (version, capabilities, ...).
  std::function<void(fw::AppContext&)> context = {};
  HeadlessHostFactory make_host = {};
};

class HeadlessApp {
 public:
  explicit HeadlessApp(std::function<void(fw::Builder&)> configure = {},
                       std::vector<std::string> windows = {"main"});
  explicit HeadlessApp(HeadlessAppOptions options);
  ~HeadlessApp();

  const fw::App& app() const { return app_; }
  fw::HeadlessHost& headless_host() { return *host_; }
  // Runs fn on the main thread and waits for it.
  void on_main(std::function<void()> fn);
  InvokeAnswer invoke(const std::string& cmd, fw::json args = fw::json::object(), const std::string& window = "main",
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::vector<DeliveredEvent> events();
  bool wait_events(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Waits until the loop has ended (the application exited); its code.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline);
  // Ends the loop (exit events run) and joins it.
  void stop();

 private:
  fw::App app_;
  fw::HeadlessHost* host_ = nullptr;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DeliveredEvent> events_;
  std::optional<int> exit_code_;
  bool stopped_ = false;
};

}  // namespace qm::test
