/*
 * Connects declared argument keys to the values a command body reads, and gives a body the means
 * to answer later. read_args walks an entry's specs, has each reader box its value without its
 * type, and files the box under its key and type tag. Args then finds the box by that same pair.
 * The small entry helpers only set fields, which the dispatcher acts on when the command is
 * invoked.
 */
#include "framework/command.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/fault.h"
#include "framework/args.h"
#include "framework/json.h"

namespace qm::fw {

std::string_view kind_name(CommandKind kind) {
  switch (kind) {
    case CommandKind::Inline: return "inline";
    case CommandKind::Synchronous: return "synchronous";
    case CommandKind::Pooled: return "pooled";
    case CommandKind::SelfPooled: return "self-pooled";
    case CommandKind::InTask: return "in-task";
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers can warn
  // when a new kind is not listed.
  return "?";
}

Result<std::string> ArgReader<std::string>::read(const json& v) { return read_text(v); }
Result<bool> ArgReader<bool>::read(const json& v) { return read_bool(v); }
Result<uint16_t> ArgReader<uint16_t>::read(const json& v) { return read_u16(v); }
Result<uint32_t> ArgReader<uint32_t>::read(const json& v) { return read_u32(v); }
Result<uint64_t> ArgReader<uint64_t>::read(const json& v) { return read_u64(v); }
Result<int64_t> ArgReader<int64_t>::read(const json& v) { return read_i64(v); }
Result<double> ArgReader<double>::read(const json& v) { return read_f64(v); }
Result<std::vector<std::string>> ArgReader<std::vector<std::string>>::read(const json& v) { return read_text_list(v); }
Result<TextPairs> ArgReader<TextPairs>::read(const json& v) { return read_text_pairs(v); }
Result<json> ArgReader<json>::read(const json& v) { return v; }

// The key is kept as a view, so its text must outlive this Args. Duplicates are not checked; find
// answers the first.
void Args::put(std::string_view key, const void* type, ArgSpec::Box value) {
  values_.push_back({key, type, std::move(value)});
}

// The type tag must match as well as the key, because operator[] casts the untyped pointer
// straight to the requested type.
const void* Args::find(std::string_view key, const void* type) const {
  for (const auto& v : values_)
    if (v.key == key && v.type == type) return v.value.get();
  // A body reading what its command does not declare is a programming fault.
  fault("argument `" + std::string(key) + "` is not declared by this command");
}

Result<Args> read_args(const CommandEntry& entry, const json& page_args) {
  Args out;
  for (const auto& spec : entry.args) {
    const json* value = nullptr;
    // Arguments that are not an object count as having no keys: optional ones become absent and
    // the first required one fails as missing.
    if (page_args.is_object()) {
      auto it = page_args.find(spec.key);
      if (it != page_args.end()) value = &*it;
    }
    // Only optional arguments treat null as absent. A required null goes on to its reader, where
    // u16 refuses it and json accepts it.
    if (spec.optional && (!value || value->is_null())) {
      out.put(spec.key, spec.type, spec.absent());
      continue;
    }
    if (!value) return fail(missing_key_error(entry.name, spec.key));
    auto read = spec.read(*value, spec.custom_reader);
    if (!read) return fail(invalid_args_error(entry.name, spec.key, read.error().message));
    out.put(spec.key, spec.type, std::move(*read));
  }
  return out;
}

// Must be called before the body returns, since run_command looks at the flag right after. The
// answer holds its own share of the responder, so it can outlive this context.
Answer CommandContext::defer() {
  deferred = true;
  return [responder = responder](Result<json> result) {
    if (!responder) return;
    if (result) responder->resolve(std::move(*result));
    else responder->reject(std::move(result.error().message));
  };
}

std::optional<std::string> CommandContext::header(std::string_view name) const { return find_header(headers, name); }

// An empty refusal leaves the rule off, as the dispatcher tests the text itself.
CommandEntry main_window_only(CommandEntry entry, std::string_view refusal) {
  entry.main_window_only = refusal;
  return entry;
}

// The key is stored as a view and must outlive the entry; an empty key means no ordering.
CommandEntry in_invoke_order(CommandEntry entry, std::string group, std::string_view key) {
  entry.order_group = std::move(group);
  entry.order_key = key;
  return entry;
}

Status require_main_window(const CommandContext& ctx, std::string_view refusal) {
  if (ctx.window != "main") return fail(std::string(refusal));
  return {};
}

}  // namespace qm::fw
