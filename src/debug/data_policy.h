#pragma once
// Whether terminal scrollback may be kept on disk, and for how long. Read from
// the environment on every call; nothing is cached.
#include <cstdint>

#include "framework/app.h"

namespace qm::debug {

struct DataPolicy {
  bool persist_scrollback = true;
  uint32_t retention_days = 7;
};

DataPolicy get_data_policy();
fw::json data_policy_json(const DataPolicy& policy);

}  // namespace qm::debug
