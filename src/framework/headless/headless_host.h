#pragma once
// The host without windows: a main-thread loop over a queue. Used by the tests
// and by the driver, whose page stand-in receives the events through the sink.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/app.h"
#include "platform/x11_main_window.h"

namespace qm::fw {

class HeadlessHost : public Host {
 public:
  // Receives every event delivered to a page: window label ("*" for a broadcast), name, payload.
  using EventSink = std::function<void(const std::string& window, const std::string& event, const json& payload)>;

  // Receives the same with the payload as JSON text, for payloads that arrive
  // as text (terminal output); without it those are read back for `sink`.
  using EventTextSink =
      std::function<void(const std::string& window, const std::string& event, std::string_view payload_json)>;

  explicit HeadlessHost(EventSink sink = nullptr, EventTextSink text_sink = nullptr);

  void run(std::move_only_function<void()> ready) override;
  bool post(MainWork work) override;
  bool on_main_thread() const override;
  void quit() override;
  Status create_window(const App& app, const WindowConfig& config) override;
  void close_window(const std::string& label) override;
  Status deliver_event(const std::string& window, const std::string& event, const json& payload) override;
  Status deliver_event_text(const std::string& window, const std::string& event, std::string_view payload_json) override;
  // "main" is backed by a plain X11 window of ours when DISPLAY names a
  // display, so that other programs' windows can be docked against it.
  Result<NativeWindowFacts> native_window(const std::string& label) override;

  // Child web views are records: every open, navigation and reload reports a
  // start and a finish of the page at once; scripts run nowhere.
  Status create_child_webview(const App& app, ChildWebViewConfig config) override;
  bool has_child_webview(const std::string& label) override;
  Status child_webview_navigate(const std::string& label, const std::string& url) override;
  Status child_webview_eval(const std::string& label, const std::string& script) override;
  Status child_webview_reload(const std::string& label) override;
  Status child_webview_set_bounds(const std::string& label, const ChildBounds& bounds) override;
  Status child_webview_show(const std::string& label) override;
  Status child_webview_hide(const std::string& label) override;
  Status child_webview_close(const std::string& label) override;

  struct ChildView {
    ChildWebViewConfig config;
    std::string url;
    bool visible = true;
  };
  // Main thread: the record of a child view, or nullptr.
  const ChildView* child_view(const std::string& label) const;

 private:
  Result<ChildView*> child(const std::string& label);
  void report_load(ChildView& view);
  EventSink sink_;
  EventTextSink text_sink_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<MainWork> queue_;
  bool quitting_ = false;
  bool ended_ = false;
  std::atomic<std::thread::id> main_thread_{};
  App app_;  // set when the first window is created; used to report window events
  std::set<std::string> windows_;
  std::map<std::string, ChildView> children_;
  std::unique_ptr<platform::X11MainWindow> x11_main_;
};

}  // namespace qm::fw
