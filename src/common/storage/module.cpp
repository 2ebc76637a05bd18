/*
 * Describes storage to the framework as one module: two plug-ins, built when the list is asked
 * for, and a capability that grants the four SQL commands to windows matching the app's patterns.
 */
#include "common/storage/module.h"

#include "common/storage/checksum_repair.h"
#include "common/storage/sql_plugin.h"

namespace qm::storage {

fw::Module storage_module() {
  return {
      .name = "storage",
      .plugins =
          [](const fw::StartInputs&) {
            return std::vector<fw::Plugin>{migration_checksums_plugin(), quillmere_sql_plugin()};
          },
      .capabilities = {{.identifier = "default",
                        .windows = {std::begin(fw::kAppWindowPatterns), std::end(fw::kAppWindowPatterns)},
                        .permissions = {"sql:allow-load", "sql:allow-execute", "sql:allow-select", "sql:allow-close"}}},
  };
}

}  // namespace qm::storage
