/*
 * Turns the JSON object a page sends into the typed values a command body reads, and finds
 * commands by name. read_args walks the declared arguments in order, read_one converts each value
 * into a std::any, and the Args getters cast it back out. Those casts convert nothing, so the type
 * read_one stores and the type a getter names must match exactly.
 */
#include "lib/command.h"

namespace qm::lib {

std::string_view kind_name(CommandKind kind) {
  switch (kind) {
    case CommandKind::Inline: return "inline";
    case CommandKind::Synchronous: return "synchronous";
    case CommandKind::Pooled: return "pooled";
    case CommandKind::SelfPooled: return "self-pooled";
    case CommandKind::InTask: return "in-task";
  }
  return "?";
}

bool is_injected(ArgKind kind) {
  return kind == ArgKind::InjectApp || kind == ArgKind::InjectWindow || kind == ArgKind::InjectWebview ||
         kind == ArgKind::InjectState;
}

namespace {
bool is_optional(ArgKind k) {
  return k == ArgKind::OptText || k == ArgKind::OptBool || k == ArgKind::OptU32 || k == ArgKind::OptU64 ||
         k == ArgKind::OptTextList || k == ArgKind::OptAny || k == ArgKind::OptCustom;
}

// Optional kinds share the reader of their required twin because read_args has already dropped
// absent values. Integers are all widened to uint64_t so that one getter serves them: a U16 of 80
// is stored as uint64_t 80, while a stored uint16_t would make Args::number throw.
Result<std::any> read_one(const ArgSpec& spec, const json& v) {
  switch (spec.kind) {
    case ArgKind::Text:
    case ArgKind::OptText: return std::any(TRY(fw::read_text(v)));
    case ArgKind::Bool:
    case ArgKind::OptBool: return std::any(TRY(fw::read_bool(v)));
    case ArgKind::U16: return std::any(static_cast<uint64_t>(TRY(fw::read_u16(v))));
    case ArgKind::U32:
    case ArgKind::OptU32: return std::any(static_cast<uint64_t>(TRY(fw::read_u32(v))));
    case ArgKind::U64:
    case ArgKind::OptU64: return std::any(TRY(fw::read_u64(v)));
    case ArgKind::TextList:
    case ArgKind::OptTextList: return std::any(TRY(fw::read_text_list(v)));
    case ArgKind::TextPairs: return std::any(TRY(fw::read_text_pairs(v)));
    case ArgKind::Any:
    case ArgKind::OptAny: return std::any(v);
    case ArgKind::Custom:
    case ArgKind::OptCustom: return spec.reader(v);
    default: return fail("not a page argument");
  }
}
}  // namespace

Result<Args> read_args(const CommandEntry& entry, const json& page_args, const CommandContext& ctx) {
  Args out;
  for (const auto& spec : entry.args) {
    if (is_injected(spec.kind)) {
      if (spec.kind == ArgKind::InjectState && spec.state_present && !spec.state_present(ctx.app))
        return fail(fw::state_not_managed_error(entry.name, spec.key));
      // Nothing is stored for an injected argument; the body takes it from the CommandContext.
      continue;
    }
    // Page arguments that are not an object leave this null, so a required key is reported missing
    // and an optional one counts as absent.
    const json* value = nullptr;
    if (page_args.is_object()) {
      auto it = page_args.find(spec.key);
      if (it != page_args.end()) value = &*it;
    }
    if (is_optional(spec.kind)) {
      // Null and a missing key end alike: no value is stored and the opt_ getters return nullopt.
      // A required Any skips this test, so its null is kept as a value.
      if (!value || value->is_null()) continue;  // absent
    } else if (!value) {
      return fail(fw::missing_key_error(entry.name, spec.key));
    }
    auto read = read_one(spec, *value);
    if (!read) return fail(fw::invalid_args_error(entry.name, spec.key, read.error().message));
    out.values_.emplace(spec.key, std::move(*read));
  }
  return out;
}

Status require_main_window(const CommandContext& ctx, std::string_view refusal) {
  if (ctx.window != "main") return fail(std::string(refusal));
  return {};
}

// The key must be declared in the command's entry, or at() throws; a wrong type throws from
// any_cast. The reference points into this Args and lives no longer than it does.
const std::string& Args::text(const std::string& key) const { return std::any_cast<const std::string&>(values_.at(key)); }
std::optional<std::string> Args::opt_text(const std::string& key) const { return opt_custom<std::string>(key); }
bool Args::boolean(const std::string& key) const { return std::any_cast<bool>(values_.at(key)); }
std::optional<bool> Args::opt_bool(const std::string& key) const { return opt_custom<bool>(key); }
uint64_t Args::number(const std::string& key) const { return std::any_cast<uint64_t>(values_.at(key)); }
std::optional<uint64_t> Args::opt_number(const std::string& key) const { return opt_custom<uint64_t>(key); }
const std::vector<std::string>& Args::text_list(const std::string& key) const {
  return std::any_cast<const std::vector<std::string>&>(values_.at(key));
}
std::optional<std::vector<std::string>> Args::opt_text_list(const std::string& key) const {
  return opt_custom<std::vector<std::string>>(key);
}
const std::vector<std::pair<std::string, std::string>>& Args::text_pairs(const std::string& key) const {
  return std::any_cast<const std::vector<std::pair<std::string, std::string>>&>(values_.at(key));
}
const json& Args::any(const std::string& key) const { return std::any_cast<const json&>(values_.at(key)); }
std::optional<json> Args::opt_any(const std::string& key) const { return opt_custom<json>(key); }

// The pointer leads into the static table, so a task may keep it after this call. Names are
// compared exactly, case included.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : command_table())
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace qm::lib
