/*
 * Finds one window of a given process on the accessibility desktop and gathers the names of its
 * showing labels and push buttons. The entry point goes from desktop to applications to their
 * direct children, then hands the first match to a recursive walk that fills one shared result. A
 * mutex is held for the whole query, and the library is initialised once, its outcome remembered.
 * A walk cut short by its deadline or budget still answers with the words gathered so far.
 */
#include "platform/atspi_texts.h"

#include <atspi/atspi.h>

#include <cstdlib>
#include <mutex>

namespace qm::platform {
namespace {

using AtspiClock = std::chrono::steady_clock;

std::mutex atspi_mutex;  // the library keeps one connection and is not thread-safe
int atspi_started = -1;  // -1 not tried, 0 failed, 1 ready

struct AtspiWalk {
  AtspiClock::time_point deadline{};
  int budget = 400;  // nodes visited at most
  DialogWords words;
};

std::string take_name(AtspiAccessible* node) {
  GError* error = nullptr;
  gchar* name = atspi_accessible_get_name(node, &error);
  // A failed query gives a null name, which becomes an empty string; g_free accepts null.
  std::string out = name ? name : "";
  g_free(name);
  g_clear_error(&error);
  return out;
}

bool showing(AtspiAccessible* node) {
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  if (!states) return false;
  bool shown = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  g_object_unref(states);
  return shown;
}

void collect_words(AtspiAccessible* node, AtspiWalk& walk, int depth) {
  // The budget is shared by the whole walk, not given per branch: the 401st node makes it -1 and
  // turns back, as does each one after it.
  if (depth > 32 || --walk.budget < 0 || AtspiClock::now() >= walk.deadline) return;
  GError* error = nullptr;
  AtspiRole role = atspi_accessible_get_role(node, &error);
  g_clear_error(&error);
  if (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_PUSH_BUTTON) {
    // Labels and buttons are treated as leaves: a hidden one is dropped and its children are not
    // looked at either.
    if (showing(node)) {
      std::string name = take_name(node);
      if (!name.empty()) (role == ATSPI_ROLE_LABEL ? walk.words.texts : walk.words.buttons).push_back(name);
    }
    return;
  }
  gint count = atspi_accessible_get_child_count(node, &error);
  g_clear_error(&error);
  for (gint i = 0; i < count && i < 200; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    g_clear_error(&error);
    if (!child) continue;
    collect_words(child, walk, depth + 1);
    g_object_unref(child);
  }
}

}  // namespace

std::optional<DialogWords> atspi_dialog_words(uint32_t pid, const std::string& title, std::chrono::milliseconds limit) {
  // Without a session bus there is no accessibility bus to find.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return std::nullopt;
  std::lock_guard lock(atspi_mutex);
  if (atspi_started < 0) {
    int r = atspi_init();
    // atspi_init answers 0 on success and 1 when it was already initialised, so both count as
    // ready.
    atspi_started = (r == 0 || r == 1) ? 1 : 0;
  }
  if (atspi_started != 1) return std::nullopt;
  // A limit of 1500 ms gives each call 500 ms; one of 200 ms would give 66, so the floor raises it
  // to 100.
  int per_call = static_cast<int>(std::max<int64_t>(100, limit.count() / 3));
  atspi_set_timeout(per_call, per_call);
  AtspiWalk walk;
  walk.deadline = AtspiClock::now() + limit;
  std::optional<DialogWords> found;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  GError* error = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  for (gint i = 0; i < apps && !found && AtspiClock::now() < walk.deadline; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    guint app_pid = atspi_accessible_get_process_id(app, &error);
    // After an error the returned pid means nothing, so it is not compared.
    bool ours = !error && app_pid == pid;
    g_clear_error(&error);
    if (ours) {
      gint windows = atspi_accessible_get_child_count(app, &error);
      g_clear_error(&error);
      for (gint j = 0; j < windows && !found; ++j) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, &error);
        g_clear_error(&error);
        if (!window) continue;
        if (take_name(window) == title && showing(window)) {
          collect_words(window, walk, 0);
          // Setting found stops both loops, so the moved-from walk is not used again.
          found = std::move(walk.words);
        }
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace qm::platform
