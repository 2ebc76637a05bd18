#include "debug/module.h"

#include "debug/data_policy.h"
#include "framework/json.h"

namespace qm::debug {

fw::Module debug_module() {
  return {
      .name = "debug",
      .commands = {{"get_data_policy", fw::CommandKind::Inline, {},
                    [](fw::CommandContext&, const fw::Args&) -> Result<fw::json> {
                      return data_policy_json(get_data_policy());
                    }}},
  };
}

}  // namespace qm::debug
