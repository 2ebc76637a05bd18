#include "plugins/local_app_status.h"

namespace qm::plugins {

LocalAppStatus local_app_status(const std::string&) {
  LocalAppStatus status;
  status.message = "Not found on this computer. Install it separately; Quillmere never installs applications.";
  return status;
}

}  // namespace qm::plugins
