#pragma once
// The application's areas, in start order, and their merged command table.
#include <memory>
#include <vector>

#include "core/result.h"
#include "framework/command_table.h"
#include "framework/module.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::lib {

// The program's areas, with its sign-ins in the credential store.
fw::ModuleList application_modules();
// The same with another sign-in store (an end-to-end run's own).
fw::ModuleList application_modules(std::shared_ptr<plugins::SignInStore> sign_ins);

// Every module's commands in one table; a name given twice refuses.
Result<fw::CommandTable> merge_commands(const fw::ModuleList& modules);

// Every module's capabilities; those with one identifier become one, their
// windows and permissions joined in module order.
std::vector<fw::Capability> merge_capabilities(const fw::ModuleList& modules);

// The table that application invokes run against (start-up installs it once).
void install_command_table(fw::CommandTable table);
// Runs an application command by name. Answers through the invoke's responder
// and returns true for every known name; returns false (answering nothing) for
// any other name, so the framework answers "Command <name> not found".
bool dispatch_command(const fw::App& app, fw::Invoke& invoke);

}  // namespace qm::lib
