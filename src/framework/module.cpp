/*
 * Holds the process-wide list of modules and runs their optional hooks in list order. Each pass
 * works on its own shared snapshot, so the list can be replaced meanwhile without freeing the one
 * in use, and hooks run with the mutex released. Setup stops at the first failure and the close
 * and gateway questions at the first answer; the other passes go through the whole list.
 */
#include "framework/module.h"

#include <mutex>

namespace qm::fw {
namespace {
std::mutex modules_mutex;  // a leaf: held only to swap or copy the pointer
std::shared_ptr<const ModuleList>& modules_slot() {
  // Never destroyed: threads still finishing at exit may run steps.
  static auto* slot = new std::shared_ptr<const ModuleList>(std::make_shared<const ModuleList>());
  return *slot;
}

template <class F>
void each(F&& f) {
  auto modules = installed_modules();
  for (const auto& m : *modules) f(m);
}
}  // namespace

void install_modules(std::shared_ptr<const ModuleList> modules) {
  std::lock_guard lock(modules_mutex);
  // Null becomes an empty list, so the slot never holds null and the passes dereference it
  // unchecked.
  modules_slot() = modules ? std::move(modules) : std::make_shared<const ModuleList>();
}

std::shared_ptr<const ModuleList> installed_modules() {
  std::lock_guard lock(modules_mutex);
  return modules_slot();
}

Status modules_setup(const App& app) {
  auto modules = installed_modules();
  for (const auto& m : *modules) {
    if (!m.on_setup) continue;
    // Modules set up before the failing one are not undone here.
    if (auto s = m.on_setup(app); !s) return fail(m.name + ": " + s.error().message);
  }
  return {};
}

void modules_ready(const App& app) {
  each([&](const Module& m) {
    if (m.on_ready) m.on_ready(app);
  });
}

std::optional<std::string> modules_close_main_requested(const App& app) {
  auto modules = installed_modules();
  for (const auto& m : *modules) {
    if (!m.on_close_main_requested) continue;
    if (auto refusal = m.on_close_main_requested(app)) return refusal;
  }
  return std::nullopt;
}

Status modules_save_sessions(const App& app) {
  Status first;
  each([&](const Module& m) {
    if (!m.on_save_sessions) return;
    // Only the first failure is kept, and later modules still save: if the second and third of
    // three fail, the second's error is returned.
    if (auto s = m.on_save_sessions(app); !s && first) first = std::move(s);
  });
  return first;
}

void modules_stop_sessions(const App& app) {
  each([&](const Module& m) {
    if (m.on_stop_sessions) m.on_stop_sessions(app);
  });
}

void modules_release(const App& app) {
  each([&](const Module& m) {
    if (m.on_release) m.on_release(app);
  });
}

void modules_exit(const App& app) {
  each([&](const Module& m) {
    if (m.on_exit) m.on_exit(app);
  });
}

bool modules_exit_after_main_closed() {
  bool exit = false;
  each([&](const Module& m) {
    // No early exit: every module with this hook is asked, even after one said yes.
    if (m.exit_after_main_closed && m.exit_after_main_closed()) exit = true;
  });
  return exit;
}

std::optional<std::string> modules_gateway_url() {
  auto modules = installed_modules();
  for (const auto& m : *modules) {
    if (!m.gateway_url) continue;
    if (auto url = m.gateway_url()) return url;
  }
  return std::nullopt;
}

}  // namespace qm::fw
