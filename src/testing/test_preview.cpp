/*
 * Carries out one command that opens, steers, lays out and closes a web page shown inside an
 * application window. The two readers check only the shape of the JSON arguments; ranges and
 * addresses are checked later, inside `test_preview`, by the actions that use them. Each host
 * operation is posted to the main thread and waited for, and its status becomes JSON null or the
 * error. A label built from the calling web view and the identifier finds the same view again on
 * the next call. Actions other than Open and Close first ask whether that view exists.
 */
#include "testing/test_preview.h"

#include <cmath>
#include <future>

#include "common/events/emit.h"
#include "core/url.h"
#include "core/uuid.h"
#include "framework/args.h"
#include "framework/json.h"

namespace qm::testing {
namespace {

using fw::json;

constexpr size_t kMaxPreviewUrl = 8192;
constexpr double kMaxPreviewSide = 16384;

constexpr std::pair<std::string_view, PreviewAction> kActions[] = {
    {"open", PreviewAction::Open},       {"navigate", PreviewAction::Navigate}, {"back", PreviewAction::Back},
    {"forward", PreviewAction::Forward}, {"reload", PreviewAction::Reload},     {"layout", PreviewAction::Layout},
    {"close", PreviewAction::Close},
};

Result<PreviewAction> action_named(const std::string& name) {
  for (const auto& [text, action] : kActions)
    if (text == name) return action;
  return fail("unknown variant `" + name +
              "`, expected one of `open`, `navigate`, `back`, `forward`, `reload`, `layout`, `close`");
}

}  // namespace

Result<PreviewAction> read_preview_action(const json& value) {
  if (value.is_string()) return action_named(value.get<std::string>());
  // The size is tested before `begin()` is read, so an empty object goes to the error below. So
  // does a member with a value other than null.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return action_named(value.begin().key());
  return fail(fw::unexpected_value(value, "enum Action"));
}

Result<fw::ChildBounds> read_preview_bounds(const json& value) {
  auto number = [](const json& v) -> Result<double> {
    if (!v.is_number()) return fail(fw::unexpected_value(v, "f64"));
    return v.get<double>();
  };
  fw::ChildBounds b;
  if (value.is_array()) {
    // An array must have exactly four numbers, in the order x, y, width, height, while the object
    // form tolerates extra members.
    if (value.size() != 4) return fail("invalid length " + std::to_string(value.size()) + ", expected struct Bounds with 4 elements");
    b.x = TRY(number(value[0]));
    b.y = TRY(number(value[1]));
    b.width = TRY(number(value[2]));
    b.height = TRY(number(value[3]));
    return b;
  }
  if (!value.is_object()) return fail(fw::unexpected_value(value, "struct Bounds"));
  // Each key is paired with the address of its field in `b`, so one loop fills all four. The first
  // missing or non-numeric member in this order decides the error.
  for (auto [key, target] : {std::pair<const char*, double*>{"x", &b.x}, {"y", &b.y}, {"width", &b.width}, {"height", &b.height}}) {
    auto it = value.find(key);
    if (it == value.end()) return fail(std::string("missing field `") + key + "`");
    *target = TRY(number(*it));
  }
  return b;
}

bool valid_preview_bounds(const fw::ChildBounds& b) {
  // Needed for x and y, which have no upper limit below: an infinite x would pass `x >= 0`.
  for (double v : {b.x, b.y, b.width, b.height})
    if (!std::isfinite(v)) return false;
  return b.x >= 0 && b.y >= 0 && b.width > 0 && b.width <= kMaxPreviewSide && b.height > 0 &&
         b.height <= kMaxPreviewSide;
}

bool is_allowed_preview_address(std::string_view text) { return is_plain_web_address(text); }

Result<std::string> check_preview_address(const std::optional<std::string>& text) {
  // The length is counted in bytes and checked before parsing; exactly 8192 still passes. A
  // missing address gets the same sentence as one that is too long.
  if (!text || text->size() > kMaxPreviewUrl) return fail("Enter an HTTP or HTTPS address");
  auto url = parse_url(*text);
  if (!url) {
    // Another scheme parses as an address we do not handle.
    if (url.error().code == "unsupported-scheme") return fail("Only HTTP and HTTPS addresses without credentials are supported");
    return fail("Invalid browser address");
  }
  if (!is_plain_web_address(*url)) return fail("Only HTTP and HTTPS addresses without credentials are supported");
  // Callers get the parsed address written out again, not the text they passed in.
  return url->href();
}

std::string preview_event_name(std::string_view canonical_id) { return "test-preview-" + std::string(canonical_id); }

namespace {

// Runs a host operation on the main thread and waits for it (the command runs on the blocking pool).
template <class F>
auto on_main_thread_wait(const fw::App& app, F&& work) -> std::invoke_result_t<F, fw::Host&> {
  using R = std::invoke_result_t<F, fw::Host&>;
  // This frame and the posted closure share ownership of the promise, so it outlives whichever of
  // them ends first.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto posted = app.run_on_main_thread([app, promise, work = std::forward<F>(work)]() mutable {
    promise->set_value(work(app.host()));
  });
  // When posting fails, nothing will fulfil the promise, so this must return before `get()`, which
  // would wait forever.
  if (!posted) return fail(posted.error());
  return future.get();
}

// The window's own arguments, else those of the window labelled "main", else none.
std::string browser_args_for(const fw::App& app, const std::string& window) {
  const auto& windows = app.context().windows;
  for (const auto& w : windows)
    if (w.label == window) return w.additional_browser_args;
  for (const auto& w : windows)
    if (w.label == "main") return w.additional_browser_args;
  return {};
}

Result<json> preview_done(Status s) {
  if (!s) return std::unexpected(std::move(s).error());
  return json(nullptr);
}

}  // namespace

Result<json> test_preview(fw::CommandContext& ctx, const fw::Args& args) {
  // A preview's own label starts with "test-preview-", so it fails this test too.
  if (ctx.webview != "main" && !ctx.webview.starts_with("detached-"))
    return fail("Browser controls require an application webview");
  auto id = parse_uuid(args[kPreviewId]);
  if (!id) return fail("Invalid browser identifier");
  // The caller's label is part of the name, so the same identifier used from "main" and from a
  // detached web view names two separate previews.
  const std::string label = "test-preview-" + ctx.webview + "-" + *id;
  const fw::App& app = ctx.app;
  const PreviewAction action = args[kPreviewAction];
  const auto& bounds = args[kPreviewBounds];
  const auto& visible = args[kPreviewVisible];

  auto exists = [&]() -> Result<bool> {
    return on_main_thread_wait(app, [label](fw::Host& host) -> Result<bool> { return host.has_child_webview(label); });
  };
  auto require_open = [&]() -> Status {
    if (!TRY(exists())) return fail("Browser is closed");
    return {};
  };

  switch (action) {
    case PreviewAction::Open: {
      std::string url = TRY(check_preview_address(args[kPreviewUrl]));
      if (!bounds || !valid_preview_bounds(*bounds)) return fail("Invalid browser bounds");
      fw::ChildWebViewConfig config{
          .label = label,
          .window = ctx.window,
          .url = url,
          .bounds = *bounds,
          .additional_browser_args = browser_args_for(app, ctx.window),
          .on_page_load =
              [app, event = preview_event_name(*id)](bool loading, const std::string& address) {
                json payload = json::object();
                payload["loading"] = loading;
                payload["url"] = address;
                (void)events::emit_safe_to_main(app, event, std::move(payload));
              },
          .navigation_filter = [](const std::string& target) { return is_allowed_preview_address(target); },
          .on_new_window = [](const std::string&) { return false; },
      };
      // Only an explicit false hides the new view; leaving `visible` out shows it.
      const bool hide = visible.has_value() && !*visible;
      return preview_done(on_main_thread_wait(app, [app, config = std::move(config), hide](fw::Host& host) mutable -> Status {
        // The lookup and the creation share one main-thread task, so no other task there can
        // create the label in between. An existing view is only navigated: the bounds and
        // visibility sent with this call are not applied to it.
        if (host.has_child_webview(config.label)) return host.child_webview_navigate(config.label, config.url);
        // Copied because `config` is moved from on the next line, and the hide still needs the
        // label.
        std::string name = config.label;
        TRY_STATUS(host.create_child_webview(app, std::move(config)));
        if (hide) TRY_STATUS(host.child_webview_hide(name));
        return {};
      }));
    }
    case PreviewAction::Navigate: {
      // Checked before the address, so a closed view is reported as closed even when the address
      // is bad too.
      TRY_STATUS(require_open());
      std::string url = TRY(check_preview_address(args[kPreviewUrl]));
      return preview_done(on_main_thread_wait(app, [label, url](fw::Host& host) { return host.child_webview_navigate(label, url); }));
    }
    case PreviewAction::Back:
    case PreviewAction::Forward: {
      TRY_STATUS(require_open());
      // The script is one of two fixed texts; nothing from the arguments enters it.
      std::string script = action == PreviewAction::Back ? "history.back()" : "history.forward()";
      return preview_done(on_main_thread_wait(app, [label, script](fw::Host& host) { return host.child_webview_eval(label, script); }));
    }
    case PreviewAction::Reload:
      TRY_STATUS(require_open());
      return preview_done(on_main_thread_wait(app, [label](fw::Host& host) { return host.child_webview_reload(label); }));
    case PreviewAction::Layout: {
      TRY_STATUS(require_open());
      // Hiding returns before the bounds check, so a caller may hide the view without sending a
      // rectangle.
      if (visible.has_value() && !*visible)
        return preview_done(on_main_thread_wait(app, [label](fw::Host& host) { return host.child_webview_hide(label); }));
      if (!bounds || !valid_preview_bounds(*bounds)) return fail("Invalid browser bounds");
      return preview_done(on_main_thread_wait(app, [label, b = *bounds](fw::Host& host) -> Status {
        // The bounds are set before the view is shown, so a hidden view does not appear at its old
        // place first. If setting them fails, it is not shown.
        TRY_STATUS(host.child_webview_set_bounds(label, b));
        return host.child_webview_show(label);
      }));
    }
    case PreviewAction::Close:
      return preview_done(on_main_thread_wait(app, [label](fw::Host& host) -> Status {
        // Closing a view that does not exist succeeds, so Close can be repeated.
        if (!host.has_child_webview(label)) return {};
        return host.child_webview_close(label);
      }));
  }
  // Every case above returns; this line only gives the function a value on the path after the
  // switch.
  return json(nullptr);
}

}  // namespace qm::testing
