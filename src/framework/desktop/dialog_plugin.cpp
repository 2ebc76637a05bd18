/*
 * Turns the JSON arguments of a dialog command into typed options, hands them to the desktop host
 * and answers the page from the host's callback. The command is picked in handle, and the read_
 * helpers check the arguments first, so a malformed call is rejected before a dialog is shown.
 * Each callback keeps its own copy of the responder, because the answer can come after handle has
 * returned.
 */
#include "framework/desktop/dialog_plugin.h"

#include <memory>

#include "core/log.h"
#include "framework/args.h"
#include "framework/desktop/desktop_host.h"
#include "framework/json.h"

namespace qm::fw {
namespace {

// Reads an optional key; absent or null counts as absent.
template <class T, class Reader>
Result<std::optional<T>> optional_key(const json& args, std::string_view cmd, const char* key, Reader reader) {
  auto it = args.find(key);
  // An empty optional inside a successful result means "not given", which callers can tell apart
  // from a failed read and replace with a default.
  if (it == args.end() || it->is_null()) return std::optional<T>{};
  auto value = reader(*it);
  if (!value) return fail(invalid_args_error(cmd, key, value.error().message));
  return std::optional<T>(std::move(*value));
}

// One bad entry fails the whole call instead of being skipped, while an absent or null key gives
// an empty list. For example, [{"name": "Images", "extensions": ["png", "jpg"]}] becomes one
// filter with two extensions.
Result<std::vector<FileFilter>> read_filters(const json& args, std::string_view cmd) {
  std::vector<FileFilter> out;
  auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(invalid_args_error(cmd, "filters", unexpected_value(*it, "a sequence")));
  for (const auto& f : *it) {
    if (!f.is_object()) return fail(invalid_args_error(cmd, "filters", unexpected_value(f, "struct DialogFilter")));
    FileFilter filter;
    auto name = f.find("name");
    if (name == f.end() || !name->is_string())
      return fail(invalid_args_error(cmd, "filters", "missing field `name`"));
    filter.name = name->get<std::string>();
    auto exts = f.find("extensions");
    if (exts == f.end()) return fail(invalid_args_error(cmd, "filters", "missing field `extensions`"));
    auto list = read_text_list(*exts);
    if (!list) return fail(invalid_args_error(cmd, "filters", list.error().message));
    filter.extensions = std::move(*list);
    out.push_back(std::move(filter));
  }
  return out;
}

// Keys are read in order and the first bad one ends the call through TRY. With allow_pick_kinds
// false (save), "directory" and "multiple" are not even looked at, so bad values there cause no
// error.
Result<FileDialogOptions> read_file_options(const Invoke& invoke, std::string_view cmd, bool allow_pick_kinds) {
  const json& a = *invoke.args;
  FileDialogOptions o;
  o.parent = invoke.window;
  o.title = TRY(optional_key<std::string>(a, cmd, "title", read_text)).value_or("");
  o.default_path = TRY(optional_key<std::string>(a, cmd, "defaultPath", read_text));
  if (allow_pick_kinds) {
    o.directory = TRY(optional_key<bool>(a, cmd, "directory", read_bool)).value_or(false);
    o.multiple = TRY(optional_key<bool>(a, cmd, "multiple", read_bool)).value_or(false);
  }
  o.filters = TRY(read_filters(a, cmd));
  return o;
}

Result<MessageDialogOptions> read_message_options(const Invoke& invoke, std::string_view cmd) {
  const json& a = *invoke.args;
  MessageDialogOptions o;
  o.parent = invoke.window;
  auto message = a.find("message");
  if (message == a.end() || message->is_null()) return fail(missing_key_error(cmd, "message"));
  // The lambda lets the reader's error be reworded with the command and key before TRY returns it
  // from the outer function.
  o.message = TRY(([&]() -> Result<std::string> {
    auto v = read_text(*message);
    if (!v) return fail(invalid_args_error(cmd, "message", v.error().message));
    return *v;
  })());
  o.title = TRY(optional_key<std::string>(a, cmd, "title", read_text)).value_or("");
  auto kind = TRY(optional_key<std::string>(a, cmd, "kind", read_text));
  // Without a kind the default of MessageDialogOptions stands. The match is exact, so "Warning"
  // with a capital is rejected.
  if (kind) {
    if (*kind == "info") o.kind = MessageKind::Info;
    else if (*kind == "warning") o.kind = MessageKind::Warning;
    else if (*kind == "error") o.kind = MessageKind::Error;
    else
      return fail(invalid_args_error(cmd, "kind",
                                     "unknown variant `" + *kind + "`, expected one of `info`, `warning`, `error`"));
  }
  // Both labels stay optional down to the host: the GTK one adds a cancel button only when
  // cancelLabel was given, and falls back to "OK" for the other.
  o.ok_label = TRY(optional_key<std::string>(a, cmd, "okLabel", read_text));
  o.cancel_label = TRY(optional_key<std::string>(a, cmd, "cancelLabel", read_text));
  return o;
}

// Returns true once the command is recognised, also when its arguments were rejected, since the
// responder has then been used or handed on. False means the name is unknown and nothing was
// answered.
bool handle(const App& app, Invoke& invoke, std::string_view command) {
  const std::string cmd = "plugin:dialog|" + std::string(command);
  auto responder = invoke.responder;
  DesktopHost* desktop = desktop_host(app);
  if (command == "message") {
    auto options = read_message_options(invoke, cmd);
    if (!options) return responder->reject(options.error().message), true;
    if (!desktop) {
      log_line("dialog", (options->title.empty() ? "" : options->title + ": ") + options->message);
      responder->resolve(json(true));
      return true;
    }
    desktop->message_dialog(std::move(*options), [responder](bool ok) { responder->resolve(json(ok)); });
    return true;
  }
  if (command == "open") {
    auto options = read_file_options(invoke, cmd, true);
    if (!options) return responder->reject(options.error().message), true;
    if (!desktop) return responder->resolve(json(nullptr)), true;
    // Copied out before options is moved into the call; the callback needs it to choose the shape
    // of the answer.
    bool multiple = options->multiple;
    desktop->open_dialog(std::move(*options), [responder, multiple](std::optional<std::vector<std::string>> paths) {
      if (!paths || paths->empty()) return responder->resolve(json(nullptr));
      // With multiple, a single choice is still a list: ["/a.txt"], against plain "/a.txt" without
      // it.
      if (multiple) return responder->resolve(json(*paths));
      responder->resolve(json(paths->front()));
    });
    return true;
  }
  if (command == "save") {
    auto options = read_file_options(invoke, cmd, false);
    if (!options) return responder->reject(options.error().message), true;
    if (!desktop) return responder->resolve(json(nullptr)), true;
    desktop->save_dialog(std::move(*options), [responder](std::optional<std::string> path) {
      responder->resolve(path ? json(*path) : json(nullptr));
    });
    return true;
  }
  return false;
}
}  // namespace

Plugin dialog_plugin() {
  Plugin p{.name = "dialog"};
  p.on_invoke = handle;
  return p;
}

}  // namespace qm::fw
