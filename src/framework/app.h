#pragma once
// The web-view framework layer: an App handle over a host (headless for tests
// and the driver, GTK for real windows). It owns the main-thread queue, the
// windows by label, invokes with their one-shot responders, events to pages and
// native listeners, managed state and the framework plug-ins.
//
// Threads: the host's loop runs on the main thread. Every window operation and
// every emission happens there; other threads post work with run_on_main_thread.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/capability.h"
#include "framework/json_fwd.h"

namespace qm::fw {

using MainWork = std::move_only_function<void()>;

class App;
class Host;
struct AppCore;

enum class RunEvent { Ready, ExitRequested, Exit };

struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  std::string title = {};
  int width = 1280;
  int height = 800;
  bool https_scheme = false;
  bool visible = true;
  // Extra browser arguments for the web views of this window; a host applies
  // those it knows (autoplay without a gesture) and ignores the rest.
  std::string additional_browser_args = {};
};

// A child web view: a second page laid over part of a window (the browser
// preview). Its bounds are logical pixels from the top-left corner of the
// window's client area.
struct ChildBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ChildWebViewConfig {
  std::string label;
  std::string window;  // the window it is laid over
  std::string url;
  ChildBounds bounds;
  std::string additional_browser_args = {};
  // Main thread: a page starts loading (true) or has finished (false), with its address.
  std::function<void(bool loading, const std::string& url)> on_page_load = {};
  // Main thread: may the view navigate there? Every navigation also passes the
  // plug-ins' navigation hooks. Unset: allowed. A redirect must besides be a
  // plain web address (`is_plain_web_address`), judged where it is followed.
  std::function<bool(const std::string& url)> navigation_filter = {};
  // Main thread: the page asks for a new window; false refuses it. Unset: refused.
  std::function<bool(const std::string& url)> on_new_window = {};
};

// Where another program's window is placed to sit over one of ours.
struct NativeWindowFacts {
  uint64_t x11_window = 0;  // 0: not an X11 window (no display, or Wayland)
  int scale = 1;            // integer scale factor
  int64_t client_x = 0;     // the client area's top-left corner on the screen, physical pixels
  int64_t client_y = 0;
  bool iconified = false;
};

// The one answer of an invoke. The first resolve/reject wins; later ones are
// ignored. A responder dropped unanswered rejects itself, so no page promise is
// ever left unsettled.
class Responder {
 public:
  using Sink = std::function<void(bool ok, json&& value)>;
  Responder(std::string command, Sink sink);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(json value);
  void reject(std::string sentence);
  bool answered() const;
  const std::string& command() const { return command_; }

 private:
  void answer(bool ok, json value);
  std::string command_;
  Sink sink_;
  std::atomic<bool> answered_{false};
};

// A JSON value held by pointer, so headers that carry one need not see the
// library's full header. Starts as an empty object; copies are deep.
class JsonValue {
 public:
  JsonValue();
  JsonValue(json value);  // NOLINT: implicit, as a json is one
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();
  json& operator*() { return *value_; }
  const json& operator*() const { return *value_; }
  json* operator->() { return value_.get(); }
  const json* operator->() const { return value_.get(); }

 private:
  std::unique_ptr<json> value_;
};

struct Invoke {
  std::string cmd;
  JsonValue args;
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view
  std::vector<std::pair<std::string, std::string>> headers;
  // Raw bytes sent instead of JSON arguments (`args` is then an empty object).
  std::optional<std::string> body;
  std::shared_ptr<Responder> responder;

  // Header value by name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Header value by name, compared without regard to case.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name);

// An answer of raw bytes: a binary JSON value, which each host hands to its
// page as bytes (an ArrayBuffer), never as JSON.
json binary_answer(std::string_view bytes);

// An answer already written as compact JSON text (the bytes dump_json would
// write for its value), for a body that writes a large answer straight from
// what it read: each host puts the text into its reply instead of a value
// built and written again. Not a binary answer to the page.
json json_text_answer(std::string_view text);
// The text of such an answer; nothing for any other value.
std::optional<std::string_view> answer_json_text(const json& answer);

enum class WindowEventKind { CloseRequested, Destroyed, Focused, ScaleFactorChanged, DragDrop, Resized, Moved };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  double scale_factor = 1.0;
  std::vector<std::string> paths = {};  // DragDrop: the dropped paths (already valid UTF-8)
  // CloseRequested: set to true to keep the window open.
  bool* prevent_close = nullptr;
};

// A request to a custom URI scheme, and its answer.
struct SchemeRequest {
  std::string method;
  std::string uri;
  std::string webview;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeResponder = std::move_only_function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(const App&, SchemeRequest, SchemeResponder)>;

// A framework plug-in. Its commands are invoked as "plugin:<name>|<command>".
struct Plugin {
  std::string name;
  // Runs when the application is built, in registration order, before the host
  // exists (so it may manage state but not touch windows). A failure ends start-up.
  std::function<Status(App&)> setup = {};
  // Handles "plugin:<name>|<command>" on the main thread; false means unknown command.
  std::function<bool(const App&, Invoke&, std::string_view command)> on_invoke = {};
  // Called before every navigation of every web view; false refuses it.
  std::function<bool(const App&, const std::string& webview, const std::string& url)> on_navigation = {};
  std::function<void(App&, RunEvent)> on_run_event = {};
};

using InvokeHandler = std::function<bool(const App&, Invoke&)>;
using WindowEventHandler = std::function<void(App&, const WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

// What the application is built with (assets and policy are used by hosts that show pages).
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  // Which windows may call which plug-in commands (see capability.h).
  std::vector<Capability> capabilities = {};
};

class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return static_cast<bool>(core_); }

  // Runs the work on the main thread: at once when called there, else queued in
  // posting order. Fails (dropping the work unrun) when the event loop is gone.
  Status run_on_main_thread(MainWork work) const;
  bool on_main_thread() const;

  // Broadcast to every application page and native listener. Delivered at once on
  // the main thread; from another thread it is queued there.
  Status emit(std::string_view event, const json& payload) const;
  // To the pages of windows with this label and native listeners (same threading).
  Status emit_to(std::string_view label, std::string_view event, const json& payload) const;
  // Broadcast like emit of the object {member: text}. A text that JSON writes
  // as it is (no quote, backslash, control or non-ASCII character: terminal
  // output's base64) goes to the pages in a frame written around it, without
  // a value built and written again for every chunk; others go as emit does.
  Status emit_text_member(std::string_view event, std::string_view member, std::string text) const;

  // Native listeners, called on the main thread for every emission of the event.
  uint64_t listen(std::string event, std::function<void(const json&)> callback) const;
  void unlisten(uint64_t id) const;

  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Main thread only.
  Status create_window(const WindowConfig& config) const;
  void close_window(const std::string& label) const;
  // Main thread only. Host operations on an existing window (no-ops in the headless host).
  void show_window(const std::string& label) const;
  void hide_window(const std::string& label) const;
  void focus_window(const std::string& label) const;
  // Main thread only. A window's native facts; fails when there is no such window.
  Result<NativeWindowFacts> native_window(const std::string& label) const;

  // Managed state, one value per type.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Entry point for hosts: a page invoked a command (main thread).
  void handle_invoke(Invoke invoke) const;
  // Entry point for hosts: a window event (main thread).
  void handle_window_event(const WindowEvent& event) const;
  // Entry point for hosts: may this web view navigate there?
  bool allow_navigation(const std::string& webview, const std::string& url) const;
  // Entry point for hosts: a request to a registered URI scheme.
  bool handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder responder) const;

  // Ends the event loop: the exit-requested and exit events run, then run() returns.
  void exit(int code) const;
  // Runs the event loop until exit; returns the exit code.
  int run(RunEventHandler on_run_event) const;

  const AppContext& context() const;
  Host& host() const;
  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// The parts a host supplies. Only the main thread calls the non-thread-safe ones.
class Host {
 public:
  virtual ~Host() = default;
  // Runs the loop on the calling thread (which becomes the main thread) until quit().
  // `ready` runs inside the loop once it is up.
  virtual void run(std::move_only_function<void()> ready) = 0;
  // Thread-safe. False once the loop has ended.
  virtual bool post(MainWork work) = 0;
  virtual bool on_main_thread() const = 0;
  virtual void quit() = 0;
  virtual Status create_window(const App& app, const WindowConfig& config) = 0;
  virtual void close_window(const std::string& label) = 0;
  virtual void show_window(const std::string&) {}
  virtual void hide_window(const std::string&) {}
  virtual void focus_window(const std::string&) {}
  // A host that cannot tell answers facts without an X11 window.
  virtual Result<NativeWindowFacts> native_window(const std::string& label);
  // Delivers an event to the page listeners of one window ("*": every application page).
  virtual Status deliver_event(const std::string& window, const std::string& event, const json& payload) = 0;
  // The same, of a payload already written as JSON text. This one reads it
  // back and delivers the value; a host that writes text overrides it.
  virtual Status deliver_event_text(const std::string& window, const std::string& event, std::string_view payload_json);

  // Child web views, found by label (main thread only). A host without them fails each call.
  virtual Status create_child_webview(const App& app, ChildWebViewConfig config);
  virtual bool has_child_webview(const std::string& label);
  virtual Status child_webview_navigate(const std::string& label, const std::string& url);
  virtual Status child_webview_eval(const std::string& label, const std::string& script);
  virtual Status child_webview_reload(const std::string& label);
  virtual Status child_webview_set_bounds(const std::string& label, const ChildBounds& bounds);
  virtual Status child_webview_show(const std::string& label);
  virtual Status child_webview_hide(const std::string& label);
  virtual Status child_webview_close(const std::string& label);
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& setup(std::function<Status(App&)> hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& uri_scheme(std::string scheme, SchemeHandler handler);
  // Builds the application on the given host. Plug-in setups run here, in order.
  Result<App> build(AppContext context, std::unique_ptr<Host> host);
  // The same, making the host only after every plug-in set-up has run; plug-in
  // set-ups may therefore only manage state, not touch windows or the loop.
  Result<App> build(AppContext context, const std::function<std::unique_ptr<Host>()>& make_host);

 private:
  std::vector<Plugin> plugins_;
  std::function<Status(App&)> setup_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_event_handler_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
};

// Event names may hold only letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace qm::fw
