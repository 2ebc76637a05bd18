#pragma once
// Application commands: a name, how it runs, the arguments it reads (in reading
// order) and its body.
//
// An argument key is declared once, with its type, and read through that
// declaration, so a misspelt key or a wrong type fails to compile:
//
//   inline constexpr fw::Arg<std::string> kSessionId{"sessionId"};
//   inline constexpr fw::Arg<std::optional<std::string>> kCwd{"cwd"};
//   ... {"pty_kill", fw::CommandKind::SelfPooled, {kSessionId}, pty_kill} ...
//   Result<json> pty_kill(fw::CommandContext&, const fw::Args& args) { ... args[kSessionId] ... }
//
// An optional type (std::optional<T>) takes a missing or null value as absent.
// Failures of reading are the framework's own sentences (see args.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "framework/json_fwd.h"

namespace qm::fw {

// How a command runs. The listing names are part of the command manifest.
enum class CommandKind {
  Inline,       // "inline": answered at once on the invoking (main) thread, reading nothing that waits
  Synchronous,  // "synchronous": also on the main thread; kept apart because the page relies on the ordering
  Pooled,       // "pooled": on the blocking pool; a body that fails to complete answers "background task failed: …"
  SelfPooled,   // "self-pooled": on the blocking pool; such a failure answers the runtime's description alone
  InTask,       // "in-task": on a runtime worker; the body must not wait on disk, processes or locks for long
};

std::string_view kind_name(CommandKind kind);

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Readers for the argument types the framework knows. Each answers the value or
// the reader's message (without the key/command frame).
template <class T>
struct ArgReader;
#define QM_FW_ARG_READER(T)                   \
  template <>                                 \
  struct ArgReader<T> {                       \
    static Result<T> read(const json& value); \
  }
QM_FW_ARG_READER(std::string);
QM_FW_ARG_READER(bool);
QM_FW_ARG_READER(uint16_t);
QM_FW_ARG_READER(uint32_t);
QM_FW_ARG_READER(uint64_t);
QM_FW_ARG_READER(int64_t);
QM_FW_ARG_READER(double);
QM_FW_ARG_READER(std::vector<std::string>);
QM_FW_ARG_READER(TextPairs);
QM_FW_ARG_READER(json);  // any value, null included (a missing key is still missing)
#undef QM_FW_ARG_READER

namespace detail {
template <class T>
struct Optional : std::false_type {
  using Inner = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
inline constexpr char type_tag = 0;  // its address names T without RTTI
}  // namespace detail

// One declared argument, without its type (what the dispatcher walks).
struct ArgSpec {
  using Box = std::shared_ptr<const void>;
  using ReadFn = Result<Box> (*)(const json& value, const void* custom_reader);
  std::string_view key;
  bool optional = false;
  const void* type = nullptr;
  ReadFn read = nullptr;
  const void* custom_reader = nullptr;
  Box (*absent)() = nullptr;  // optional arguments: the value of a missing or null key
};

// An argument key with its type. `reader`, when given, replaces the built-in
// reader of the (inner) type: Result<Inner>(*)(const json&).
template <class T>
struct Arg {
  using Value = T;
  using Inner = typename detail::Optional<T>::Inner;
  using Reader = Result<Inner> (*)(const json&);
  static constexpr bool kOptional = detail::Optional<T>::value;

  std::string_view key;
  Reader reader = nullptr;

  operator ArgSpec() const {  // NOLINT: a declared key is its spec
    return ArgSpec{key, kOptional, &detail::type_tag<T>, &read_boxed, reinterpret_cast<const void*>(reader),
                   kOptional ? &make_absent : nullptr};
  }

 private:
  static Result<ArgSpec::Box> read_boxed(const json& value, const void* custom) {
    Reader r = reinterpret_cast<Reader>(const_cast<void*>(custom));
    Result<Inner> read = r ? r(value) : read_builtin(value);
    if (!read) return std::unexpected(std::move(read).error());
    return std::make_shared<const T>(std::move(*read));
  }
  static ArgSpec::Box make_absent() { return std::make_shared<const T>(); }
  static Result<Inner> read_builtin(const json& value) {
    if constexpr (requires { ArgReader<Inner>::read(value); }) return ArgReader<Inner>::read(value);
    else return fail("no reader for this argument");  // declared with a reader of its own
  }
};

// The values a body reads. Every declared argument was read and checked before
// the body runs; an optional one that was absent reads as std::nullopt.
class Args {
 public:
  template <class T>
  const T& operator[](const Arg<T>& arg) const {
    return *static_cast<const T*>(find(arg.key, &detail::type_tag<T>));
  }

  void put(std::string_view key, const void* type, ArgSpec::Box value);

 private:
  // Aborts as a fault when the body reads a key its command does not declare.
  const void* find(std::string_view key, const void* type) const;
  struct Value {
    std::string_view key;
    const void* type;
    ArgSpec::Box value;
  };
  std::vector<Value> values_;
};

// A command's one answer, for a body that gives it later.
using Answer = std::move_only_function<void(Result<json>)>;

// What the framework gives every body: never taken from the page.
struct CommandContext {
  App app;
  std::string window;
  std::string webview;
  std::shared_ptr<Responder> responder = nullptr;
  bool deferred = false;
  // The request's headers and, for a raw-bytes invoke, its body.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> body = std::nullopt;

  std::optional<std::string> header(std::string_view name) const;

  // For a body that answers later, from whatever thread finishes its work
  // (so that no thread waits for it): the answer to call then. What the body
  // itself returns is not sent. An answer never called rejects itself.
  Answer defer();
};

using CommandBody = std::function<Result<json>(CommandContext&, const Args&)>;

struct CommandEntry {
  std::string name;
  CommandKind kind;
  std::vector<ArgSpec> args;
  CommandBody body;
  // Pooled commands whose page reads every outcome from the answer itself: a
  // body that did not complete resolves with this value, made from the text
  // ("background task failed: …") that would otherwise reject the call.
  std::function<json(const std::string& failure)> abnormal_answer = {};
  // Not empty: the refusal for every caller but the window "main", answered
  // before the arguments are read, so it is the answer whatever they hold.
  std::string main_window_only = {};
  // Not empty (pooled kinds): the text argument that names what the command
  // works on. Commands of one group that name the same thing run one after
  // another, in the order they were invoked, whatever the pool's threads do.
  std::string order_group = {};
  std::string_view order_key = {};
};

// Reads the declared arguments in order; the first failure is the framework's sentence.
Result<Args> read_args(const CommandEntry& entry, const json& page_args);

// The entry with the rule above.
CommandEntry main_window_only(CommandEntry entry, std::string_view refusal);

// The entry with the ordering rule above.
CommandEntry in_invoke_order(CommandEntry entry, std::string group, std::string_view key);

// The window rule some commands check themselves, after their arguments.
Status require_main_window(const CommandContext& ctx, std::string_view refusal);

}  // namespace qm::fw
