/*
 * Shows another program's X11 window over a pane by changing its owner, frame and place, and
 * undoes this on release. One process-wide map holds an entry per docked window, with the pane, a
 * random marker and the saved placement; the entry goes in before the owner and frame are touched.
 * Release, close and exit take entries out under the mutex and restore them after giving it up, so
 * a slow program does not hold up the registry. Once closing starts, docking is refused until the
 * registry is reopened.
 */
#include "plugins/apps/docking.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "core/uuid.h"
#include "platform/x11_dialogs.h"

namespace qm::plugins {
namespace {

// Until the first dock call the state is Uninitialised, and release, forget and lookup return at
// once. Closing refuses new docking but does not stop a release.
enum class DockState { Uninitialised, Open, Closing };

struct DockRegistry {
  std::mutex mutex;
  DockState state = DockState::Uninitialised;
  std::unordered_map<WindowHandle, DockedWindow> entries;
};

DockRegistry& dock_registry() {
  static DockRegistry registry;
  return registry;
}

// X window ids are positive 32-bit values; anything else names no window.
std::optional<platform::XWindowId> dock_x_id(WindowHandle window) {
  if (window <= 0 || window > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<platform::XWindowId>(window);
}

bool dock_window_exists(WindowHandle window) {
  auto id = dock_x_id(window);
  return id && platform::x11_window_exists(*id);
}

// X ids can be reused, so existence alone proves nothing: the window must also carry the marker
// stored in this entry.
bool dock_entry_live(WindowHandle window, const DockedWindow& entry) {
  auto id = dock_x_id(window);
  return id && platform::x11_window_exists(*id) && platform::x11_dock_marker(*id) == entry.marker;
}

// Reads the first 16 hex digits of a UUID as 64 bits and sets the lowest bit, so the marker is odd
// and never zero; a value ending in a0 becomes one ending in a1. The hyphens must go first,
// because stoull would stop at the first of them.
uint64_t new_dock_marker() {
  std::string hex = uuid_v4();
  std::erase(hex, '-');
  return std::stoull(hex.substr(0, 16), nullptr, 16) | 1u;
}

// A side below 2 pixels is sent as 1.
int32_t dock_side(int32_t v) { return v < 2 ? 1 : v; }

}  // namespace

Result<bool> dock_app_window(WindowHandle window, WindowHandle main_window, const std::string& dock_id, int32_t x,
                             int32_t y, int32_t width, int32_t height, bool visible) {
  auto& reg = dock_registry();
  std::unique_lock lock(reg.mutex);
  if (reg.state == DockState::Uninitialised) reg.state = DockState::Open;
  if (reg.state == DockState::Closing) return fail(std::string(kDockClosing));
  if (!dock_window_exists(window)) {
    // The entry goes whichever pane holds it, so that a later window with the same id starts
    // afresh.
    reg.entries.erase(window);
    return false;
  }
  const auto id = *dock_x_id(window);
  if (auto it = reg.entries.find(window); it != reg.entries.end()) {
    if (platform::x11_dock_marker(id) != it->second.marker) {
      // The id no longer names the window that was docked. Nothing is restored, and docking the
      // window that has the id now takes another call.
      reg.entries.erase(it);
      return false;
    }
    if (it->second.dock_id != dock_id) return fail("This application window is already shown in another pane.");
    // The same pane again: only the place changes. Moving never waits for the
    // program (the X server and the window manager do it), so a hung program
    // needs no special case; a window that vanished meanwhile is found next time.
    lock.unlock();
    (void)platform::x11_place_window(id, x, y, dock_side(width), dock_side(height), visible);
    return true;
  }
  // First docking: remember what docking changes, and mark the window.
  DockedWindow entry;
  entry.dock_id = dock_id;
  // The placement is read before anything changes, since it is what a restore puts back. A failure
  // here or while marking leaves no entry behind.
  entry.saved = TRY(platform::x11_read_placement(id));
  entry.marker = new_dock_marker();
  TRY_STATUS(platform::x11_set_dock_marker(id, entry.marker));
  // Stored before the mutex is given up, so that a close arriving during the next two X calls
  // finds the entry.
  reg.entries[window] = entry;
  lock.unlock();

  Status changed = platform::x11_set_owner(id, static_cast<platform::XWindowId>(main_window));
  if (changed) changed = platform::x11_set_undecorated(id, entry.saved.motif_hints);

  lock.lock();
  if (reg.state == DockState::Uninitialised) reg.state = DockState::Open;
  // The mutex was free meanwhile, so a release or close may have taken the entry, or another call
  // replaced it. The marker tells our entry from a newer one for the same window.
  auto it = reg.entries.find(window);
  bool registered = it != reg.entries.end() && it->second.marker == entry.marker;
  if (reg.state == DockState::Closing || !registered || !changed) {
    if (registered) reg.entries.erase(it);
    registered = false;
  }
  lock.unlock();

  if (registered) {
    (void)platform::x11_place_window(id, x, y, dock_side(width), dock_side(height), visible);
    return true;
  }
  (void)restore_app_window(window, entry);
  if (!changed) return std::unexpected(std::move(changed).error());
  return fail(std::string(kDockClosing));
}

Status restore_app_window(WindowHandle window, const DockedWindow& entry) {
  if (!dock_entry_live(window, entry)) return {};  // gone, or the id names another window now
  const auto id = *dock_x_id(window);
  // The owner goes back before the ping, so a program that does not answer within 250 ms still
  // gets that much; frame and placement wait for an answer.
  TRY_STATUS(platform::x11_set_owner(id, entry.saved.owner));
  if (!platform::x11_answers_ping(id, std::chrono::milliseconds(250)))
    return fail("The application is not responding; its window frame was not restored.");
  TRY_STATUS(platform::x11_put_motif_hints(id, entry.saved.motif_hints));
  TRY_STATUS(platform::x11_restore_placement(id, entry.saved));
  // The marker goes last: after an earlier error the window can still be recognised by the same
  // entry, and after this line a repeated restore does nothing.
  platform::x11_remove_dock_marker(id);
  return {};
}

Status release_app_window(WindowHandle window, const std::optional<std::string>& dock_id) {
  auto& reg = dock_registry();
  std::unique_lock lock(reg.mutex);
  if (reg.state == DockState::Uninitialised) return {};
  auto it = reg.entries.find(window);
  if (it == reg.entries.end() || (dock_id && *dock_id != it->second.dock_id)) return {};
  // Taking the entry out under the mutex means that of two release calls only one restores the
  // window. It is not put back if restoring fails.
  DockedWindow entry = std::move(it->second);
  reg.entries.erase(it);
  lock.unlock();
  return restore_app_window(window, entry);
}

bool forget_stale_docked_window(WindowHandle window, const std::string& dock_id) {
  auto& reg = dock_registry();
  std::lock_guard lock(reg.mutex);
  if (reg.state == DockState::Uninitialised) return false;
  auto it = reg.entries.find(window);
  if (it == reg.entries.end() || it->second.dock_id != dock_id || dock_entry_live(window, it->second)) return false;
  reg.entries.erase(it);
  return true;
}

bool is_docked_window(WindowHandle window) {
  auto& reg = dock_registry();
  std::lock_guard lock(reg.mutex);
  if (reg.state == DockState::Uninitialised) return false;
  auto it = reg.entries.find(window);
  return it != reg.entries.end() && dock_entry_live(window, it->second);
}

Status restore_docked_windows(std::vector<std::pair<WindowHandle, DockedWindow>> entries) {
  std::string failures;
  for (const auto& [window, entry] : entries) {
    // A failure does not end the loop, so the remaining windows still get their turn.
    Status restored = restore_app_window(window, entry);
    if (restored) continue;
    if (!failures.empty()) failures += '\n';
    failures += "Could not release application window " + std::to_string(window) + ": " + restored.error().message;
  }
  if (failures.empty()) return {};
  return fail(failures);
}

namespace {
// The caller must hold the registry mutex.
std::vector<std::pair<WindowHandle, DockedWindow>> take_dock_entries(DockRegistry& reg) {
  std::vector<std::pair<WindowHandle, DockedWindow>> out(std::make_move_iterator(reg.entries.begin()),
                                                         std::make_move_iterator(reg.entries.end()));
  reg.entries.clear();
  return out;
}
}  // namespace

Status close_dock_registry() {
  auto& reg = dock_registry();
  std::unique_lock lock(reg.mutex);
  // Set in the same hold of the mutex that empties the map: a dock call in its unlocked stretch
  // then sees Closing and undoes its own change.
  reg.state = DockState::Closing;
  auto entries = take_dock_entries(reg);
  lock.unlock();
  return restore_docked_windows(std::move(entries));
}

void release_docked_windows() {
  auto& reg = dock_registry();
  // dock_app_window makes X calls while holding the mutex, so waiting here could hang the exit.
  // After close_dock_registry the map is empty and nothing is restored twice.
  std::unique_lock lock(reg.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    log_raw("[app-window] Could not release application windows: docking is busy.");
    return;
  }
  if (reg.state == DockState::Uninitialised) return;
  reg.state = DockState::Closing;
  auto entries = take_dock_entries(reg);
  lock.unlock();
  if (auto restored = restore_docked_windows(std::move(entries)); !restored)
    log_raw("[app-window] " + restored.error().message);
}

void reopen_dock_registry() {
  auto& reg = dock_registry();
  std::lock_guard lock(reg.mutex);
  // Only the state changes; windows that the close gave back stay released until they are docked
  // again.
  if (reg.state != DockState::Uninitialised) reg.state = DockState::Open;
}

}  // namespace qm::plugins
