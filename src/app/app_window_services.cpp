#include "app/app_window_services.h"

#include <mutex>

namespace qm::app {
namespace {
std::mutex services_mutex;  // a leaf: held only to copy the record
AppWindowServices& services_slot() {
  static AppWindowServices services;
  return services;
}
}  // namespace

void set_app_window_services(AppWindowServices services) {
  std::lock_guard lock(services_mutex);
  services_slot() = std::move(services);
}

AppWindowServices app_window_services() {
  std::lock_guard lock(services_mutex);
  return services_slot();
}

}  // namespace qm::app
