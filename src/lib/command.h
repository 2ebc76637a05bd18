#pragma once
// What a command is: its name, how it runs, the arguments it reads (in reading
// order) and its body. The one table of every command is in command_table.cpp.
#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "framework/args.h"

namespace qm::lib {

using fw::json;

enum class CommandKind {
  Inline,       // answered at once on the invoking (main) thread
  Synchronous,  // arguments read and body run on the invoking (main) thread
  Pooled,       // a task that runs the body through run_blocking
  SelfPooled,   // a task whose body runs its own blocking work (failure: the runtime's description alone)
  InTask,       // a task that runs the body on a runtime worker
};

std::string_view kind_name(CommandKind kind);

enum class ArgKind {
  Text,
  OptText,
  Bool,
  OptBool,
  U16,
  U32,
  OptU32,
  U64,
  OptU64,
  TextList,
  OptTextList,
  TextPairs,
  Any,        // any JSON value, null included (a missing key is still missing)
  OptAny,
  Custom,     // read by ArgSpec::reader
  OptCustom,
  // Injected by the framework; never read from the page's object.
  InjectApp,
  InjectWindow,
  InjectWebview,
  InjectState,
};

bool is_injected(ArgKind kind);

struct ArgSpec {
  std::string key;
  ArgKind kind;
  // Custom kinds: turns the JSON value into the body's value, or the reader message.
  std::function<Result<std::any>(const json&)> reader = {};
  // InjectState: whether the state was registered (the framework's managed-state check).
  std::function<bool(const fw::App&)> state_present = {};
};

// The values a body reads. Every declared argument was already read and checked.
class Args {
 public:
  const std::string& text(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  bool boolean(const std::string& key) const;
  std::optional<bool> opt_bool(const std::string& key) const;
  uint64_t number(const std::string& key) const;  // U16, U32, U64
  std::optional<uint64_t> opt_number(const std::string& key) const;
  const std::vector<std::string>& text_list(const std::string& key) const;
  std::optional<std::vector<std::string>> opt_text_list(const std::string& key) const;
  const std::vector<std::pair<std::string, std::string>>& text_pairs(const std::string& key) const;
  const json& any(const std::string& key) const;
  std::optional<json> opt_any(const std::string& key) const;
  template <class T>
  const T& custom(const std::string& key) const {
    return std::any_cast<const T&>(values_.at(key));
  }
  template <class T>
  std::optional<T> opt_custom(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || !it->second.has_value()) return std::nullopt;
    return std::any_cast<const T&>(it->second);
  }

  std::map<std::string, std::any, std::less<>> values_;
};

// What the framework injects: never taken from the page.
struct CommandContext {
  fw::App app;
  std::string window;
  std::string webview;
};

using CommandBody = std::function<Result<json>(CommandContext&, const Args&)>;

struct CommandEntry {
  std::string name;
  CommandKind kind;
  std::vector<ArgSpec> args;
  CommandBody body;
};

// Reads the declared arguments in order; the first failure is the framework's sentence.
Result<Args> read_args(const CommandEntry& entry, const json& page_args, const CommandContext& ctx);

// Checks the window rule after the arguments were read.
Status require_main_window(const CommandContext& ctx, std::string_view refusal);

// The table of every application command.
const std::vector<CommandEntry>& command_table();
const CommandEntry* find_command(std::string_view name);

}  // namespace qm::lib
