#include "plugins/apps/request_cancellation.h"

namespace qm::plugins {

// Until requests are registered, no thread has a watcher and nothing is cancelled.
RequestWatcher current_request_watcher() { return nullptr; }
bool request_cancelled(const RequestWatcher&) { return false; }

}  // namespace qm::plugins
