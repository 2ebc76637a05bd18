#pragma once
// The application's commands by name, and running one. A table is made once at
// start-up from every module's list and never changes after.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "framework/command.h"

namespace qm::fw {

class CommandTable {
 public:
  // Refuses a name given twice: "command <name> is registered twice".
  static Result<CommandTable> create(std::vector<CommandEntry> entries);
  CommandTable() = default;

  const CommandEntry* find(std::string_view name) const;
  // Every entry, in byte order of names.
  std::vector<const CommandEntry*> sorted() const;
  size_t size() const { return entries_->size(); }

 private:
  std::shared_ptr<std::vector<CommandEntry>> entries_ = std::make_shared<std::vector<CommandEntry>>();
  std::unordered_map<std::string_view, const CommandEntry*> by_name_;
};

// Runs one entry the way its kind says and answers through the invoke's
// responder: main-thread kinds at once, in-task kinds on a runtime worker,
// pooled kinds straight on the blocking pool (never parking a worker).
// The entry is shared so that whoever owns it stays alive while the command runs.
void dispatch_entry(std::shared_ptr<const CommandEntry> entry, const App& app, Invoke& invoke);

}  // namespace qm::fw
