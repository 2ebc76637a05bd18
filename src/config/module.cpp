/*
 * Registers the two settings commands with the framework and, at set-up, clears leftover
 * temporaries before the schema and watcher step runs.
 */
#include "config/module.h"

#include "config/config_commands.h"
#include "config/settings_file.h"
#include "config/settings_watcher.h"
#include "framework/json.h"

namespace qm::config {
namespace {
// Used both to declare the argument and to look it up, so the two cannot disagree on its name.
const fw::Arg<std::string> kText{"text"};
}  // namespace

fw::Module config_module() {
  using K = fw::CommandKind;
  using fw::Args;
  using fw::CommandContext;
  return {
      .name = "config",
      .commands =
          {
              {"config_read", K::Pooled, {}, [](CommandContext&, const Args&) { return config_read(); }},
              {"config_write", K::Pooled, {kText},
               [](CommandContext&, const Args& a) { return config_write(a[kText]); }},
          },
      .on_setup =
          [](const fw::App& app) -> Status {
            // No write of this run has begun yet: any temporary file there is a killed run's.
            if (auto path = settings_file_path(); path && path->has_parent_path())
              (void)remove_stale_settings_temporaries(path->parent_path());
            // Only this status is returned: an unknown path or a failed clean-up does not fail
            // set-up here.
            return write_schema_and_watch_settings(app);
          },
  };
}

}  // namespace qm::config
