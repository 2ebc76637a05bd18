/*
 * Switches a plug-in on or off and, for one with OAuth, runs the browser sign-in before the
 * setting is written. Control goes from the precondition checks to run_sign_in when no sign-in is
 * stored, then to a session reset, the setting and the bridge registration. A process-wide slot
 * holds the cancel flag of the current sign-in: starting another raises the old flag, the running
 * sign-in looks at its own copy between steps, and ending clears the slot.
 */
#include "plugins/signin/plugin_enabling.h"

#include <mutex>

#include "framework/args.h"
#include "framework/json.h"
#include "platform/open_external.h"
#include "plugins/catalogue/catalogue.h"
#include "plugins/catalogue/local_app_status.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/settings/plugin_settings.h"
#include "plugins/signin/oauth_http.h"
#include "plugins/signin/sign_in_cache.h"
#include "plugins/upstream/plugin_catalogue.h"
#include "plugins/upstream/upstream_session.h"

namespace qm::plugins {
namespace {

std::mutex pending_mutex;  // a leaf
// Never freed, so a sign-in still running at process exit does not meet a destroyed slot.
CancelFlag& pending_slot() {
  static auto* slot = new CancelFlag();
  return *slot;
}

Status open_in_browser(const std::string& url, std::function<void(Status)> finished) {
  return platform::open_with_default_program(url, std::move(finished));
}

// What the browser launcher said after it was started, read by the waiting loop.
struct LauncherEnd {
  std::mutex mutex;
  std::optional<std::string> failure;
};

void reset_sessions_if_running(UpstreamSessions& sessions, const std::string& id) {
  if (current_gateway()) sessions.reset_plugin(id);
}

}  // namespace

CancelFlag begin_sign_in() {
  // Has to come before the lock below: it takes pending_mutex itself, and that mutex is not
  // recursive.
  cancel_pending_sign_in();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(pending_mutex);
  pending_slot() = flag;
  return flag;
}

void cancel_pending_sign_in() {
  CancelFlag flag;
  {
    std::lock_guard lock(pending_mutex);
    flag = std::move(pending_slot());
    pending_slot().reset();
  }
  if (flag) flag->store(true);
}

void end_sign_in(const CancelFlag& flag) {
  std::lock_guard lock(pending_mutex);
  // Compares identity: a sign-in that was replaced and ends late must not clear the flag of its
  // successor.
  if (pending_slot() == flag) pending_slot().reset();
}

std::optional<std::string> run_sign_in(const PluginSpec& row) {
  CancelFlag flag = begin_sign_in();
  // Clears the slot on every way out, including the early returns.
  struct End {
    CancelFlag flag;
    ~End() { end_sign_in(flag); }
  } end{flag};
  const CallbackTimings timings{};

  auto metadata = discover_oauth_metadata(row.server_url);
  if (!metadata) return metadata.error().message;
  // Discovery and registration do not see the flag, so a cancel during either takes effect only
  // once it returns.
  if (flag->load()) return std::string(kSignInCancelled);
  // Opened before registration because its redirect_uri is what gets registered; the same string
  // must appear again in the authorization URL and the token request.
  auto listener = open_sign_in_listener();
  if (!listener) return listener.error().message;
  auto client = register_oauth_client(*metadata, listener->redirect_uri);
  if (!client) return client.error().message;
  if (flag->load()) return std::string(kSignInCancelled);
  auto pkce = new_pkce_pair();
  if (!pkce) return pkce.error().message;
  auto state = new_simple_uuid();
  if (!state) return state.error().message;
  std::string url = build_authorization_url(*metadata, *client, listener->redirect_uri, pkce->challenge, *state);

  // Shared with the callback, which may run after this function has returned.
  auto launcher = std::make_shared<LauncherEnd>();
  auto opened = open_in_browser(url, [launcher](Status ended) {
    // A launcher that ended well proves nothing about the sign-in, so the wait simply goes on.
    if (ended) return;
    std::lock_guard lock(launcher->mutex);
    launcher->failure = "Could not open the browser: " + ended.error().message;
  });
  if (!opened) return "Could not open the browser: " + opened.error().message;
  auto callback = wait_for_sign_in_callback(*listener, *state, row.name, *flag, timings,
                                            [launcher]() -> std::optional<std::string> {
                                              std::lock_guard lock(launcher->mutex);
                                              return launcher->failure;
                                            });
  if (!callback) return callback.error().message;

  // From here errors are collected, not returned, because the browser tab still waits for its
  // closing page.
  std::optional<std::string> error;
  auto answer = request_token(metadata->token_endpoint, *client,
                              {{"grant_type", "authorization_code"},
                               {"code", callback->code},
                               {"redirect_uri", listener->redirect_uri},
                               {"code_verifier", pkce->verifier},
                               {"resource", metadata->resource}});
  if (!answer) {
    error = answer.error().message;
  } else if (auto saved = save_sign_in(row.id, *client, metadata->token_endpoint, metadata->resource, *answer);
             !saved) {
    error = saved.error().message;
  }
  finish_sign_in_page(std::move(callback->connection),
                      error ? "Signing in to " + row.name + " did not finish: " + *error
                            : "Signed in to " + row.name + ". You can close this tab and go back to Quillmere.");
  listener->fd.reset();
  return error;
}

Result<fw::json> set_plugin_enabled_in(const PluginsPage& page, UpstreamSessions& sessions, const fw::App& app,
                                       const std::filesystem::path& dir, const std::string& id, bool enabled) {
  auto row = find_catalogue_plugin(id);
  if (!row) return fail("Unknown plugin");
  const bool oauth = row->auth == "oauth";
  if (!enabled) {
    if (oauth) {
      // Forgotten before the reset, so that a session starting afresh finds no old sign-in.
      forget_sign_in(id);
      reset_sessions_if_running(sessions, id);
    }
    TRY_STATUS(set_plugin_enabled(dir, id, false));
    return page.state(dir, std::nullopt);
  }
  if (row->local_app) {
    LocalAppStatus status = page.app_status(id);
    if (!status.installed) return fail(row->name + " is not installed. Install it separately, then refresh the catalog.");
    if (!status.connected) return fail(status.message);
  }
  // Tested ahead of the sign-in, so no browser opens for a switch that would be refused anyway.
  if (!load_agents_connected(dir)) return fail("Connect plugins to your agents first");
  if (oauth) {
    // Only the presence of a record counts; an expired token does not bring up the browser here.
    if (!load_sign_in(id).record) {
      if (auto failed = run_sign_in(*row)) {
        std::optional<std::string> shown;
        // A cancel shows the page without an error. Either way the plug-in is not enabled, as the
        // setting is written further down.
        if (*failed != kSignInCancelled) shown = *failed;
        return page.state(dir, shown);
      }
    }
    reset_sessions_if_running(sessions, id);
  }
  TRY_STATUS(set_plugin_enabled(dir, id, true));
  std::optional<std::string> bridge_error;
  // A failed registration does not undo the switch: the plug-in stays enabled and the error is
  // shown with the page.
  if (auto registered = page.register_bridge(app, dir); !registered) bridge_error = registered.error().message;
  return page.state(dir, bridge_error);
}

}  // namespace qm::plugins
