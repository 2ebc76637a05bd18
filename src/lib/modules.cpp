/*
 * Lists the application's modules, merges what they declare and runs commands from one installed
 * table. merge_commands and merge_capabilities each fold the list into a single result. The
 * installed table starts empty, so dispatch_command returns false for every name until
 * install_command_table has been called. A later install replaces the whole table, while commands
 * already running keep the one they were found in.
 */
#include "lib/modules.h"

#include <algorithm>
#include <mutex>

#include "agent/module.h"
#include "agent_config/module.h"
#include "calendar/module.h"
#include "common/events/module.h"
#include "common/filesystem/module.h"
#include "common/storage/module.h"
#include "config/module.h"
#include "debug/module.h"
#include "documents/module.h"
#include "plugins/apps/module.h"
#include "plugins/module.h"
#include "plugins/mcp_config/module.h"
#include "plugins/registry/module.h"
#include "plugins/signin/sign_in_cache.h"
#include "search/module.h"
#include "sessions/module.h"
#include "skills/module.h"
#include "git/module.h"
#include "integrations/module.h"
#include "shell/module.h"
#include "terminal/module.h"
#include "testing/module.h"
#include "updates/module.h"

namespace qm::lib {

// Uses the credential sign-in store; the overload below takes a store chosen by the caller.
fw::ModuleList application_modules() { return application_modules(plugins::make_credential_sign_in_store()); }

fw::ModuleList application_modules(std::shared_ptr<plugins::SignInStore> sign_ins) {
  fw::ModuleList modules;
  modules.push_back(debug::debug_module());
  modules.push_back(shell::shell_module());
  modules.push_back(storage::storage_module());
  modules.push_back(events::events_module());
  modules.push_back(config::config_module());
  modules.push_back(terminal::terminal_module());
  modules.push_back(sessions::sessions_module());
  modules.push_back(integrations::integrations_module());
  modules.push_back(plugins::plugins_module(sign_ins));
  modules.push_back(plugins::apps_module());
  modules.push_back(mcp_config::mcp_config_module(plugin_registry::registry_for_agents()));
  // Moved on its last use: plugins_module above was given the same store. A module added below
  // this line that needs it would get a null pointer.
  modules.push_back(plugin_registry::plugin_registry_module(std::move(sign_ins)));
  modules.push_back(testing::testing_module());
  modules.push_back(agent_config::agent_config_module());
  modules.push_back(files::files_module());
  modules.push_back(search::search_module());
  modules.push_back(skills::skills_module());
  modules.push_back(agent::agent_module());
  modules.push_back(git::git_module());
  modules.push_back(documents::documents_module(plugins::start_gateway_for_documents));
  modules.push_back(calendar::calendar_module());
  modules.push_back(updates::updates_module());
  return modules;
}

// Copies the commands in module order and leaves the modules unchanged; an error from create goes
// back to the caller.
Result<fw::CommandTable> merge_commands(const fw::ModuleList& modules) {
  std::vector<fw::CommandEntry> all;
  for (const auto& m : modules) all.insert(all.end(), m.commands.begin(), m.commands.end());
  return fw::CommandTable::create(std::move(all));
}

// Capabilities with the same identifier become one. Windows [main] and permissions [a], met later
// by windows [main, tool] and permissions [b], give [main, tool] and [a, b].
std::vector<fw::Capability> merge_capabilities(const fw::ModuleList& modules) {
  std::vector<fw::Capability> out;
  auto add_unique = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& v : from)
      if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
  };
  for (const auto& m : modules) {
    for (const auto& c : m.capabilities) {
      auto it = std::find_if(out.begin(), out.end(), [&](const fw::Capability& o) { return o.identifier == c.identifier; });
      if (it == out.end()) {
        // The first one seen is copied whole, so fields other than windows and permissions come
        // from it, and later ones add only to those two lists.
        out.push_back(c);
        continue;
      }
      add_unique(it->windows, c.windows);
      add_unique(it->permissions, c.permissions);
    }
  }
  return out;
}

namespace {
std::mutex table_mutex;  // a leaf: held only to swap or copy the pointer
std::shared_ptr<const fw::CommandTable>& table_slot() {
  // Never destroyed: commands still running at exit hold entries of it.
  static auto* slot = new std::shared_ptr<const fw::CommandTable>(std::make_shared<const fw::CommandTable>());
  return *slot;
}
}  // namespace

void install_command_table(fw::CommandTable table) {
  // The table is moved into shared ownership before the lock is taken, which keeps the locked part
  // down to a pointer assignment.
  auto shared = std::make_shared<const fw::CommandTable>(std::move(table));
  std::lock_guard lock(table_mutex);
  table_slot() = std::move(shared);
}

bool dispatch_command(const fw::App& app, fw::Invoke& invoke) {
  std::shared_ptr<const fw::CommandTable> table;
  {
    std::lock_guard lock(table_mutex);
    table = table_slot();
  }
  // Searching needs no lock: the table is const and our copy of the pointer keeps it alive even if
  // another is installed meanwhile.
  const fw::CommandEntry* entry = table->find(invoke.cmd);
  if (!entry) return false;
  // The entry keeps its table alive while the command runs.
  fw::dispatch_entry(std::shared_ptr<const fw::CommandEntry>(table, entry), app, invoke);
  return true;
}

}  // namespace qm::lib
