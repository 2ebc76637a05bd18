/*
 * Keeps one process-wide answer function behind a mutex and asks it for each status, falling back
 * to a fixed "not found" while none is set.
 */
#include "plugins/local_app_status.h"

#include <mutex>

#include "framework/json.h"

namespace qm::plugins {
namespace {

std::mutex status_mutex;
std::function<LocalAppStatus(const std::string&)> status_answer;

}  // namespace

LocalAppStatus local_app_status(const std::string& id) {
  // Copied under the lock but called after its release, so a slow answer holds up nobody and one
  // that calls set_local_app_status cannot deadlock.
  std::function<LocalAppStatus(const std::string&)> answer;
  {
    std::lock_guard lock(status_mutex);
    answer = status_answer;
  }
  if (answer) return answer(id);
  LocalAppStatus status;
  status.message = "Not found on this computer. Install it separately; Quillmere never installs applications.";
  return status;
}

// A missing driver is written as null, so the key is present either way.
fw::json local_app_status_value(const LocalAppStatus& status) {
  return fw::json{{"installed", status.installed},
                  {"canEdit", status.can_edit},
                  {"connected", status.connected},
                  {"driver", status.driver ? fw::json(*status.driver) : fw::json(nullptr)},
                  {"message", status.message}};
}

void set_local_app_status(std::function<LocalAppStatus(const std::string& id)> answer) {
  std::lock_guard lock(status_mutex);
  status_answer = std::move(answer);
}

}  // namespace qm::plugins
