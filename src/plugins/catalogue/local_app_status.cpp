/*
 * Turns a LocalAppStatus into a JSON object with a fixed set of keys; an absent driver becomes
 * null, so readers always find every key.
 */
#include "plugins/catalogue/local_app_status.h"

#include "framework/json.h"

namespace qm::plugins {

fw::json local_app_status_value(const LocalAppStatus& status) {
  return fw::json{{"installed", status.installed},
                  {"canEdit", status.can_edit},
                  {"connected", status.connected},
                  {"driver", status.driver ? fw::json(*status.driver) : fw::json(nullptr)},
                  {"message", status.message}};
}

}  // namespace qm::plugins
