/*
 * Keeps the list of callbacks told about file changes, and owns the process-wide lock for saves.
 */
#include "common/filesystem/files_changed.h"

#include <mutex>
#include <vector>

#include "common/filesystem/file_write_lock.h"

namespace qm::files {
namespace {
std::mutex subscribers_mutex;  // a leaf: held only to copy or extend the list
// Created on first use and never destroyed, so it stays usable while the program shuts down.
std::vector<std::function<void()>>& subscribers() {
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}
}  // namespace

std::mutex& file_write_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

void subscribe_files_changed(std::function<void()> subscriber) {
  std::lock_guard lock(subscribers_mutex);
  subscribers().push_back(std::move(subscriber));
}

void publish_files_changed() {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lock(subscribers_mutex);
    copy = subscribers();
  }
  // Runs without the mutex, so a callback may itself subscribe without deadlocking.
  for (auto& s : copy) s();
}

}  // namespace qm::files
