/*
 * Answers "version" from the application's context before the handler returns, and returns false
 * for other commands without touching the responder.
 */
#include "framework/desktop/app_plugin.h"
#include "framework/json.h"

namespace qm::fw {

Plugin app_plugin() {
  Plugin p{.name = "app"};
  p.on_invoke = [](const App& app, Invoke& invoke, std::string_view command) {
    if (command != "version") return false;
    invoke.responder->resolve(json(app.context().version));
    return true;
  };
  return p;
}

}  // namespace qm::fw
