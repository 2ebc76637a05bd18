/*
 * Runs an application as light App handles over one shared AppCore. Builder fills the core, runs
 * the plug-in set-ups and only then makes the host; App::run enters the host's loop, opens the
 * configured windows, runs the set-up hook and announces Ready. Calls from pages come in through
 * handle_invoke and end at a Responder, while events go out to the host's pages first and to
 * native listeners after. Listeners belong to the main thread and have no lock; window labels and
 * managed state have a mutex each, so other threads may look them up.
 */
#include "framework/app.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/byte_scan.h"
#include "core/log.h"
#include "core/text.h"
#include "framework/json.h"

namespace qm::fw {

// Shared by all copies of an App. Work queued on the host captures the shared pointer, so the core
// stays alive until that work has run or been dropped. The host pointer is null until
// Builder::build has run the plug-in set-ups.
struct AppCore {
  AppContext context;
  std::unique_ptr<Host> host;
  std::vector<Plugin> plugins;
  std::function<Status(App&)> setup;
  InvokeHandler invoke_handler;
  WindowEventHandler window_event_handler;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;

  // Guards the map alone; the values in it must look after their own thread safety.
  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;

  // Touched only on the main thread. Each event's list is replaced, never
  // changed in place, so a delivery holds its own snapshot without copying it:
  // a listener may unlisten itself or others while it is called.
  struct Listener {
    uint64_t id;
    std::function<void(const json&)> callback;
  };
  using ListenerList = std::shared_ptr<const std::vector<Listener>>;
  std::unordered_map<std::string, ListenerList> listeners;
  // Starts at 1 because listen returns 0 for failure.
  std::atomic<uint64_t> next_listener{1};

  mutable std::mutex windows_mutex;
  // The transparent comparator lets has_window search by string_view without building a string.
  std::set<std::string, std::less<>> windows;

  std::atomic<int> exit_code{0};
  // Set by the first exit that reaches the main thread, so the shutdown steps run once.
  std::atomic<bool> exiting{false};
  RunEventHandler run_event_handler;
};

JsonValue::JsonValue() : value_(std::make_unique<json>(json::object())) {}
JsonValue::JsonValue(json value) : value_(std::make_unique<json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<json>(*other.value_)) {}
// The source is left with a null pointer: it may be assigned to or destroyed, but not read or
// copied.
JsonValue::JsonValue(JsonValue&& other) noexcept : value_(std::move(other.value_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The new copy is complete before the old value is released, so a copy that throws leaves this
  // value unchanged.
  if (this != &other) value_ = std::make_unique<json>(*other.value_);
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  value_ = std::move(other.value_);
  return *this;
}
JsonValue::~JsonValue() = default;

// ---- Responder ----

Responder::Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

Responder::~Responder() {
  // The load merely spares building the sentence; answer itself decides who is first.
  if (!answered_.load()) answer(false, json("command " + command_ + " ended without an answer"));
}

void Responder::answer(bool ok, json value) {
  // The exchange is atomic, so when two threads answer at once exactly one of them reaches the
  // sink.
  if (answered_.exchange(true)) return;
  if (sink_) sink_(ok, std::move(value));
}

void Responder::resolve(json value) { answer(true, std::move(value)); }
void Responder::reject(std::string sentence) { answer(false, json(std::move(sentence))); }
bool Responder::answered() const { return answered_.load(); }

std::optional<std::string> Invoke::header(std::string_view name) const { return find_header(headers, name); }

json binary_answer(std::string_view bytes) {
  return json::binary(json::binary_t::container_type(bytes.begin(), bytes.end()));
}

namespace {
// Marks a binary value as JSON text; bytes for the page carry no subtype.
constexpr std::uint64_t kJsonTextSubtype = 0x4A53;
}  // namespace

json json_text_answer(std::string_view text) {
  // The text is copied, not parsed or checked. The subtype is what tells it apart from the result
  // of binary_answer.
  return json::binary(json::binary_t::container_type(text.begin(), text.end()), kJsonTextSubtype);
}

// The view points into the buffer held by `answer`, so it must not outlive that value.
std::optional<std::string_view> answer_json_text(const json& answer) {
  if (!answer.is_binary()) return std::nullopt;
  const auto& bytes = answer.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kJsonTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Sizes are compared first because this form of std::equal would read past the end of a
    // shorter `name`. If a header occurs twice, the first one is returned.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }))
      return v;
  }
  return std::nullopt;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// ---- App ----

Status App::run_on_main_thread(MainWork work) const {
  // On the main thread the work runs inline, ahead of anything already queued. The host must
  // exist, so plug-in set-ups cannot call this.
  if (core_->host->on_main_thread()) {
    work();
    return {};
  }
  if (!core_->host->post(std::move(work))) return fail("the event loop is no longer running");
  return {};
}

bool App::on_main_thread() const { return core_->host->on_main_thread(); }

namespace {
// Main thread only, since the listener map is read without a lock. `target` limits the pages but
// not the native listeners, which hear the event for any target. They are called even when the
// host reports a failure, and that failure is what is returned.
Status deliver(const AppCore& core, const std::string& target, std::string_view event, const json& payload) {
  if (!is_valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
  std::string name(event);
  auto status = core.host->deliver_event(target, name, payload);
  auto it = core.listeners.find(name);
  if (it != core.listeners.end()) {
    // Holding the pointer keeps this list alive while the map changes. A listener added during the
    // round misses this event, and one removed during it is still called.
    const AppCore::ListenerList snapshot = it->second;
    for (const auto& l : *snapshot) l.callback(payload);
  }
  return status;
}
}  // namespace

// Windows and listeners live on the main thread: a call from elsewhere is queued there.
static Status deliver_on_main(const std::shared_ptr<AppCore>& core, std::string target, std::string_view event,
                              const json& payload) {
  if (core->host->on_main_thread()) return deliver(*core, target, event, payload);
  // Checked before posting because the queued delivery discards its status; here the caller can
  // still be told. From another thread, success means queued, not delivered.
  if (!is_valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
  // Names and payload are captured by value, as the caller's references may be gone when the work
  // runs.
  bool posted = core->host->post([core, target = std::move(target), name = std::string(event), payload]() {
    (void)deliver(*core, target, name, payload);
  });
  if (!posted) return fail("the event loop is no longer running");
  return {};
}

Status Host::deliver_event_text(const std::string& window, const std::string& event, std::string_view payload_json) {
  return deliver_event(window, event, json::parse(payload_json));
}

namespace {
// Characters JSON writes as they are inside a string. Every terminal chunk's
// text passes here on the main thread, so it is looked at 16 bytes a step.
bool written_as_is(std::string_view text) {
  const char* p = text.data();
  size_t i = 0;
  // Whole blocks only; the check below takes the rest. A text of 35 bytes is read as two blocks of
  // 16 and a tail of 3.
  for (; i + ByteBlock::kSize <= text.size(); i += ByteBlock::kSize) {
    const ByteBlock block(p + i);
    if ((block.outside(0x20, 0x7F) | block.equal('"') | block.equal('\\')) != 0) return false;
  }
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  });
}

// `payload_json` is {"<member>":"<text>"}; listeners get it as a value.
Status deliver_member(const AppCore& core, const std::string& event, std::string_view member,
                      const std::string& payload_json) {
  // The pages get the ready-made text; a JSON value is built below only if a native listener
  // exists for the event.
  auto status = core.host->deliver_event_text("*", event, payload_json);
  auto it = core.listeners.find(event);
  if (it != core.listeners.end()) {
    const AppCore::ListenerList snapshot = it->second;
    json payload = json::object();
    const size_t head = member.size() + 5;  // {"member":"
    // Cuts the text back out of the frame, which works because nothing in it was escaped. For
    // {"data":"QUI="} the size is 15 and head is 4 + 5 = 9, so 15 - 9 - 2 = 4 characters remain:
    // QUI=.
    payload[std::string(member)] = payload_json.substr(head, payload_json.size() - head - 2);
    for (const auto& l : *snapshot) l.callback(payload);
  }
  return status;
}
}  // namespace

Status App::emit_text_member(std::string_view event, std::string_view member, std::string text) const {
  // Both parts must need no escaping, or the frame written by hand below would not be valid JSON.
  // Otherwise the library does the writing by way of emit.
  if (!written_as_is(member) || !written_as_is(text)) {
    json payload = json::object();
    payload[std::string(member)] = std::move(text);
    return emit(event, payload);
  }
  // deliver_member does not check the name, so it has to happen here for both the direct and the
  // queued path.
  if (!is_valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
  std::string payload_json;
  // The 7 counts the punctuation around the two parts: two characters before the member, three
  // between, two after.
  payload_json.reserve(member.size() + text.size() + 7);
  payload_json.append("{\"").append(member).append("\":\"").append(text).append("\"}");
  // The text is now in the frame, so the original is let go before delivery.
  text = std::string();
  if (core_->host->on_main_thread()) return deliver_member(*core_, std::string(event), member, payload_json);
  bool posted = core_->host->post(
      [core = core_, name = std::string(event), member = std::string(member), text = std::move(payload_json)]() {
        (void)deliver_member(*core, name, member, text);
      });
  if (!posted) return fail("the event loop is no longer running");
  return {};
}

Status App::emit(std::string_view event, const json& payload) const { return deliver_on_main(core_, "*", event, payload); }

Status App::emit_to(std::string_view label, std::string_view event, const json& payload) const {
  return deliver_on_main(core_, std::string(label), event, payload);
}

uint64_t App::listen(std::string event, std::function<void(const json&)> callback) const {
  // The id is taken before the work is queued, so another thread gets it at once although the
  // listener hears nothing until the main thread has added it.
  uint64_t id = core_->next_listener.fetch_add(1);
  auto add = [core = core_, id, event = std::move(event), cb = std::move(callback)]() mutable {
    // For an event without listeners this creates a null entry, hence the test on the next line.
    auto& list = core->listeners[event];
    auto next = list ? std::make_shared<std::vector<AppCore::Listener>>(*list)
                     : std::make_shared<std::vector<AppCore::Listener>>();
    next->push_back({id, std::move(cb)});
    list = std::move(next);
  };
  // Once the loop is gone the callback is dropped and 0 is returned.
  if (!run_on_main_thread(std::move(add))) return 0;
  return id;
}

void App::unlisten(uint64_t id) const {
  (void)run_on_main_thread([core = core_, id] {
    // An id does not say which event it belongs to, so the lists are searched in turn. An unknown
    // id, 0 included, changes nothing. Called from the thread that called listen, this is queued
    // after the addition and so finds it.
    for (auto it = core->listeners.begin(); it != core->listeners.end();) {
      const auto& list = *it->second;
      auto gone = std::find_if(list.begin(), list.end(), [id](const AppCore::Listener& l) { return l.id == id; });
      if (gone == list.end()) {
        ++it;
        continue;
      }
      // Ids are unique: the first list that holds it is the only one.
      if (list.size() == 1) {
        // The entry goes with its last listener, so no empty list stays in the map. A delivery
        // under way still has its snapshot.
        core->listeners.erase(it);
        return;
      }
      auto next = std::make_shared<std::vector<AppCore::Listener>>();
      // Builds a new list without the listener instead of erasing from the old one, which a
      // delivery may be walking.
      next->reserve(list.size() - 1);
      for (auto l = list.begin(); l != list.end(); ++l)
        if (l != gone) next->push_back(*l);
      it->second = std::move(next);
      return;
    }
  });
}

bool App::has_window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  return core_->windows.find(label) != core_->windows.end();
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(core_->windows_mutex);
  return {core_->windows.begin(), core_->windows.end()};
}

Status App::create_window(const WindowConfig& config) const {
  if (has_window(config.label)) return fail("a window with label `" + config.label + "` already exists");
  // The mutex is not held during the host call, because a callback that asked has_window would
  // deadlock on it. The label is recorded only after success, so a failed window leaves no trace.
  TRY_STATUS(core_->host->create_window(*this, config));
  std::lock_guard lock(core_->windows_mutex);
  core_->windows.insert(config.label);
  return {};
}

void App::close_window(const std::string& label) const {
  if (!has_window(label)) return;
  // The label stays in the set until the host reports Destroyed to handle_window_event, so
  // has_window may remain true for a while.
  core_->host->close_window(label);
}

// These three pass the label on without looking it up, unlike close_window and native_window.
void App::show_window(const std::string& label) const { core_->host->show_window(label); }
void App::hide_window(const std::string& label) const { core_->host->hide_window(label); }
void App::focus_window(const std::string& label) const { core_->host->focus_window(label); }

Result<NativeWindowFacts> App::native_window(const std::string& label) const {
  if (!has_window(label)) return fail("no window with label `" + label + "`");
  return core_->host->native_window(label);
}

void App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  // The first value for a type stays: managing the same type again has no effect.
  core_->state.try_emplace(type, std::move(value));
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->state.find(type);
  // Null when nothing of that type is managed. The returned pointer shares ownership, so the value
  // can be used after the lock is released.
  return it == core_->state.end() ? nullptr : it->second;
}

void App::handle_invoke(Invoke invoke) const {
  auto not_found = [&] { invoke.responder->reject("Command " + invoke.cmd + " not found"); };
  if (invoke.cmd.starts_with("plugin:")) {
    // "plugin:<name>|<command>" goes to the plug-in, never to the application's handler.
    std::string_view rest = std::string_view(invoke.cmd).substr(7);
    // "plugin:store|get" leaves "store|get" here, which splits at index 5 into the name "store"
    // and the command "get". Without a bar the command is reported as not found.
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return not_found();
    std::string_view name = rest.substr(0, bar);
    std::string_view command = rest.substr(bar + 1);
    // Permission is checked before the plug-in is looked up, so a window without it gets the
    // refusal whether or not such a plug-in is registered.
    if (!plugin_command_allowed(core_->context.capabilities, invoke.window, name, command))
      return invoke.responder->reject(plugin_command_refusal(name, command));
    for (auto& p : core_->plugins) {
      if (p.name == name && p.on_invoke) {
        // `command` is a view into invoke.cmd, and the handler receives the invoke as mutable; the
        // copy stays valid whatever it does to it.
        std::string cmd(command);
        if (p.on_invoke(*this, invoke, cmd)) return;
        // Only the first plug-in with this name and a handler is asked; if it does not know the
        // command, the search ends.
        break;
      }
    }
    return not_found();
  }
  // True means the handler has taken charge of the responder, perhaps to answer later. On false
  // the command is rejected below.
  if (core_->invoke_handler && core_->invoke_handler(*this, invoke)) return;
  not_found();
}

void App::handle_window_event(const WindowEvent& event) const {
  // The label is removed before the application's handler runs, so that handler already sees the
  // window as gone. The lock ends with this block, leaving the handler free to call has_window.
  if (event.kind == WindowEventKind::Destroyed) {
    std::lock_guard lock(core_->windows_mutex);
    core_->windows.erase(event.label);
  }
  if (core_->window_event_handler) {
    // The handler takes a mutable App while this method is const; the copy refers to the same
    // core.
    App self = *this;
    core_->window_event_handler(self, event);
  }
}

bool App::allow_navigation(const std::string& webview, const std::string& url) const {
  // One refusal is enough and ends the search. With no navigation hooks everything is allowed.
  for (auto& p : core_->plugins)
    if (p.on_navigation && !p.on_navigation(*this, webview, url)) return false;
  return true;
}

bool App::handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder responder) const {
  // The first handler registered for the name wins, and names are compared exactly. When false is
  // returned, the responder has not been called.
  for (auto& [name, handler] : core_->schemes) {
    if (name == scheme) {
      handler(*this, std::move(request), std::move(responder));
      return true;
    }
  }
  return false;
}

void App::exit(int code) const {
  // Stored ahead of the once-only check, so a later call can still change the code but not repeat
  // the events: exit(0) followed by exit(101) before run returns gives 101.
  core_->exit_code.store(code);
  auto stop = [core = core_] {
    // Also stops a recursion when an ExitRequested hook calls exit itself.
    if (core->exiting.exchange(true)) return;
    App app(core);
    for (auto& p : core->plugins)
      if (p.on_run_event) p.on_run_event(app, RunEvent::ExitRequested);
    if (core->run_event_handler) core->run_event_handler(app, RunEvent::ExitRequested);
    // Comes last, so the hooks above still run inside the loop.
    core->host->quit();
  };
  if (core_->host->on_main_thread()) stop();
  else (void)core_->host->post(std::move(stop));
}

int App::run(RunEventHandler on_run_event) const {
  // Stored before the loop starts, since the ready work and exit both read it from the core.
  core_->run_event_handler = std::move(on_run_event);
  auto core = core_;
  core_->host->run([core] {
    App app(core);
    for (const auto& w : core->context.windows) {
      // A window that cannot be created is logged and skipped; start-up goes on with the others.
      if (auto s = app.create_window(w); !s) log_line("app", "could not create window " + w.label + ": " + s.error().message);
    }
    // Runs after the windows are created, so the hook can already use them.
    if (core->setup) {
      if (auto s = core->setup(app); !s) {
        log_line("app", "set-up failed: " + s.error().message);
        // A failed set-up makes run return 101, and Ready is not announced. ExitRequested and Exit
        // still are.
        app.exit(101);
        return;
      }
    }
    for (auto& p : core->plugins)
      if (p.on_run_event) p.on_run_event(app, RunEvent::Ready);
    if (core->run_event_handler) core->run_event_handler(app, RunEvent::Ready);
  });
  // The host's loop has returned by now, so Exit hooks should not count on work they post being
  // run.
  App app(core_);
  for (auto& p : core_->plugins)
    if (p.on_run_event) p.on_run_event(app, RunEvent::Exit);
  if (core_->run_event_handler) core_->run_event_handler(app, RunEvent::Exit);
  // Stays 0 if the loop ended without a call to exit.
  return core_->exit_code.load();
}

const AppContext& App::context() const { return core_->context; }
Host& App::host() const { return *core_->host; }

// The default facts carry an x11_window of 0, which reads as no X11 window rather than as a
// failure.
Result<NativeWindowFacts> Host::native_window(const std::string&) { return NativeWindowFacts{}; }

// ---- Host: child web views ----

namespace {
Status no_child_views() { return fail("this host has no child web views"); }
}  // namespace

// Defaults for hosts that override none of these: the operations fail with one shared sentence,
// while the has_child_webview query simply answers false.
Status Host::create_child_webview(const App&, ChildWebViewConfig) { return no_child_views(); }
bool Host::has_child_webview(const std::string&) { return false; }
Status Host::child_webview_navigate(const std::string&, const std::string&) { return no_child_views(); }
Status Host::child_webview_eval(const std::string&, const std::string&) { return no_child_views(); }
Status Host::child_webview_reload(const std::string&) { return no_child_views(); }
Status Host::child_webview_set_bounds(const std::string&, const ChildBounds&) { return no_child_views(); }
Status Host::child_webview_show(const std::string&) { return no_child_views(); }
Status Host::child_webview_hide(const std::string&) { return no_child_views(); }
Status Host::child_webview_close(const std::string&) { return no_child_views(); }

// ---- Builder ----

Builder& Builder::plugin(Plugin p) {
  // Registration order is kept and matters: set-ups, navigation hooks and run events go through
  // the plug-ins in this order.
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(std::function<Status(App&)> hook) {
  // There is one slot, so a second call replaces the hook; the invoke and window event handlers
  // behave the same way.
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::uri_scheme(std::string scheme, SchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

Result<App> Builder::build(AppContext context, std::unique_ptr<Host> host) {
  // The lambda may move out of the local host because the other build calls it at most once,
  // before this function returns.
  return build(std::move(context), [&host] { return std::move(host); });
}

Result<App> Builder::build(AppContext context, const std::function<std::unique_ptr<Host>()>& make_host) {
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  // The builder's contents are moved out here and below, so a Builder is good for one build.
  core->plugins = std::move(plugins_);
  core->setup = std::move(setup_);
  core->invoke_handler = std::move(invoke_handler_);
  core->window_event_handler = std::move(window_event_handler_);
  core->schemes = std::move(schemes_);
  App app(core);
  for (auto& p : core->plugins) {
    if (p.setup) {
      // The first failure ends the build: later plug-ins are not set up and make_host is not
      // called.
      if (auto s = p.setup(app); !s) return fail("plug-in " + p.name + ": " + s.error().message);
    }
  }
  // The host comes after the plug-ins: a second launch hands over and ends in the
  // single-instance set-up without ever opening a display.
  core->host = make_host();
  if (!core->host) return fail("no host to run the application on");
  return app;
}

}  // namespace qm::fw
