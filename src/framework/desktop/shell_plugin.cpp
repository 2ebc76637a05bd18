/*
 * Builds a plug-in whose setup step puts one shared Shell, made with the given opener, into the
 * application's managed state.
 */
#include "framework/desktop/shell_plugin.h"

namespace qm::fw {

Plugin shell_plugin(Shell::Opener opener) {
  Plugin p{.name = "shell"};
  p.setup = [opener = std::move(opener)](App& app) -> Status {
    app.manage(std::make_shared<Shell>(opener));
    return {};
  };
  return p;
}

}  // namespace qm::fw
